// Stand-in until the local engine module provides the start task: the start
// fails, as a server that cannot start does, so nothing pretends to listen.
#include "whisper/start_task.h"

#include "lib/runtime.h"

namespace app {

void start_whisper_server_task(WhisperStartInput input) {
    auto shared = std::make_shared<WhisperStartInput>(std::move(input));
    Runtime::get().spawn_blocking([shared] {
        shared->queues.clear();
        report_session_end(*shared->app, shared->generation, TranscriptSource::Them,
                           SessionError::other("Could not start Whisper: the local engine is not part of this build"));
    });
}

}  // namespace app
