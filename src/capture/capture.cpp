/*
 * Protects the prompter window from screen capture, shows, hides and places it, and registers
 * commands for this. Showing follows a fixed order: reset the affinity, apply the one the OS build
 * allows, store the outcome in CaptureProtectionState, then show the window. The status command
 * only reads that stored outcome and does not ask the OS again. Failures to change visibility or
 * position are logged in detail and returned as short general texts.
 */
#include "capture/capture.h"

#include <limits>

#include "lib/log.h"

namespace app {
namespace {

constexpr std::string_view kCaptureTarget = "app_lib::capture";
constexpr std::string_view kAppTarget = "app_lib";

}  // namespace

std::string_view capture_mode_display(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::Excluded: return "Excluded";
        case CaptureMode::BlackBox: return "BlackBox";
        case CaptureMode::None: return "None";
    }
    // Reached only when `mode` holds a value outside the enumerators, for instance after a cast.
    return "None";
}

std::string_view capture_mode_json(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::Excluded: return "excluded";
        case CaptureMode::BlackBox: return "blackBox";
        case CaptureMode::None: return "none";
    }
    return "none";
}

Json to_json(const CaptureStatus& status) {
    Json j = Json::object();
    j["osBuild"] = status.os_build;
    j["mode"] = capture_mode_json(status.mode);
    return j;
}

CapturePlatform system_capture_platform() {
    return {&platform::system_os_info(), &platform::system_display_affinity()};
}

Protection protection_for_build(uint32_t os_build) {
    // A build of 0, which means unreadable, also lands here and gets the black-out affinity. 19041
    // itself takes the other branch.
    if (os_build < kExcludeFromCaptureBuild) return {platform::DisplayAffinity::Monitor, CaptureMode::BlackBox};
    return {platform::DisplayAffinity::ExcludeFromCapture, CaptureMode::Excluded};
}

Result<ShellWindow*> prompter_window(AppHandle& app) {
    ShellWindow* w = app.window(std::string(kPrompterLabel));
    if (!w) return err("Prompter window is not open");
    return w;
}

Status set_capture_affinity(ShellWindow& window, platform::DisplayAffinity affinity,
                            platform::DisplayAffinityControl& control) {
    auto handle = window.native_handle();
    // Without a native handle the affinity control is not called at all, and the handle's error is
    // passed on.
    if (!handle) return err(handle.error());
    return control.set_display_affinity(*handle, affinity);
}

CaptureStatus apply_capture_protection(ShellWindow& window, const CapturePlatform& platform) {
    uint32_t build = platform.os->os_build();
    Protection p = protection_for_build(build);
    Status set = set_capture_affinity(window, p.affinity, *platform.affinity);
    // The build is still returned on failure, so the status shows which OS refused the protection.
    if (!set) {
        log::error(kCaptureTarget, "capture protection failed: os_build={} error={}", build, set.error());
        return {build, CaptureMode::None};
    }
    log::info(kCaptureTarget, "capture protection applied: mode={} os_build={}", capture_mode_display(p.mode),
              build);
    return {build, p.mode};
}

PhysicalPosition top_center_position(const Monitor& monitor, PhysicalSize outer) {
    // The widths are unsigned, so subtracting a wider window would wrap to a huge number. Such a
    // window gets 0 spare and starts at the monitor's left edge.
    uint32_t spare = monitor.width > outer.width ? monitor.width - outer.width : 0;
    // Worked in 64 bits because the sum can pass the int32 range. A monitor at left 1920 and 2560
    // wide with an 800 wide window has 1760 spare, so x = 1920 + 880 = 2800. Only the upper end
    // needs a cap, as the added half is never negative.
    int64_t x = int64_t(monitor.left) + int64_t(spare / 2);
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return {static_cast<int32_t>(x > kMax ? kMax : x), monitor.top};
}

Status place_prompter_top_center(ShellWindow& window) {
    auto primary = window.primary_monitor();
    if (!primary) return err(primary.error());
    // Both monitors are queried before choosing, so an error from either query ends the call.
    auto current = window.current_monitor();
    if (!current) return err(current.error());
    // A Result error is a failed query, while an empty optional is a query that worked and found
    // no monitor. Only the second leads to the fallback.
    const std::optional<Monitor>& chosen = primary->has_value() ? *primary : *current;
    if (!chosen) {
        log::warn(kAppTarget, "no monitor found; prompter left where it is");
        return Status::success();
    }
    auto size = window.outer_size();
    if (!size) return err(size.error());
    return window.set_outer_position(top_center_position(*chosen, *size));
}

Status set_prompter_visible(AppHandle& app, CaptureProtectionState& state, bool visible,
                            const CapturePlatform& platform) {
    auto window = prompter_window(app);
    if (!window) return err(window.error());
    ShellWindow& w = **window;
    Status shown;
    if (visible) {
        // A failure here is only a warning, because the next step sets the affinity again and its
        // result is the one that counts.
        Status cleared = set_capture_affinity(w, platform::DisplayAffinity::None, *platform.affinity);
        if (!cleared)
            log::warn(kCaptureTarget, "clearing capture affinity before re-apply failed: {}", cleared.error());
        // Applied before show(), so a hidden window does not appear before its affinity has been
        // set. A failure does not stop the showing; it is stored as mode None for capture_status
        // to report.
        state.set(apply_capture_protection(w, platform));
        shown = w.show();
    } else {
        // Hiding leaves affinity and state alone, so the status keeps reporting what was last
        // applied.
        shown = w.hide();
    }
    if (!shown) {
        log::error(kAppTarget, "set prompter visible={} failed: {}", visible ? "true" : "false", shown.error());
        return err("Could not change prompter visibility");
    }
    return Status::success();
}

Status pin_prompter_top_center(AppHandle& app) {
    auto window = prompter_window(app);
    if (!window) return err(window.error());
    Status placed = place_prompter_top_center(**window);
    if (!placed) {
        log::error(kAppTarget, "pin top-center failed: {}", placed.error());
        return err("Could not move the prompter to the top of the screen");
    }
    return Status::success();
}

CaptureStatus capture_status(const CaptureProtectionState& state) { return state.get(); }

Status register_capture_commands(Dispatcher& dispatcher, CapturePlatform platform) {
    // The lambda keeps its own copy of the two platform pointers, so the objects behind them must
    // live as long as the command can run.
    Status s = dispatcher.add(
        "set_prompter_visible", {Runs::Main, [platform](CommandContext& c) -> Result<Json> {
                                     auto state = c.state<CaptureProtectionState>("state");
                                     if (!state) return err(state.error());
                                     auto visible = c.args().get<bool>("visible");
                                     if (!visible) return err(visible.error());
                                     Status done = set_prompter_visible(c.app(), **state, *visible, platform);
                                     if (!done) return err(done.error());
                                     return Json(nullptr);
                                 }});
    // The first failed registration is returned and the remaining commands are not added.
    if (!s) return s;
    s = dispatcher.add("pin_prompter_top_center", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                                       Status done = pin_prompter_top_center(c.app());
                                                       if (!done) return err(done.error());
                                                       return Json(nullptr);
                                                   }});
    if (!s) return s;
    return dispatcher.add("capture_status", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                                 auto state = c.state<CaptureProtectionState>("state");
                                                 if (!state) return err(state.error());
                                                 return to_json(capture_status(**state));
                                             }});
}

}  // namespace app
