#include "lib/text.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utf8.h>

namespace app {

namespace {

// The last white space character in ICU's data: text trims at every
// passage, and most characters it meets are letters past that one.
UChar32 last_white_space() {
    static const UChar32 last = [] {
        UErrorCode status = U_ZERO_ERROR;
        const USet* set = u_getBinaryPropertySet(UCHAR_WHITE_SPACE, &status);
        if (U_FAILURE(status) || set == nullptr) return UChar32{0x10FFFF};
        UChar32 max = 0;
        for (int32_t i = 0, n = uset_getItemCount(set); i < n; ++i) {
            UChar32 start = 0, end = 0;
            UErrorCode item = U_ZERO_ERROR;
            if (uset_getItem(set, i, &start, &end, nullptr, 0, &item) != 0 || U_FAILURE(item)) return UChar32{0x10FFFF};
            max = std::max(max, end);
        }
        return max;
    }();
    return last;
}

}  // namespace

bool is_white_space(int32_t code_point) {
    if (code_point < 0) return false;
    if (code_point < 0x80) return code_point == 0x20 || (code_point >= 0x09 && code_point <= 0x0D);
    return code_point <= last_white_space() && u_isUWhiteSpace(code_point);
}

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
