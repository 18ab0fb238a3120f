/*
 * Sets whether a window's content may appear in screen captures by casting the enum value straight
 * to the DWORD that SetWindowDisplayAffinity takes. The compile-time checks pin the enumerators to
 * the Win32 values, which keeps that cast correct. system_display_affinity hands out one shared
 * instance, created on first use.
 */
#include "platform/display_affinity.h"

#include <windows.h>

#include "platform/system_error.h"

namespace app::platform {
namespace {

static_assert(static_cast<DWORD>(DisplayAffinity::None) == WDA_NONE);
static_assert(static_cast<DWORD>(DisplayAffinity::Monitor) == WDA_MONITOR);
static_assert(static_cast<DWORD>(DisplayAffinity::ExcludeFromCapture) == 0x11);

class WindowsDisplayAffinity final : public DisplayAffinityControl {
public:
    Status set_display_affinity(uintptr_t native_handle, DisplayAffinity affinity) override {
        if (!SetWindowDisplayAffinity(reinterpret_cast<HWND>(native_handle), static_cast<DWORD>(affinity)))
            return err(last_error_text());
        return Status::success();
    }
};

}  // namespace

DisplayAffinityControl& system_display_affinity() {
    static WindowsDisplayAffinity instance;
    return instance;
}

}  // namespace app::platform
