// libFuzzer target: the local server's answer and the cleaning of its text.
// Cleaned text is valid UTF-8 without span marks or loose white space, and
// cleaning it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "whisper/inference.h"

namespace {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = int32_t(s.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

void check_clean(std::string_view text) {
    const std::string cleaned = app::whisper::clean_transcript_text(text);
    if (cleaned.empty()) return;
    if (!valid_utf8(cleaned)) std::abort();
    if (cleaned.find_first_of("([*") != std::string::npos) std::abort();
    if (cleaned.front() == ' ' || cleaned.back() == ' ' || cleaned.find("  ") != std::string::npos) std::abort();
    if (app::whisper::clean_transcript_text(cleaned) != cleaned) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto text = app::whisper::parse_inference_response(body);
    if (text) {
        if (!valid_utf8(*text)) std::abort();
        check_clean(*text);
    }
    check_clean(body);  // invalid UTF-8 too
    return 0;
}
