/*
 * Turns HRESULT, Win32 and NTSTATUS codes into readable text through FormatMessageW. When no text
 * is found, an empty message still goes to format_system_error together with the code.
 */
#include "platform/system_error.h"

#include <windows.h>

#include "platform/windows/win_text.h"

namespace app::platform {

std::string system_error_text(int32_t hresult) {
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD id = static_cast<DWORD>(hresult);
    HMODULE module = nullptr;
    // NTSTATUS codes carry their texts in ntdll's message table.
    if (hresult & kFacilityNtBit) {
        module = LoadLibraryExW(L"ntdll.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
        // Cleared because ntdll's table is keyed by the plain NTSTATUS.
        id &= ~static_cast<DWORD>(kFacilityNtBit);
    }
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(flags, module, id, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string message;
    if (length > 0 && buffer) message = win::narrow(buffer, length);
    // FormatMessageW allocated this buffer itself, so it is released with LocalFree.
    if (buffer) LocalFree(buffer);
    if (module) FreeLibrary(module);
    return format_system_error(message, hresult);
}

// Must be called right after the failing call, before another API call can replace the thread's
// last error.
std::string last_error_text() { return system_error_text(hresult_from_win32(GetLastError())); }

}  // namespace app::platform
