#pragma once
// Listening as a whole: the Transcriber state, start_listening /
// stop_listening / is_listening, the end report of every session and the
// transcript events ("transcript:state", "transcript:segment",
// "transcript:utterance-end"). Log target app_lib::transcription.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "audio/chunk_queue.h"
#include "lib/app_handle.h"
#include "lib/args.h"
#include "lib/dispatcher.h"
#include "lib/result.h"
#include "platform/audio.h"
#include "platform/credentials.h"
#include "transcription/stop_signal.h"

namespace app {

// Them = the speaker loopback, You = the microphone.
enum class TranscriptSource { Them = 0, You = 1 };
// "them" / "you"
std::string_view source_json_name(TranscriptSource source);
// "Them" / "You"
std::string_view source_log_name(TranscriptSource source);
// "[Them]", "[Them, You]"
std::string source_list_log(const std::vector<TranscriptSource>& sources);
audio::CaptureSource capture_source_of(TranscriptSource source);

// "Deepgram" / "Whisper"
std::string_view engine_log_name(Engine engine);

// What a session returns when it ends normally.
struct SessionSummary {
    double audio_sec = 0.0;
    uint64_t segments = 0;
};

// What a session returns when it fails.
struct SessionError {
    enum class Kind { Unauthorized, Connect, Closed, Other };
    Kind kind = Kind::Other;
    std::string text;  // the client's error, the close reason, or the whole message for Other

    static SessionError unauthorized() { return {Kind::Unauthorized, {}}; }
    static SessionError connect(std::string t) { return {Kind::Connect, std::move(t)}; }
    static SessionError closed(std::string t) { return {Kind::Closed, std::move(t)}; }
    static SessionError other(std::string t) { return {Kind::Other, std::move(t)}; }
    // "Deepgram rejected the API key", "Could not reach Deepgram: {}",
    // "Deepgram closed the stream: {}", or the text itself.
    std::string display() const;
};

using SessionOutcome = std::variant<SessionSummary, SessionError>;

// One recognised piece of speech; the source travels beside it.
struct TranscriptSegment {
    std::string text;  // never empty
    bool is_final = false;
    bool speech_final = false;
    double start = 0.0;     // seconds
    double duration = 0.0;  // seconds
};
struct UtteranceEnd {};
using TranscriptEvent = std::variant<TranscriptSegment, UtteranceEnd>;

// The payload of "transcript:state".
struct ListeningState {
    enum class Kind { Live, Stopped, Error };
    Kind kind = Kind::Stopped;
    std::vector<TranscriptSource> sources;  // Live
    TranscriptSource source = TranscriptSource::Them;  // Error
    std::string message;                   // Error

    static ListeningState live(std::vector<TranscriptSource> s) { return {Kind::Live, std::move(s), {}, {}}; }
    static ListeningState stopped() { return {}; }
    static ListeningState error(TranscriptSource src, std::string msg) {
        return {Kind::Error, {}, src, std::move(msg)};
    }
};

// A segment's text is cut to this many UTF-16 code units before it is sent.
inline constexpr size_t kSegmentTextLimit = 5000;

// {"state":"live","sources":[…]}, {"state":"stopped"}, {"state":"error","source":…,"message":…}
nlohmann::ordered_json to_json(const ListeningState& state);
// {"source","text","isFinal","speechFinal","startSec","durationSec"}, text cut to kSegmentTextLimit.
nlohmann::ordered_json segment_payload(TranscriptSource source, const TranscriptSegment& segment);
// `text` cut to at most `limit` UTF-16 code units, never inside a character.
std::string cut_utf16(std::string_view text, size_t limit);

// Sends "transcript:state"; a failed send is logged.
void emit_transcript_state(AppHandle& app, const ListeningState& state);
// Sends "transcript:segment" or "transcript:utterance-end"; a failed send is logged.
void emit_transcript_event(AppHandle& app, TranscriptSource source, const TranscriptEvent& event);

// What the Transcriber holds while listening.
struct ListeningSession {
    uint64_t generation = 0;
    std::vector<audio::CaptureHandle> captures;  // start order, Them first
    std::vector<TranscriptSource> sources;
    StopSender stop;
};

// Registered at start-up under the argument key "transcriber".
struct Transcriber {
    std::mutex mutex;
    std::optional<ListeningSession> session;  // guarded by mutex
    uint64_t last_generation = 0;             // guarded by mutex
};

// Every session task calls this once when its session has returned, with the
// generation it was started with. A report from an earlier generation than the
// current session's only logs.
void report_session_end(AppHandle& app, uint64_t generation, TranscriptSource source,
                        const SessionOutcome& outcome);
// The local engine's start task: sends "live" when the session of `generation`
// is still the one listening; otherwise only logs.
void report_local_engine_live(AppHandle& app, uint64_t generation);
// Takes the current session out and stops it. Nothing happens when idle.
void stop_sessions(AppHandle& app);
// Stops the session only when it is the one of `generation`.
void stop_sessions_of(AppHandle& app, uint64_t generation);

// What one cloud session is started with.
struct CloudSessionStart {
    uint64_t generation = 0;
    std::string key;
    TranscriptSource source = TranscriptSource::Them;
    audio::ChunkReceiver queue;
    StopReceiver stop;
};

// The outside pieces of listening; the defaults are the system's.
struct ListeningEnv {
    platform::AudioSystem* audio = nullptr;      // platform::system_audio()
    platform::CredentialStore* keys = nullptr;   // platform::system_credential_store()
    // Starts one cloud session and returns at once; the session reports through
    // report_session_end. By default the streaming session of src/stt.
    std::function<void(AppHandle&, CloudSessionStart)> start_cloud;
};

// The body of start_listening: null, or the error text.
Status start_listening(AppHandle& app, Transcriber& transcriber, const std::filesystem::path& whisper_dir,
                       bool include_mic, Engine engine, const ListeningEnv& env = {});
bool is_listening(Transcriber& transcriber);

// start_listening, stop_listening, is_listening.
Status register_transcription_commands(Dispatcher& dispatcher, ListeningEnv env = {});

}  // namespace app
