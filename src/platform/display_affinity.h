#pragma once
// Display affinity: whether a window may appear in screen captures.
#include <cstdint>

#include "lib/result.h"

namespace app::platform {

// The Win32 values of SetWindowDisplayAffinity.
enum class DisplayAffinity : uint32_t {
    None = 0x00,                // WDA_NONE
    Monitor = 0x01,             // WDA_MONITOR: shown as a black box in captures
    ExcludeFromCapture = 0x11,  // WDA_EXCLUDEFROMCAPTURE: left out of captures
};

class DisplayAffinityControl {
public:
    virtual ~DisplayAffinityControl() = default;
    // Sets the affinity of the window with this native handle (an HWND, an
    // X11 window id). The error is the system's text for the failure.
    virtual Status set_display_affinity(uintptr_t native_handle, DisplayAffinity affinity) = 0;
};

// The operating system's implementation. On Linux no desktop can keep a
// window out of capture, so anything but None fails with a text saying so.
DisplayAffinityControl& system_display_affinity();

}  // namespace app::platform
