/*
 * Fills the dispatcher module by module and adds show_editor itself, stopping at the first
 * registration that fails.
 */
#include "app_commands.h"

#include "answers/answers.h"
#include "capture/capture.h"
#include "docs_commands/docs_commands.h"
#include "secrets/secrets.h"
#include "transcription/transcription.h"
#include "tray/tray.h"
#include "whisper/assets.h"

namespace app {

// Returns the failing step's error unchanged; commands added before it stay in the dispatcher, as
// nothing here removes them.
Status register_app_commands(Dispatcher& dispatcher) {
    if (Status s = register_core_commands(dispatcher); !s) return s;
    if (Status s = register_capture_commands(dispatcher); !s) return s;
    if (Status s = register_key_commands(dispatcher); !s) return s;
    if (Status s = whisper::register_whisper_commands(dispatcher); !s) return s;
    if (Status s = register_transcription_commands(dispatcher); !s) return s;
    if (Status s = register_answer_commands(dispatcher); !s) return s;
    if (Status s = register_docs_commands(dispatcher); !s) return s;
    // Answers with JSON null because the page gets no data back; the status of this add is checked
    // like those above.
    if (Status s = dispatcher.add("show_editor", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                                      tray::show_editor_window(c.app());
                                                      return Json(nullptr);
                                                  }});
        !s)
        return s;
    return {};
}

}  // namespace app
