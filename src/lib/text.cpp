/*
 * Trims UTF-8 text by decoding whole code points from both ends with ICU, so a multi-byte space
 * such as U+00A0 is removed entirely. The result is a view into the caller's buffer, which must
 * outlive it.
 */
#include "lib/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace app {

bool is_white_space(int32_t code_point) { return code_point >= 0 && u_isUWhiteSpace(code_point); }

std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!is_white_space(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Bounded by begin, so text of nothing but white space gives an empty view.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (!is_white_space(c)) break;
        end = prev;
    }
    return text.substr(begin, end - begin);
}

}  // namespace app
