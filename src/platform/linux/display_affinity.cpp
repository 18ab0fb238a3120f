#include "platform/display_affinity.h"

namespace app::platform {
namespace {

class LinuxDisplayAffinity final : public DisplayAffinityControl {
public:
    Status set_display_affinity(uintptr_t, DisplayAffinity affinity) override {
        // Every Linux window is capturable, which is exactly "no affinity".
        if (affinity == DisplayAffinity::None) return Status::success();
        return err(
            "display affinity is not available on Linux: neither X11 nor Wayland desktops can keep "
            "a window out of screen capture");
    }
};

}  // namespace

DisplayAffinityControl& system_display_affinity() {
    static LinuxDisplayAffinity instance;
    return instance;
}

}  // namespace app::platform
