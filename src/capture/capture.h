#pragma once
// The prompter window: capture protection (display affinity chosen from the
// Windows build), top-centre placement, showing and hiding, and the status
// the pages read.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/dispatcher.h"
#include "lib/result.h"
#include "platform/display_affinity.h"
#include "platform/os_info.h"

namespace app {

inline constexpr std::string_view kPrompterLabel = "prompter";

// The protection actually in force.
enum class CaptureMode { Excluded, BlackBox, None };

// "Excluded", "BlackBox", "None" (log lines).
std::string_view capture_mode_display(CaptureMode mode);
// "excluded", "blackBox", "none" (the capture_status result).
std::string_view capture_mode_json(CaptureMode mode);

struct CaptureStatus {
    uint32_t os_build = 0;  // 0 when the build could not be read
    CaptureMode mode = CaptureMode::None;
    bool operator==(const CaptureStatus&) const = default;
};

// {"osBuild":…,"mode":…}
Json to_json(const CaptureStatus& status);

// The shared state `state`: the last status applied to the prompter.
class CaptureProtectionState {
public:
    explicit CaptureProtectionState(CaptureStatus initial) : status_(initial) {}
    CaptureStatus get() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void set(CaptureStatus status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }

private:
    mutable std::mutex mutex_;
    CaptureStatus status_;
};

// The OS facilities this module uses; tests pass fakes.
struct CapturePlatform {
    platform::OsInfo* os = nullptr;
    platform::DisplayAffinityControl* affinity = nullptr;
};
CapturePlatform system_capture_platform();

// Builds from 19041 on (Windows 10 2004) can exclude a window from capture;
// older ones can only black it out.
inline constexpr uint32_t kExcludeFromCaptureBuild = 19041;

struct Protection {
    platform::DisplayAffinity affinity;
    CaptureMode mode;  // the mode when setting the affinity succeeds
};
Protection protection_for_build(uint32_t os_build);

// The window labelled "prompter", or "Prompter window is not open".
Result<ShellWindow*> prompter_window(AppHandle& app);

// Sets the window's display affinity on its native handle.
Status set_capture_affinity(ShellWindow& window, platform::DisplayAffinity affinity,
                            platform::DisplayAffinityControl& control);

// Reads the build, sets the matching affinity and logs the outcome. Never
// fails: a failed affinity gives mode None.
CaptureStatus apply_capture_protection(ShellWindow& window,
                                       const CapturePlatform& platform = system_capture_platform());

// The outer top-left corner that centres a window of `outer` width at the
// top of `monitor`'s full bounds.
PhysicalPosition top_center_position(const Monitor& monitor, PhysicalSize outer);

// Moves the window to the top centre of the primary monitor (else its
// current monitor). No monitor at all is a success that leaves it in place.
Status place_prompter_top_center(ShellWindow& window);

// Command bodies; their errors are the texts the page shows.
Status set_prompter_visible(AppHandle& app, CaptureProtectionState& state, bool visible,
                            const CapturePlatform& platform = system_capture_platform());
Status pin_prompter_top_center(AppHandle& app);
CaptureStatus capture_status(const CaptureProtectionState& state);

// set_prompter_visible, pin_prompter_top_center, capture_status.
Status register_capture_commands(Dispatcher& dispatcher,
                                 CapturePlatform platform = system_capture_platform());

}  // namespace app
