#pragma once
// Start-up's setup step: prepares the prompter, registers the shared states
// and creates the tray, once the shell's event loop is ready.
#include <filesystem>
#include <mutex>

#include "lib/app_handle.h"
#include "lib/result.h"
#include "transcription/transcription.h"

namespace app {

struct SetupFolders {
    std::filesystem::path app_data;    // roaming application-data folder + identifier
    std::filesystem::path local_data;  // local application-data folder + identifier
};

Status setup_app(AppHandle& app, const SetupFolders& folders);

// The window-event handler: a close request of "main" hides it instead.
void hide_editor_on_close(ShellWindow& window, bool is_close_request, bool& prevent_close);
// The same for "prompter": closing it hides it, and the tray or the page can show it again.
void hide_prompter_on_close(ShellWindow& window, bool is_close_request, bool& prevent_close);

}  // namespace app
