#pragma once
// UTF-8 helpers shared by the document modules.
#include <cstdint>
#include <string>
#include <string_view>

namespace app {

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Each invalid sequence (its longest valid-looking prefix) becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Unicode characters of valid UTF-8 text.
uint64_t count_chars(std::string_view utf8);

}  // namespace app
