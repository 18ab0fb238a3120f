#include "lib/json_input.h"

#include <cstdint>
#include <exception>
#include <type_traits>
#include <functional>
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

// Builds the value as nlohmann's own DOM parser does, but gives up at the
// bound, and in time linear in the number of keys: the DOM parser inserts each
// key of an ordered object through a scan of the keys before it, which makes
// an object of a hundred thousand keys take seconds. Here an ordered object's
// keys are appended, with a hash index per open object to find a repeated
// key. A repeated key keeps its first place and takes the last value, as in
// the DOM parser.
template <class J>
class BoundedBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;
    using object_t = typename J::object_t;
    using array_t = typename J::array_t;

    BoundedBuilder(J& root, int max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
    bool string(string_t& v) { return put(std::move(v)) != nullptr; }
    bool binary(binary_t& v) { return put(J::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) {
        if (!enter()) return false;
        J* object = put(J::value_t::object);
        open_.push_back({object, {}});
        return true;
    }
    bool key(string_t& k) {
        Open& top = open_.back();
        object_t& members = *top.value->template get_ptr<object_t*>();
        if constexpr (kOrdered) {
            if (const size_t at = top.index.find(members, k); at != KeyIndex::npos) {
                slot_ = &members.begin()[at].second;
                return true;
            }
            members.emplace_back(std::move(k), J());
            top.index.added(members);
            slot_ = &members.back().second;
        } else {
            slot_ = &members[std::move(k)];
        }
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        J* array = put(J::value_t::array);
        open_.push_back({array, {}});
        return true;
    }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::string& error() const { return error_; }

private:
    static constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

    // Where each key of an ordered object sits among its members: an open
    // addressing table, built once the object has more keys than a scan is
    // worth. A slot holds a member's place and part of its key's hash, so a
    // new key is placed without reading any member; keys are not copied.
    class KeyIndex {
    public:
        static constexpr size_t npos = static_cast<size_t>(-1);

        size_t find(const object_t& members, const string_t& key) const {
            if (slots_.empty()) {
                for (size_t i = 0; i < members.size(); ++i)
                    if (members.begin()[i].first == key) return i;
                return npos;
            }
            const size_t h = hash(key);
            for (size_t at = h & mask(); slots_[at] != 0; at = (at + 1) & mask()) {
                if (tag(slots_[at]) != tag_of(h)) continue;
                const size_t place = (slots_[at] & 0xFFFFFFFFu) - 1;
                if (members.begin()[place].first == key) return place;
            }
            return npos;
        }
        // The last member is new.
        void added(const object_t& members) {
            const size_t count = members.size();
            if (count <= kScanKeys) return;
            if (slots_.empty() || 2 * count > slots_.size()) {
                size_t size = 64;
                while (size < 4 * count) size *= 2;
                slots_.assign(size, 0);
                for (size_t i = 0; i < count; ++i) place(members, i);
            } else {
                place(members, count - 1);
            }
        }

    private:
        static constexpr size_t kScanKeys = 16;
        static size_t hash(const string_t& key) { return std::hash<string_t>{}(key); }
        static uint64_t tag_of(size_t h) { return static_cast<uint64_t>(h) >> 32; }
        static uint64_t tag(uint64_t slot) { return slot >> 32; }
        size_t mask() const { return slots_.size() - 1; }
        void place(const object_t& members, size_t i) {
            const size_t h = hash(members.begin()[i].first);
            size_t at = h & mask();
            while (slots_[at] != 0) at = (at + 1) & mask();
            slots_[at] = (tag_of(h) << 32) | static_cast<uint64_t>(i + 1);
        }
        // Hash tag << 32 | member place + 1; 0 is free. The size is a power of two.
        std::vector<uint64_t> slots_;
    };

    struct Open {
        J* value;
        KeyIndex index;  // ordered objects only
    };

    // Stores a value where the text puts it. The pointers held stay valid:
    // a container only grows while it is the innermost open one.
    template <class V>
    J* put(V&& v) {
        if (open_.empty()) {
            root_ = J(std::forward<V>(v));
            return &root_;
        }
        J& parent = *open_.back().value;
        if (parent.is_array()) {
            array_t& items = *parent.template get_ptr<array_t*>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *slot_ = J(std::forward<V>(v));
        return slot_;
    }

    bool enter() {
        if (++depth_ <= max_depth_) return true;
        too_deep_ = true;
        return false;
    }
    bool leave() {
        --depth_;
        open_.pop_back();
        return true;
    }

    J& root_;
    int max_depth_;
    int depth_ = 0;
    bool too_deep_ = false;
    std::vector<Open> open_;
    J* slot_ = nullptr;  // the member the last key named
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
        BoundedBuilder<J> sax(root, max_depth);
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
