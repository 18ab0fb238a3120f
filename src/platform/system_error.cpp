/*
 * Turns Win32 codes into HRESULTs and builds error texts: the message is trimmed first, then the
 * hex code follows in parentheses, or stands alone when nothing is left.
 */
#include "platform/system_error.h"

#include <cstdio>

namespace app::platform {

int32_t hresult_from_win32(uint32_t code) {
    if (static_cast<int32_t>(code) <= 0) return static_cast<int32_t>(code);
    // Keeps the low 16 bits, then adds facility 7 (Win32) and the failure bit: 5 becomes
    // 0x80070005.
    return static_cast<int32_t>((code & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

std::string hresult_hex(int32_t hresult) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hresult));
    return buf;
}

std::string_view trim_message_end(std::string_view m) {
    while (!m.empty()) {
        char c = m.back();
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ')
            m.remove_suffix(1);
        else
            break;
    }
    return m;
}

std::string format_system_error(std::string_view message, int32_t hresult) {
    std::string_view trimmed = trim_message_end(message);
    if (trimmed.empty()) return hresult_hex(hresult);
    std::string out(trimmed);
    out += " (";
    out += hresult_hex(hresult);
    out += ')';
    return out;
}

}  // namespace app::platform
