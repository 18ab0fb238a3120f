#pragma once
// UTF-8 / UTF-16 conversions shared by both platform backends. Windows APIs
// speak UTF-16; stored secrets are UTF-16LE bytes on every platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::platform {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);

// Fails (nullopt) on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view utf16);

// Little-endian code units, no terminator.
std::vector<uint8_t> utf8_to_utf16le_bytes(std::string_view utf8);

// Fails on an odd byte count or an unpaired surrogate.
std::optional<std::string> utf16le_bytes_to_utf8(const uint8_t* data, size_t size);

}  // namespace app::platform
