#pragma once
// X11 hot keys: passive key grabs on the root window over a connection of
// their own, read by a thread of their own.
#include <memory>
#include <string>

#include "lib/result.h"
#include "platform/hotkeys.h"

namespace app::platform {

// `display` names the X display (":1"); empty means $DISPLAY.
Result<std::unique_ptr<Hotkeys>> open_x11_hotkeys(const std::string& display,
                                                  HotkeyCallback on_event);

}  // namespace app::platform
