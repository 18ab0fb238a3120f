/*
 * Brings up the prompter window, the shared application states and the tray icon, and turns
 * closing the editor or the prompter into hiding it. setup_app runs in a fixed order and stops at
 * the first error it returns, by which time the prompter may already be visible. Failed placement
 * and failed hides are only logged.
 */
#include "setup.h"

#include "capture/capture.h"
#include "docs/library.h"
#include "lib/log.h"
#include "lib/states.h"
#include "tray/tray.h"

namespace app {

Status setup_app(AppHandle& app, const SetupFolders& folders) {
    ShellWindow* prompter = app.window("prompter");
    if (!prompter) return err("prompter window missing from config");

    // Applied before show(), so the window does not appear on screen before its protection has
    // been attempted; the outcome is kept as a state for later readers.
    CaptureStatus status = apply_capture_protection(*prompter);
    app.states().manage(std::make_shared<CaptureProtectionState>(status));

    if (Status placed = place_prompter_top_center(*prompter); !placed)
        log::error("app_lib", "initial top-center placement failed: {}", placed.error());

    if (Status shown = prompter->show(); !shown) return shown;

    app.states().manage(std::make_shared<Transcriber>());
    app.states().manage(std::make_shared<AnswersState>());

    // An empty path stands for a folder that could not be resolved.
    if (folders.app_data.empty()) return err("the application-data folder could not be resolved");
    LoadedLibrary docs = load_document_library(folders.app_data);
    app.states().manage(std::make_shared<DocumentLibrary>(std::move(docs.folder), std::move(docs.documents),
                                                          docs.index_needs_keeping_aside));

    if (folders.local_data.empty()) return err("the local application-data folder could not be resolved");
    app.states().manage(std::make_shared<WhisperState>(folders.local_data / "whisper" / "b5454-base.en"));

    return app.create_tray(tray::tray_config(app));
}

void hide_editor_on_close(ShellWindow& window, bool is_close_request, bool& prevent_close) {
    // Other windows and other events leave prevent_close as the caller set it.
    if (!is_close_request || window.label() != "main") return;
    prevent_close = true;
    // The close is prevented first; a failed hide leaves the editor open.
    if (Status s = window.hide(); !s) log::error("app_lib", "hide editor on close failed: {}", s.error());
}

void hide_prompter_on_close(ShellWindow& window, bool is_close_request, bool& prevent_close) {
    if (!is_close_request || window.label() != "prompter") return;
    // Closed for good, the prompter could not be shown again before the next start.
    prevent_close = true;
    if (Status s = window.hide(); !s) log::error("app_lib", "hide prompter on close failed: {}", s.error());
}

}  // namespace app
