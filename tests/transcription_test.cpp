// Listening control over fake audio endpoints, a fake key store and sessions
// the test finishes itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/states.h"
#include "platform/fake/fake_platform.h"
#include "secrets/secrets.h"
#include "support/log_capture.h"
#include "transcription/transcription.h"

using namespace app;
using namespace std::chrono_literals;
using platform::EndpointFlow;
namespace fs = std::filesystem;

namespace {

// Holds what the code under test emits, as strings the tests can compare. Spawned and posted work
// runs at once on the caller's thread, so its effects are visible as soon as the call under test
// returns.
class FakeApp : public AppHandle {
public:
    void exit(int) override {}
    Status emit_all(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex);
        events.push_back(event + " " + payload.dump());
        return Status::success();
    }
    ShellWindow* window(const std::string&) override { return nullptr; }
    StateRegistry& states() override { return registry; }
    void spawn(std::function<void()> task) override { task(); }
    void post_main(std::function<void()> fn) override { fn(); }
    Status create_tray(TrayConfig) override { return Status::success(); }

    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    StateRegistry registry;
    std::mutex mutex;
    std::vector<std::string> events;
};

// Wires start_listening to fakes. Sessions are caught instead of run, so a test plays their part
// itself through report_session_end and decides when and how each one ends.
struct Listening : ::testing::Test {
    void SetUp() override {
        dir = fs::temp_directory_path() / ("transcription-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // report_session_end and stop_sessions get just the app, so the registry must hold the
        // same Transcriber that start() passes directly.
        app.registry.manage(transcriber);
        app.registry.manage(std::make_shared<WhisperState>(dir / "whisper"));
        env.audio = &audio;
        env.keys = &keys;
        env.start_cloud = [this](AppHandle&, CloudSessionStart s) {
            std::lock_guard lock(mutex);
            // Counts the events already out at the moment the session is handed over; 1 means that
            // the live state went first.
            events_before_session.push_back(app.events.size());
            sessions.push_back(std::move(s));
        };
    }
    void TearDown() override {
        stop_sessions(app);
        fs::remove_all(dir);
    }
    // Here a true result is an error, the reverse of Status, hence ASSERT_FALSE for success.
    void save_key() { ASSERT_FALSE(save_api_key(KeyProvider::Deepgram, "dg-0123456789abcdef0123", keys)); }
    Status start(bool mic, Engine engine = Engine::Deepgram) {
        return start_listening(app, *transcriber, dir / "whisper", mic, engine, env);
    }

    fs::path dir;
    FakeApp app;
    std::shared_ptr<Transcriber> transcriber = std::make_shared<Transcriber>();
    platform::fake::FakeAudioSystem audio;
    platform::fake::FakeCredentialStore keys;
    ListeningEnv env;
    std::mutex mutex;
    std::vector<CloudSessionStart> sessions;
    std::vector<size_t> events_before_session;
};

// The shell's emitter takes plain JSON, so events are compared as JSON values.
std::string ev(const std::string& text) {
    // The first space separates name and payload, as the JSON may hold more spaces. Parsing and
    // dumping sorts the keys, as the plain JSON in FakeApp does: {"state":"live","sources":[...]}
    // becomes {"sources":[...],"state":"live"}.
    const auto space = text.find(' ');
    return text.substr(0, space) + " " + nlohmann::json::parse(text.substr(space + 1)).dump();
}
const std::string kLiveBoth = ev(R"(transcript:state {"state":"live","sources":["them","you"]})");
const std::string kStopped = ev(R"(transcript:state {"state":"stopped"})");

}  // namespace

TEST_F(Listening, RefusalsStartNothing) {
    struct Case {
        std::string name;
        Engine engine;
        bool key;
        bool already;
        std::string expected;
    };
    // The Whisper case has a key, so the missing install alone refuses it: SetUp does not create
    // dir/whisper.
    const Case cases[] = {
        {"no key", Engine::Deepgram, false, false, "Add your Deepgram API key in Settings first"},
        {"not installed", Engine::Whisper, true, false, "Download Whisper in Settings first (one-time, about 150 MB)"},
        {"already listening", Engine::Deepgram, true, true, "Already listening"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key) save_key();
        if (c.already) {
            ASSERT_TRUE(start(false));
            app.take_events();
        }
        // Taken after the first start of the last case, whose speaker is already counted; an
        // unchanged sum then shows that the refused start opened no endpoint.
        const int opened = audio.opened(EndpointFlow::Render) + audio.opened(EndpointFlow::Capture);
        Status s = start(true, c.engine);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.expected);
        EXPECT_EQ(audio.opened(EndpointFlow::Render) + audio.opened(EndpointFlow::Capture), opened);
        EXPECT_TRUE(app.take_events().empty());
        EXPECT_EQ(is_listening(*transcriber), c.already);
        // Returns to idle with no key and no events for the next case. Deleting must succeed in
        // the first case too, where no key was stored.
        stop_sessions(app);
        app.take_events();
        ASSERT_FALSE(delete_api_key(KeyProvider::Deepgram, keys));
    }
}

TEST_F(Listening, AMicrophoneFailureStopsTheSpeakerAgainAndSendsNothing) {
    save_key();
    // With no capture device the microphone fails after the speaker has been opened, which is the
    // half-started state to undo.
    audio.set_device(EndpointFlow::Capture, {false});
    Status s = start(true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "No microphone device found");
    EXPECT_EQ(audio.opened(EndpointFlow::Render), 1);
    EXPECT_FALSE(audio.running(EndpointFlow::Render));
    EXPECT_FALSE(is_listening(*transcriber));
    // No live event and no session: both must wait until the endpoints have started.
    EXPECT_TRUE(app.take_events().empty());
    EXPECT_TRUE(sessions.empty());
}

TEST_F(Listening, StartSendsLiveFirstThenStopLogsDropsAndSendsStoppedOnce) {
    test_support::LogCapture logs;
    save_key();
    audio.set_device(EndpointFlow::Render, {true, {16000, 2, platform::SampleKind::F32}});
    ASSERT_TRUE(start(true));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].source, TranscriptSource::Them);
    EXPECT_EQ(sessions[1].source, TranscriptSource::You);
    EXPECT_EQ(sessions[0].key, "dg-0123456789abcdef0123");
    EXPECT_EQ(events_before_session, (std::vector<size_t>{1, 1})) << "live goes out before any session runs";
    EXPECT_TRUE(is_listening(*transcriber));
    EXPECT_EQ(app.take_events(), std::vector<std::string>{kLiveBoth});

    // The speaker's session reads nothing: 515 buffers overflow its queue 3 times.
    const float v[2] = {0.1f, 0.1f};
    // Each push is one stereo frame of two floats and one chunk in the queue. 512 fit, and 515 -
    // 512 = 3 are dropped, the count expected in the log below.
    for (int i = 0; i < 515; ++i) ASSERT_TRUE(audio.push(EndpointFlow::Render, v, sizeof v));
    // The sessions end on their own; listening stays until stopped.
    report_session_end(app, sessions[1].generation, TranscriptSource::You, SessionSummary{42.71, 18});
    // A session ending with a summary is no failure, so it neither stops listening nor sends an
    // event.
    EXPECT_TRUE(is_listening(*transcriber));
    EXPECT_TRUE(app.take_events().empty());

    stop_sessions(app);
    EXPECT_TRUE(sessions[0].stop.stop_requested());
    EXPECT_FALSE(audio.running(EndpointFlow::Render));
    // Stopping also closes the audio side, so a reader gets Ended instead of waiting out the full
    // second.
    EXPECT_EQ(sessions[1].queue.recv_for(1s).kind, audio::ChunkReceiver::Recv::Kind::Ended);
    stop_sessions(app);  // idle: nothing
    EXPECT_EQ(app.take_events(), std::vector<std::string>{kStopped});

    std::vector<std::string> lines;
    for (auto& l : logs.summary())
        if (l.find("app_lib::transcription") != std::string::npos) lines.push_back(l);
    // 42.71 is logged with one decimal. The microphone dropped nothing and gets no dropped line.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO app_lib::transcription listening started: engine=Deepgram sources=[Them, You]",
                         "INFO app_lib::transcription stt session You ended: audio_sec=42.7 segments=18",
                         "WARN app_lib::transcription capture Them dropped 3 audio chunks",
                         "INFO app_lib::transcription listening stopped",
                     }));
}

TEST_F(Listening, TwoFailingSessionsGiveTwoErrorsAndOneStop) {
    save_key();
    ASSERT_TRUE(start(true));
    const uint64_t gen = sessions[0].generation;
    report_session_end(app, gen, TranscriptSource::Them, SessionError::unauthorized());
    EXPECT_FALSE(is_listening(*transcriber));
    // Listening is over by now, but no newer start has replaced this generation, so the error is
    // still sent, without a second stopped event.
    report_session_end(app, gen, TranscriptSource::You, SessionError::closed("timeout"));
    EXPECT_EQ(app.take_events(),
              (std::vector<std::string>{
                  kLiveBoth,
                  ev(R"(transcript:state {"state":"error","source":"them","message":"Deepgram rejected the API key"})"),
                  kStopped,
                  ev(R"(transcript:state {"state":"error","source":"you","message":"Deepgram closed the stream: timeout"})"),
              }));
}

TEST_F(Listening, ALateReportOfAnEarlierSessionLeavesTheCurrentOneAlone) {
    save_key();
    ASSERT_TRUE(start(false));
    // The generation tells a late report from a current one; after the second start this value is
    // outdated.
    const uint64_t first = sessions[0].generation;
    stop_sessions(app);
    ASSERT_TRUE(start(false));
    app.take_events();

    // Neither a failure nor a live report from the old generation may touch the new run or reach
    // the shell.
    report_session_end(app, first, TranscriptSource::Them, SessionError::connect("Connection refused"));
    report_local_engine_live(app, first);
    EXPECT_TRUE(is_listening(*transcriber));
    EXPECT_TRUE(app.take_events().empty());

    // The current generation's failure does stop it.
    report_session_end(app, sessions[1].generation, TranscriptSource::Them, SessionError::connect("reset"));
    EXPECT_FALSE(is_listening(*transcriber));
    EXPECT_EQ(app.take_events(),
              (std::vector<std::string>{
                  ev(R"(transcript:state {"state":"error","source":"them","message":"Could not reach Deepgram: reset"})"),
                  kStopped}));
}

TEST(TranscriptEvents, PayloadsKeepTheirKeyOrderAndLongTextIsCut) {
    FakeApp app;
    TranscriptSegment seg{"hi", true, false, 1.25, 0.5};
    emit_transcript_event(app, TranscriptSource::You, seg);
    emit_transcript_event(app, TranscriptSource::You, UtteranceEnd{});
    emit_transcript_state(app, ListeningState::live({TranscriptSource::Them}));
    // These strings went through sorted JSON, so they prove names and values but not key order;
    // the payload functions are dumped directly for that.
    EXPECT_EQ(app.take_events(),
              (std::vector<std::string>{
                  ev(R"(transcript:segment {"source":"you","text":"hi","isFinal":true,"speechFinal":false,"startSec":1.25,"durationSec":0.5})"),
                  ev(R"(transcript:utterance-end "you")"),
                  ev(R"(transcript:state {"state":"live","sources":["them"]})"),
              }));
    // The payloads themselves keep their keys in order.
    EXPECT_EQ(segment_payload(TranscriptSource::You, seg).dump(),
              R"({"source":"you","text":"hi","isFinal":true,"speechFinal":false,"startSec":1.25,"durationSec":0.5})");
    EXPECT_EQ(to_json(ListeningState::error(TranscriptSource::You, "m")).dump(),
              R"({"state":"error","source":"you","message":"m"})");

    // UTF-16 units: an emoji is two, and is never split.
    struct Case {
        std::string text;
        size_t expected_bytes;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The limit is 5000 UTF-16 units, while the expected size is in UTF-8 bytes. 4999 letters plus
    // an emoji make 5001 units, so the whole emoji goes: 4999 bytes. After 4998 letters it ends at
    // unit 5000 and stays, and the b goes: 4998 + 4 = 5002. The last text has a two-byte letter
    // after 2500 others: 2500 + 1 + 2499 units, 5001 bytes.
    const Case cases[] = {
        {std::string(5000, 'a'), 5000},
        {std::string(5001, 'a'), 5000},
        {std::string(4999, 'a') + emoji, 4999},
        {std::string(4998, 'a') + emoji + "b", 5002},
        {std::string(2500, 'a') + std::string(3000, 'b').replace(0, 0, "\xC3\xA9"), 5001},
    };
    for (const auto& c : cases) {
        TranscriptSegment s{c.text, false, false, 0, 0};
        EXPECT_EQ(segment_payload(TranscriptSource::Them, s)["text"].get<std::string>().size(), c.expected_bytes);
    }
}
