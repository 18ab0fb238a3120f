#include "whisper/inference.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "lib/json_input.h"

// The local server's answer: reading it and cleaning its text.
namespace app::whisper {

namespace {

// Counts the members named "text" of a top-level object: the parsed value
// keeps only the last of repeated keys.
struct TextKeyCounter {
    using json = nlohmann::json;
    int depth = 0;
    int text_keys = 0;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return ++depth, true; }
    bool end_object() { return --depth, true; }
    bool start_array(std::size_t) { return ++depth, true; }
    bool end_array() { return --depth, true; }
    bool key(json::string_t& k) {
        if (depth == 1 && k == "text") ++text_keys;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

// ---- the answer ------------------------------------------------------------------

Result<std::string> parse_inference_response(std::string_view body) {
    const auto refused = [] { return Result<std::string>(err("error decoding response body")); };
    // Lone surrogate escapes read as U+FFFD, as from the pages; nesting is bounded.
    std::string text(body);
    repair_lone_surrogates(text);
    auto parsed = parse_bounded<nlohmann::json>(text);
    if (!parsed.value) return refused();
    const nlohmann::json& j = *parsed.value;
    if (j.is_object()) {
        auto it = j.find("text");
        if (it == j.end() || !it->is_string()) return refused();
        TextKeyCounter counter;
        if (!nlohmann::json::sax_parse(text, &counter) || counter.text_keys != 1) return refused();
        return it->get<std::string>();
    }
    if (j.is_array() && j.size() == 1 && j[0].is_string()) return j[0].get<std::string>();
    return refused();
}

// ---- cleaning --------------------------------------------------------------------

std::string clean_transcript_text(std::string_view text) {
    // Code points, invalid bytes as U+FFFD.
    std::vector<UChar32> kept;
    UChar32 closing = 0;  // the closing character of the open span, 0 outside
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = int32_t(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) c = 0xFFFD;
        if (closing) {
            if (c == closing) closing = 0;
            continue;
        }
        if (c == '(') closing = ')';
        else if (c == '[') closing = ']';
        else if (c == '*') closing = '*';
        else kept.push_back(c);
    }
    std::string out;
    bool meaningful = false;
    bool pending_space = false;
    for (UChar32 c : kept) {
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        const int8_t type = u_charType(c);
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
            type == U_OTHER_NUMBER)
            meaningful = true;
        char buf[4];
        int32_t n = 0;
        UBool bad = false;
        U8_APPEND(buf, n, 4, c, bad);
        (void)bad;
        out.append(buf, size_t(n));
    }
    return meaningful ? out : std::string();
}


}  // namespace app::whisper
