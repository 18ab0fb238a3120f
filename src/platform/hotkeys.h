#pragma once
// System-wide hot keys: key combinations that reach the program whatever
// window has the keyboard focus. X11 key grabs on Linux, RegisterHotKey on
// Windows.
//
// Events come on the facility's own thread; the shell moves them to its main
// thread. An event already on its way may still arrive just after the
// accelerator is unregistered.
#include <functional>
#include <memory>
#include <string>

#include "lib/result.h"

namespace app::platform {

enum class HotkeyState { Pressed, Released };

// "Pressed" or "Released", the words of the shell's shortcut event.
inline const char* hotkey_state_name(HotkeyState state) {
    return state == HotkeyState::Pressed ? "Pressed" : "Released";
}

struct HotkeyEvent {
    std::string accelerator;  // exactly as it was registered
    HotkeyState state = HotkeyState::Pressed;
};

using HotkeyCallback = std::function<void(const HotkeyEvent&)>;

class Hotkeys {
public:
    virtual ~Hotkeys() = default;

    // Fails with a readable text for a malformed accelerator, a combination
    // this program has already registered (in any spelling), or one that
    // another program holds.
    virtual Status register_accelerator(const std::string& accelerator) = 0;
    // Fails when the combination is not registered.
    virtual Status unregister_accelerator(const std::string& accelerator) = 0;
    virtual Status unregister_all() = 0;
};

// The platform's facility, connected to the desktop of this session (on X11
// the display of $DISPLAY). Every event goes to `on_event`.
Result<std::unique_ptr<Hotkeys>> open_hotkeys(HotkeyCallback on_event);

}  // namespace app::platform
