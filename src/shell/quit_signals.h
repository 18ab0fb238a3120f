#pragma once
// SIGTERM, SIGINT and SIGHUP end the program the way Quit does (a desktop
// session that ends sends SIGTERM), instead of killing it mid-write.
#include <functional>

#include "lib/result.h"

namespace app::shell {

// Calls on_signal(signal number) on the main thread's event loop for each of
// the three signals. Call once, after the QApplication exists.
Status watch_quit_signals(std::function<void(int)> on_signal);

}  // namespace app::shell
