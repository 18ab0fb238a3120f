#pragma once
// Unicode white space in UTF-8 text, as every module that trims input sees it.
#include <cstdint>
#include <string_view>

namespace app {

// A code point with the Unicode White_Space property; false for a negative
// value (an ill-formed sequence as ICU's decoder reports it).
bool is_white_space(int32_t code_point);
// `text` without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

}  // namespace app
