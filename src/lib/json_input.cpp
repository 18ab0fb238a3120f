#include "lib/json_input.h"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX escape starting at text[at] (the backslash), or -1.
int escape_unit(const std::string& text, size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const int h = hex_value(text[i]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

bool is_high(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void put_replacement(std::string& text, size_t at) { text.replace(at, 6, "\\ufffd"); }

// Builds the value like nlohmann's own DOM parser, but gives up at the bound.
template <class J>
class DepthBoundSax {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    DepthBoundSax(J& root, int max_depth) : dom_(root, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ <= max_depth_) return true;
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    int max_depth_;
    int depth_ = 0;
    bool too_deep_ = false;
    std::string error_;
};

// "[json.exception.parse_error.101] parse error at …" -> "parse error at …"
std::string without_prefix(std::string what) {
    if (auto pos = what.find("] "); what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos)
        what = what.substr(pos + 2);
    return what;
}

}  // namespace

size_t repair_lone_surrogates(std::string& text) {
    size_t replaced = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') in_string = true;
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        const int unit = escape_unit(text, i);
        if (unit < 0) {
            ++i;  // another escape: skip the escaped character
            continue;
        }
        if (is_high(unit) && is_low(escape_unit(text, i + 6))) {
            i += 11;  // a proper pair
            continue;
        }
        if (is_high(unit) || is_low(unit)) {
            put_replacement(text, i);
            ++replaced;
        }
        i += 5;
    }
    return replaced;
}

template <class J>
BoundedJson<J> parse_bounded(std::string_view text, int max_depth) {
    BoundedJson<J> out;
    try {
        J root;
        DepthBoundSax<J> sax(root, max_depth);
        const bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
        if (ok) {
            out.value = std::move(root);
        } else if (sax.too_deep()) {
            out.too_deep = true;
            out.error = "nested deeper than " + std::to_string(max_depth) + " levels";
        } else {
            out.error = without_prefix(sax.error().empty() ? std::string("not valid JSON") : sax.error());
        }
    } catch (const std::exception& e) {
        out.value.reset();
        out.error = without_prefix(e.what());
    }
    return out;
}

template <class J>
int nesting_depth(const J& value, int limit) {
    // (container, its depth) pairs still to look into.
    std::vector<std::pair<const J*, int>> todo{{&value, 0}};
    int deepest = 0;
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        const int level = depth + 1;
        if (level > deepest) deepest = level;
        if (deepest > limit) return limit + 1;
        for (const auto& child : *v)
            if (child.is_structured()) todo.emplace_back(&child, level);
    }
    return deepest;
}

template BoundedJson<nlohmann::json> parse_bounded(std::string_view, int);
template BoundedJson<nlohmann::ordered_json> parse_bounded(std::string_view, int);
template int nesting_depth(const nlohmann::json&, int);
template int nesting_depth(const nlohmann::ordered_json&, int);

}  // namespace app
