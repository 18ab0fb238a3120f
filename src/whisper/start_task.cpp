#include "whisper/start_task.h"

#include <future>

#include "lib/runtime.h"
#include "stt/whisper_session.h"
#include "whisper/server.h"

namespace app {

void start_whisper_server_task(WhisperStartInput input) {
    auto shared = std::make_shared<WhisperStartInput>(std::move(input));
    // Detached: nothing waits for it, and a stop does not cut the start short.
    Runtime::get().spawn_task([shared] {
        AppHandle& app = *shared->app;
        whisper::ServerStart start = whisper::start_whisper_server(shared->engine_dir);
        if (!start.server) {
            shared->queues.clear();
            report_session_end(app, shared->generation, TranscriptSource::Them,
                               SessionError::other(start.error->display()));
            return;
        }
        // Stopped while the server started: no late "live", no sessions; the
        // server goes with the last reference below.
        if (shared->stop.stop_requested()) return;
        report_local_engine_live(app, shared->generation);

        std::vector<std::future<void>> sessions;
        for (auto& q : shared->queues) {
            auto session = std::make_shared<stt::WhisperSessionInput>();
            session->app = &app;
            session->generation = shared->generation;
            session->source = q.source;
            session->server = start.server;
            session->audio = std::move(q.queue);
            session->stop = shared->stop;
            auto done = std::make_shared<std::promise<void>>();
            sessions.push_back(done->get_future());
            Runtime::get().spawn_task([session, done] {
                try {
                    stt::run_whisper_session(std::move(*session));
                } catch (...) {
                    // An abnormal end is passed over.
                }
                done->set_value();
            });
        }
        shared->queues.clear();
        for (auto& s : sessions) {
            try {
                s.get();
            } catch (...) {
            }
        }
        // The last reference here, or the sessions' and workers', ends the process.
    });
}

}  // namespace app
