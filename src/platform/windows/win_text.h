#pragma once
// Wide strings for Win32 calls; wchar_t is a UTF-16 code unit on Windows.
#include <string>
#include <string_view>

#include "platform/utf16.h"

namespace app::platform::win {

inline std::wstring wide(std::string_view utf8) {
    std::u16string u = utf8_to_utf16(utf8);
    return std::wstring(u.begin(), u.end());
}

inline std::string narrow(const wchar_t* text, size_t length) {
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

}  // namespace app::platform::win
