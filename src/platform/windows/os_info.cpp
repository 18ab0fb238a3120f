/*
 * Reports the Windows build number and the number of active processors through one shared object.
 * A build of 0 means that the version could not be read.
 */
#include "platform/os_info.h"

#include <windows.h>

namespace app::platform {
namespace {

// Five DWORDs and 128 wide characters: 20 + 256 = 276, the size passed to RtlGetVersion below.
static_assert(sizeof(OSVERSIONINFOW) == 276);

class WindowsOsInfo final : public OsInfo {
public:
    // RtlGetVersion reports the real version; GetVersionEx lies to programs
    // without a compatibility manifest.
    uint32_t os_build() const override {
        using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (!ntdll) return 0;
        auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (!fn) return 0;
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = 276;
        // A negative NTSTATUS is a failure.
        if (fn(&info) < 0) return 0;
        return info.dwBuildNumber;
    }

    unsigned processor_count() const override {
        // Counts across all processor groups, as one group holds at most 64; a failed call returns
        // 0 and becomes 1.
        DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        return n > 0 ? static_cast<unsigned>(n) : 1u;
    }
};

}  // namespace

OsInfo& system_os_info() {
    static WindowsOsInfo instance;
    return instance;
}

}  // namespace app::platform
