/*
 * Starts, reports on and stops listening, with the Transcriber's mutex deciding which session is
 * current. A start opens one capture per source, passes each queue's receiving end to the chosen
 * engine and stores the session under a new generation number. Engine tasks report back with that
 * number, so a late report from an earlier session cannot stop a newer one. Stopping takes the
 * session out under the lock and winds it down after the lock is released. State and transcript
 * changes reach the windows as events.
 */
#include "transcription/transcription.h"

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/states.h"
#include "secrets/secrets.h"
#include "stt/session.h"
#include "whisper/start_task.h"

namespace app {

namespace {
constexpr std::string_view kTarget = "app_lib::transcription";
}

std::string_view source_json_name(TranscriptSource source) {
    return source == TranscriptSource::Them ? "them" : "you";
}
std::string_view source_log_name(TranscriptSource source) {
    return source == TranscriptSource::Them ? "Them" : "You";
}
std::string source_list_log(const std::vector<TranscriptSource>& sources) {
    std::string out = "[";
    for (size_t i = 0; i < sources.size(); ++i) {
        if (i) out += ", ";
        out += source_log_name(sources[i]);
    }
    return out + "]";
}
audio::CaptureSource capture_source_of(TranscriptSource source) {
    return source == TranscriptSource::Them ? audio::CaptureSource::SpeakerLoopback : audio::CaptureSource::Microphone;
}
std::string_view engine_log_name(Engine engine) { return engine == Engine::Deepgram ? "Deepgram" : "Whisper"; }

std::string SessionError::display() const {
    switch (kind) {
        case Kind::Unauthorized: return "Deepgram rejected the API key";
        case Kind::Connect: return "Could not reach Deepgram: " + text;
        case Kind::Closed: return "Deepgram closed the stream: " + text;
        case Kind::Other: return text;
    }
    return text;
}

nlohmann::ordered_json to_json(const ListeningState& state) {
    nlohmann::ordered_json j;
    switch (state.kind) {
        case ListeningState::Kind::Live: {
            j["state"] = "live";
            auto list = nlohmann::ordered_json::array();
            for (auto s : state.sources) list.push_back(source_json_name(s));
            j["sources"] = std::move(list);
            break;
        }
        case ListeningState::Kind::Stopped: j["state"] = "stopped"; break;
        case ListeningState::Kind::Error:
            j["state"] = "error";
            j["source"] = source_json_name(state.source);
            j["message"] = state.message;
            break;
    }
    return j;
}

// Walks the UTF-8 text character by character, adding up what each would take in UTF-16, and stops
// before the one that would pass the limit. For "a", an emoji and "b" with limit 2, the "a" takes
// 1 and the emoji would make 3, so only "a" is returned; limit 3 keeps both.
std::string cut_utf16(std::string_view text, size_t limit) {
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        size_t add = 1;
        // The lead byte gives the length in bytes. Four-byte characters need a surrogate pair,
        // hence 2 units; stray continuation bytes and bytes from 0xF8 up count as one byte and one
        // unit.
        if (b >= 0xF0 && b < 0xF8) len = 4, add = 2;
        else if (b >= 0xE0) len = b < 0xF0 ? 3 : 1;
        else if (b >= 0xC0) len = 2;
        // A sequence that runs past the end of the text is stepped through byte by byte, so i
        // never exceeds the size.
        if (i + len > text.size()) len = 1, add = 1;
        if (units + add > limit) break;
        units += add;
        i += len;
    }
    return std::string(text.substr(0, i));
}

nlohmann::ordered_json segment_payload(TranscriptSource source, const TranscriptSegment& segment) {
    nlohmann::ordered_json j;
    j["source"] = source_json_name(source);
    // The limit counts units, not characters: 3000 emoji of 2 units each are cut to 2500.
    j["text"] = cut_utf16(segment.text, kSegmentTextLimit);
    j["isFinal"] = segment.is_final;
    j["speechFinal"] = segment.speech_final;
    j["startSec"] = segment.start;
    j["durationSec"] = segment.duration;
    return j;
}

namespace {
void emit(AppHandle& app, const std::string& event, const nlohmann::json& payload) {
    if (Status s = app.emit_all(event, payload); !s) log::error(kTarget, "emit {} failed: {}", event, s.error());
}
}  // namespace

void emit_transcript_state(AppHandle& app, const ListeningState& state) {
    // The conversion to plain nlohmann::json sorts the keys, so the insertion order from to_json
    // does not carry over into the event.
    emit(app, "transcript:state", nlohmann::json(to_json(state)));
}

void emit_transcript_event(AppHandle& app, TranscriptSource source, const TranscriptEvent& event) {
    // An utterance end has no fields of its own, so its payload is just the source name as a
    // string, not an object.
    if (const auto* seg = std::get_if<TranscriptSegment>(&event))
        emit(app, "transcript:segment", nlohmann::json(segment_payload(source, *seg)));
    else
        emit(app, "transcript:utterance-end", nlohmann::json(std::string(source_json_name(source))));
}

// ---- stopping ------------------------------------------------------------------

namespace {

// Stops a session already taken out of the Transcriber.
void wind_down(AppHandle& app, ListeningSession session) {
    // Raised first, so that the engine sessions already see the stop while the captures are being
    // shut down below.
    session.stop.raise();
    for (const auto& capture : session.captures) {
        const TranscriptSource src =
            capture.source() == audio::CaptureSource::SpeakerLoopback ? TranscriptSource::Them : TranscriptSource::You;
        if (uint64_t n = capture.dropped(); n > 0)
            log::warn(kTarget, "capture {} dropped {} audio chunks", source_log_name(src), n);
    }
    for (auto& capture : session.captures) capture.stop();
    log::info(kTarget, "listening stopped");
    emit_transcript_state(app, ListeningState::stopped());
    // Closing runs the watchers that are still registered a second time, after the one from raise,
    // and then releases them.
    session.stop.close();
}

// Checking and removing happen under one lock, so of several callers stopping at once only one
// gets the session and the others get nothing. A given generation must match: asking for 2 while 3
// is running leaves 3 alone.
std::optional<ListeningSession> take_session(Transcriber& t, std::optional<uint64_t> generation) {
    std::lock_guard lock(t.mutex);
    if (!t.session) return std::nullopt;
    if (generation && t.session->generation != *generation) return std::nullopt;
    std::optional<ListeningSession> out = std::move(t.session);
    // Moving from an optional leaves it engaged, so without the reset is_listening would still say
    // true and the next start would be refused.
    t.session.reset();
    return out;
}

}  // namespace

void stop_sessions(AppHandle& app) {
    auto t = app.states().get<Transcriber>();
    if (!t) return;
    if (auto s = take_session(*t, std::nullopt)) wind_down(app, std::move(*s));
}

// Safe to call late: the comparison is made again under the lock, so a session started in the
// meantime is left running.
void stop_sessions_of(AppHandle& app, uint64_t generation) {
    auto t = app.states().get<Transcriber>();
    if (!t) return;
    if (auto s = take_session(*t, generation)) wind_down(app, std::move(*s));
}

// A summary is only logged and leaves the other source running. An error is also sent to the
// windows and then stops the whole session, so a failed microphone stream ends the loopback one
// too.
void report_session_end(AppHandle& app, uint64_t generation, TranscriptSource source, const SessionOutcome& outcome) {
    if (const auto* summary = std::get_if<SessionSummary>(&outcome)) {
        log::info(kTarget, "stt session {} ended: audio_sec={:.1f} segments={}", source_log_name(source),
                  summary->audio_sec, summary->segments);
        return;
    }
    const std::string message = std::get<SessionError>(outcome).display();
    log::error(kTarget, "stt session {} failed: {}", source_log_name(source), message);
    auto t = app.states().get<Transcriber>();
    if (!t) return;
    bool current = false;
    {
        std::lock_guard lock(t->mutex);
        if (t->session && t->session->generation != generation) return;  // a newer session runs: logged only
        // With no session left the error is still sent, but there is nothing to stop.
        current = t->session.has_value();
        // Under the lock, so that a new session's "live" cannot come before this.
        emit_transcript_state(app, ListeningState::error(source, message));
    }
    // Called only after the lock is released, because take_session locks the same mutex. The
    // windows therefore get "error" first and "stopped" after it.
    if (current) stop_sessions_of(app, generation);
}

void report_local_engine_live(AppHandle& app, uint64_t generation) {
    auto t = app.states().get<Transcriber>();
    if (!t) return;
    // Held while sending: a stop has to take the session under this mutex first, so its "stopped"
    // cannot overtake this "live".
    std::lock_guard lock(t->mutex);
    if (!t->session || t->session->generation != generation) {
        log::info(kTarget, "local engine ready after its listening session ended");
        return;
    }
    emit_transcript_state(app, ListeningState::live(t->session->sources));
}

// ---- starting ------------------------------------------------------------------

namespace {

void start_cloud_session(AppHandle& app, CloudSessionStart start) {
    stt::SessionInput in;
    in.app = &app;
    in.key = std::move(start.key);
    in.source = start.source;
    in.queue = std::move(start.queue);
    in.stop = std::move(start.stop);
    // Copied out because the end callback can run after this function has returned and `start` is
    // gone. The app is captured by pointer and must outlive the session.
    const uint64_t generation = start.generation;
    const TranscriptSource source = start.source;
    AppHandle* handle = &app;
    stt::run_deepgram_session(std::move(in), [handle, generation, source](SessionOutcome outcome) {
        // Stopping joins capture threads: not on the runtime's event loop.
        Runtime::get().spawn_blocking([handle, generation, source, outcome = std::move(outcome)] {
            report_session_end(*handle, generation, source, outcome);
        });
    });
}

}  // namespace

// Holds the mutex from the first check to storing the session, so two starts cannot both pass the
// check and a quick failure report waits until there is a session to stop. Everything that can be
// refused comes before the generation is taken, so a failed start leaves the Transcriber
// unchanged.
Status start_listening(AppHandle& app, Transcriber& transcriber, const std::filesystem::path& whisper_dir,
                       bool include_mic, Engine engine, const ListeningEnv& env) {
    std::lock_guard lock(transcriber.mutex);
    if (transcriber.session) return err("Already listening");

    std::string key;
    if (engine == Engine::Whisper) {
        if (!is_whisper_installed(whisper_dir)) return err("Download Whisper in Settings first (one-time, about 150 MB)");
    } else {
        // Any failed read, not just a missing key, ends in the same message asking for the key.
        auto stored = env.keys ? read_api_key(KeyProvider::Deepgram, *env.keys) : read_api_key(KeyProvider::Deepgram);
        if (!stored) return err("Add your Deepgram API key in Settings first");
        key = std::move(*stored);
    }

    std::vector<TranscriptSource> sources{TranscriptSource::Them};
    if (include_mic) sources.push_back(TranscriptSource::You);

    StopSender stop;
    std::vector<audio::CaptureHandle> captures;
    std::vector<SourceQueue> queues;
    platform::AudioSystem& audio_system = env.audio ? *env.audio : platform::system_audio();
    for (TranscriptSource source : sources) {
        auto [tx, rx] = audio::make_chunk_queue();
        auto started = audio::start_audio_capture(capture_source_of(source), std::move(tx), audio_system);
        // One source failing undoes the whole start: if the microphone cannot be opened, the
        // loopback capture already running is stopped and its queue released.
        if (auto* e = std::get_if<audio::CaptureError>(&started)) {
            rx.release();
            for (auto& q : queues) q.queue.release();
            for (auto& c : captures) c.stop();
            return err(e->display());
        }
        captures.push_back(std::move(std::get<audio::CaptureHandle>(started)));
        queues.push_back(SourceQueue{source, std::move(rx)});
    }

    // Numbers only go up and the first is 1, so no two sessions of this Transcriber share one.
    const uint64_t generation = ++transcriber.last_generation;
    if (engine == Engine::Deepgram) {
        // "live" goes out first, so that an instant failure's "error" follows it.
        emit_transcript_state(app, ListeningState::live(sources));
        // Each source gets its own session with its own copy of the key and its own receiver, all
        // subscribed to the one stop signal.
        for (auto& q : queues) {
            CloudSessionStart start{generation, key, q.source, std::move(q.queue), stop.subscribe()};
            // A replacement must not call report_session_end from within this call, since the
            // mutex is held here and that function locks it.
            if (env.start_cloud) env.start_cloud(app, std::move(start));
            else start_cloud_session(app, std::move(start));
        }
    } else {
        // No "live" is sent on this path; report_local_engine_live sends it once the engine is
        // ready and the session is still current.
        WhisperStartInput input;
        input.app = &app;
        input.engine_dir = whisper_dir;
        // A copy, because the session stored below takes the original list.
        input.sources = sources;
        input.queues = std::move(queues);
        input.stop = stop.subscribe();
        input.generation = generation;
        start_whisper_server_task(std::move(input));
    }
    log::info(kTarget, "listening started: engine={} sources={}", engine_log_name(engine), source_list_log(sources));

    ListeningSession session;
    session.generation = generation;
    session.captures = std::move(captures);
    session.sources = std::move(sources);
    // Assigning closes the unused signal the new session was built with and takes over this one,
    // so the receivers handed out above stay connected.
    session.stop = std::move(stop);
    transcriber.session = std::move(session);
    return Status::success();
}

bool is_listening(Transcriber& transcriber) {
    std::lock_guard lock(transcriber.mutex);
    return transcriber.session.has_value();
}

Status register_transcription_commands(Dispatcher& dispatcher, ListeningEnv env) {
    // The environment is copied into the handler, but the audio and key store it points to are
    // not, so they must outlive the command.
    Status s = dispatcher.add("start_listening", {Runs::Main, [env](CommandContext& c) -> Result<Json> {
                                                      auto transcriber = c.state<Transcriber>("transcriber");
                                                      if (!transcriber) return err(transcriber.error());
                                                      auto whisper = c.state<WhisperState>("whisper");
                                                      if (!whisper) return err(whisper.error());
                                                      auto include_mic = c.args().get<bool>("includeMic");
                                                      if (!include_mic) return err(include_mic.error());
                                                      auto engine = c.args().get<Engine>("engine");
                                                      if (!engine) return err(engine.error());
                                                      Status started = start_listening(
                                                          c.app(), **transcriber, (*whisper)->dir, *include_mic,
                                                          *engine, env);
                                                      if (!started) return err(started.error());
                                                      return Json(nullptr);
                                                  }});
    if (!s) return s;
    s = dispatcher.add("stop_listening", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                              auto transcriber = c.state<Transcriber>("transcriber");
                                              if (!transcriber) return err(transcriber.error());
                                              // Stopping while idle also succeeds with null.
                                              stop_sessions(c.app());
                                              return Json(nullptr);
                                          }});
    if (!s) return s;
    return dispatcher.add("is_listening", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                               auto transcriber = c.state<Transcriber>("transcriber");
                                               if (!transcriber) return err(transcriber.error());
                                               return Json(is_listening(**transcriber));
                                           }});
}

}  // namespace app
