#pragma once
// Texts for operating-system error codes. On Windows these come from the
// system message table; the formatting rules are shared so they are tested
// on every platform.
#include <cstdint>
#include <string>
#include <string_view>

namespace app::platform {

constexpr int32_t kFacilityNtBit = 0x10000000;

// HRESULT_FROM_WIN32: values of 0 or below are already HRESULTs.
int32_t hresult_from_win32(uint32_t code);

// "0x8007000E": upper-case, eight digits.
std::string hresult_hex(int32_t hresult);

// Drops trailing tabs, line feeds, vertical tabs, form feeds, carriage
// returns and blanks.
std::string_view trim_message_end(std::string_view message);

// "{message} (0x%08X)", or the HRESULT alone when the message is empty.
std::string format_system_error(std::string_view message, int32_t hresult);

// The system's text for an HRESULT in the form above. Windows asks
// FormatMessageW (ntdll.dll's table for FACILITY_NT_BIT codes); other
// platforms have no table for these codes and give the HRESULT alone.
std::string system_error_text(int32_t hresult);

// The text of the calling thread's last OS error (GetLastError on Windows,
// errno elsewhere).
std::string last_error_text();

}  // namespace app::platform
