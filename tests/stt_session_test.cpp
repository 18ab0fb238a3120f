// The cloud streaming session against a real local WebSocket server over TLS,
// trusted through QUORVINEL_EXTRA_CA as the program trusts it.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "lib/service_urls.h"
#include "peers/service_streams.h"
#include "peers/speech_peer.h"
#include "platform/fake/fake_platform.h"
#include "secrets/secrets.h"
#include "stt/deepgram.h"
#include "stt/session.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/process_stats.h"
#include "support/test_cert.h"
#include "transcription/transcription.h"

using namespace app;
using namespace std::chrono_literals;
using peers::PeerFrame;

namespace {

// At namespace scope because QCoreApplication keeps references to the count and the array for its
// whole life.
int argc_ = 1;
char arg0_[] = "stt_session_test";
char* argv_[] = {arg0_, nullptr};

// The peer records the authorization header, so the first test can check that this key arrives
// there unchanged.
const std::string kKey = "dg-test-key-0123456789abcdef";

// One TLS peer for the whole program: the service address is read once.
peers::SpeechPeer& peer() {
    // A static initialiser runs once, on the first call from any test. The peer is never deleted,
    // so it outlives every session in the program.
    static peers::SpeechPeer* p = [] {
        static auto* qapp = new QCoreApplication(argc_, argv_);
        (void)qapp;
        // The process id in the name keeps test programs that run at the same time out of each
        // other's folder.
        auto dir = std::filesystem::temp_directory_path() / ("stt-test-" + std::to_string(::getpid()));
        auto cert = test_support::make_test_cert(dir);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return one.
        EXPECT_FALSE(cert.cert.empty()) << "openssl could not make a certificate";
        auto* made = new peers::SpeechPeer(cert.cert.string(), cert.key.string());
        // The order matters: the peer must exist to have an address, and both variables must be
        // set before the overrides are read and the first session starts.
        setenv("QUORVINEL_DEEPGRAM_URL", made->origin().c_str(), 1);
        setenv("QUORVINEL_EXTRA_CA", cert.cert.string().c_str(), 1);
        init_service_overrides();
        return made;
    }();
    return *p;
}

// Collects events under a lock, since the session may report from another thread than the test's.
// get() hands out a copy, which the test can inspect while more events come in.
struct Events {
    std::mutex mutex;
    std::vector<TranscriptEvent> list;
    void add(const TranscriptEvent& e) {
        std::lock_guard lock(mutex);
        list.push_back(e);
    }
    std::vector<TranscriptEvent> get() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// A session with its queue and stop signal held by the test.
struct Running {
    // Kept by the test so that the queue stays open. Closing it tells the session that the audio
    // has ended.
    audio::ChunkSender tx;
    StopSender stop;
    // Shared with the event callback, which holds its own reference. An event that comes after
    // this struct is gone still has somewhere to go.
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::future<SessionOutcome> outcome;
    int connection = 0;  // the peer's number for it
};

// Starts a session and returns once the peer has seen it connect, or after 5 s. The defaults suit
// most tests; the clock and the tick are there for the keep-alive test.
Running start_session(std::string key = kKey, std::function<std::chrono::steady_clock::time_point()> now = {},
                      std::chrono::milliseconds tick = stt::kKeepAliveTick) {
    Running r;
    auto [tx, rx] = audio::make_chunk_queue();
    r.tx = std::move(tx);
    // Owned by the completion callback as well, so the promise lives until the session answers,
    // even if the test has dropped its Running by then.
    auto promise = std::make_shared<std::promise<SessionOutcome>>();
    r.outcome = promise->get_future();
    stt::SessionInput in;
    in.key = std::move(key);
    in.source = TranscriptSource::You;
    in.queue = std::move(rx);
    in.stop = r.stop.subscribe();
    in.now = std::move(now);
    in.keep_alive_tick = tick;
    // A copy of the pointer is captured and not `r`, which leaves this function when it returns.
    auto events = r.events;
    in.on_event = [events](TranscriptSource s, const TranscriptEvent& e) {
        EXPECT_EQ(s, TranscriptSource::You);
        events->add(e);
    };
    // The peer's log covers the whole program. Its length is taken before the session starts, so
    // the wait below skips the connections of earlier tests and cannot miss a quick new one.
    const size_t before = peer().frames().size();
    stt::run_deepgram_session(std::move(in), [promise](SessionOutcome o) { promise->set_value(std::move(o)); });
    peer().wait_for(
        [&](const auto& frames) {
            for (size_t i = before; i < frames.size(); ++i)
                if (frames[i].kind == PeerFrame::Kind::Connect) return true;
            return false;
        },
        5s);
    // The last match wins, and the log is in order of arrival, so this is the newest connection.
    for (const auto& f : peer().frames())
        if (f.kind == PeerFrame::Kind::Connect) r.connection = f.connection;
    return r;
}

// Picks one connection out of the log that all tests share, in the order the frames arrived.
std::vector<PeerFrame> frames_of(int connection) {
    std::vector<PeerFrame> out;
    for (auto& f : peer().frames())
        if (f.connection == connection) out.push_back(f);
    return out;
}

// The condition gets all frames of this connection since it opened and not just new ones, so
// counts in it are totals. Returns what the peer's wait returns.
bool wait_frames(int connection, const std::function<bool(const std::vector<PeerFrame>&)>& pred,
                 std::chrono::milliseconds timeout = 5s) {
    return peer().wait_for(
        [&](const std::vector<PeerFrame>& all) {
            std::vector<PeerFrame> mine;
            for (auto& f : all)
                if (f.connection == connection) mine.push_back(f);
            return pred(mine);
        },
        timeout);
}

// An empty `text` matches any frame of the kind, which suits binary frames and connection events.
size_t count_kind(const std::vector<PeerFrame>& fs, PeerFrame::Kind k, const std::string& text = {}) {
    size_t n = 0;
    for (auto& f : fs)
        if (f.kind == k && (text.empty() || f.text == text)) ++n;
    return n;
}

// Polls every 10 ms, for conditions that signal nothing when they change. The condition is tested
// before the deadline, so it is asked at least once.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Turns either outcome into one string, so a test can compare an error text directly and an
// unexpected success shows up as "summary".
std::string display_of(const SessionOutcome& o) {
    if (auto* e = std::get_if<SessionError>(&o)) return e->display();
    return "summary";
}

}  // namespace

TEST(CloudSession, StreamsFramesEmitsResultsAndDrainsAfterStop) {
    Running r = start_session();
    ASSERT_GT(r.connection, 0);
    auto first = frames_of(r.connection);
    ASSERT_FALSE(first.empty());
    // For a Connect frame the text is the request path with its query, so this fixes the audio
    // format and the options asked for.
    EXPECT_EQ(first[0].text,
              "/v1/listen?model=nova-3&language=en&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
              "&smart_format=true&punctuate=true&endpointing=300&utterance_end_ms=1000");
    EXPECT_EQ(first[0].authorization, "Token " + kKey);

    // Ten chunks of 160 make one frame of 1600 samples; the first nine send nothing.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(r.tx.try_send(audio::AudioChunk(160, 0.25f)));
    // That nothing is sent cannot be waited for, so a frame sent too early gets 150 ms to show up.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(count_kind(frames_of(r.connection), PeerFrame::Kind::Binary), 0u);
    ASSERT_TRUE(r.tx.try_send(audio::AudioChunk(160, 0.25f)));
    ASSERT_TRUE(wait_frames(r.connection, [](auto& fs) { return count_kind(fs, PeerFrame::Kind::Binary) == 1; }));
    auto bin = frames_of(r.connection);
    for (auto& f : bin)
        if (f.kind == PeerFrame::Kind::Binary) {
            // 1600 samples of two bytes each.
            ASSERT_EQ(f.binary.size(), 3200u);
            EXPECT_EQ(f.binary[0] | (f.binary[1] << 8), 8192);  // 0.25 × 32767 rounded, little-endian
        }

    // Only Results with text and UtteranceEnd become events.
    peer().send_text(app::test_peers::deepgram_results("  hello there ", true, false, 1.5, 2));
    peer().send_text(app::test_peers::deepgram_results("   ", false, false, 3.5, 0.5));
    peer().send_text(app::test_peers::deepgram_metadata());
    peer().send_text("not json");
    peer().send_text(app::test_peers::deepgram_utterance_end(2.1));
    // Waits for at most 50 × 20 ms, one second; the size check below reports a shortfall.
    for (int i = 0; i < 50 && r.events->get().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    auto ev = r.events->get();
    ASSERT_EQ(ev.size(), 2u);
    const auto& seg = std::get<TranscriptSegment>(ev[0]);
    EXPECT_EQ(seg.text, "hello there");
    EXPECT_TRUE(seg.is_final);
    EXPECT_FALSE(seg.speech_final);
    EXPECT_DOUBLE_EQ(seg.start, 1.5);
    EXPECT_DOUBLE_EQ(seg.duration, 2.0);
    EXPECT_TRUE(std::holds_alternative<UtteranceEnd>(ev[1]));

    // 900 pending samples are never sent; CloseStream follows; results in the drain still arrive.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(r.tx.try_send(audio::AudioChunk(100, 0.5f)));
    // Lets the session take the chunks from the queue, so they are pending in the session when the
    // stop comes.
    std::this_thread::sleep_for(100ms);
    const auto stopped_at = std::chrono::steady_clock::now();
    r.stop.raise();
    ASSERT_TRUE(wait_frames(r.connection, [](auto& fs) {
        return count_kind(fs, PeerFrame::Kind::Text, R"({"type":"CloseStream"})") == 1;
    }));
    // CloseStream has been seen, so the session is now draining: it sends no more audio but still
    // reads.
    peer().send_text(app::test_peers::deepgram_results("late words", true, true, 4, 1));
    ASSERT_EQ(r.outcome.wait_for(6s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_GE(took, 2900ms) << "the peer never closes, so the drain runs its 3 s";
    SessionOutcome out = r.outcome.get();
    ASSERT_TRUE(std::holds_alternative<SessionSummary>(out)) << display_of(out);
    // One frame of 1600 samples at 16000 per second is 0.1 s. The 900 samples that were never sent
    // do not count.
    EXPECT_DOUBLE_EQ(std::get<SessionSummary>(out).audio_sec, 0.1);
    EXPECT_EQ(std::get<SessionSummary>(out).segments, 1u) << "drain results are emitted, not counted";
    ev = r.events->get();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(std::get<TranscriptSegment>(ev[2]).text, "late words");
    // Still the one frame from the start: the stop did not push out the pending rest.
    EXPECT_EQ(count_kind(frames_of(r.connection), PeerFrame::Kind::Binary), 1u);
}

TEST(CloudSession, EndOfAudioClosesTheStreamAndTheDrainEndsWithTheConnection) {
    Running r = start_session();
    ASSERT_GT(r.connection, 0);
    // No stop is raised here. The end of the queue alone must lead to the same closing request.
    r.tx.close();
    ASSERT_TRUE(wait_frames(r.connection, [](auto& fs) {
        return count_kind(fs, PeerFrame::Kind::Text, R"({"type":"CloseStream"})") == 1;
    }));
    // Taken before the peer closes. The limit below, 2.5 s, is under the 3 s of a full drain, so
    // waiting the drain out would fail.
    const auto t0 = std::chrono::steady_clock::now();
    peer().close("done");
    ASSERT_EQ(r.outcome.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "a close during the drain ends it early";
    EXPECT_TRUE(std::holds_alternative<SessionSummary>(r.outcome.get()));
}

TEST(CloudSession, RefusedUpgradesAndUnusableKeys) {
    struct Case {
        int status;
        std::string key;
        std::string expected_prefix;
        bool connects;
    };
    // Both 401 and 403 blame the key, while 500 counts as a failure to reach the service. The last
    // two keys hold a newline or a NUL, which a header value cannot carry, and give the same text
    // as a rejected key. The length 26 = 15 + 1 + 10 keeps the part after the NUL.
    const Case cases[] = {
        {401, kKey, "Deepgram rejected the API key", true},
        {403, kKey, "Deepgram rejected the API key", true},
        {500, kKey, "Could not reach Deepgram: ", true},
        {0, "dg-key-with\nnewline-000000000", "Deepgram rejected the API key", false},
        {0, std::string("dg-key-with-nul\0-000000000", 26), "Deepgram rejected the API key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        peer().refuse_with(c.status);
        // Compared at the end of the round: the log must not have grown, whichever way the session
        // failed.
        const size_t before = peer().frames().size();
        auto [tx, rx] = audio::make_chunk_queue();
        StopSender stop;
        std::promise<SessionOutcome> done;
        auto fut = done.get_future();
        stt::SessionInput in;
        in.key = c.key;
        in.queue = std::move(rx);
        in.stop = stop.subscribe();
        in.on_event = [](TranscriptSource, const TranscriptEvent&) {};
        stt::run_deepgram_session(std::move(in), [&done](SessionOutcome o) { done.set_value(std::move(o)); });
        ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
        const std::string text = display_of(fut.get());
        // A prefix test, because the text for status 500 goes on with the client's own error.
        EXPECT_EQ(text.rfind(c.expected_prefix, 0), 0u) << text;
        if (c.status == 500) {
            EXPECT_GT(text.size(), c.expected_prefix.size()) << "the client's error text follows";
        }
        EXPECT_EQ(peer().frames().size(), before) << "a refused upgrade opens no WebSocket";
    }
    // The peer serves all tests of the program, so it must accept upgrades again before the next
    // one.
    peer().refuse_with(0);
}

TEST(CloudSession, TheServiceEndingTheStream) {
    struct Case {
        std::string name;
        std::function<void()> end;
        std::string expected;
    };
    // The reason is passed on as it came, so an empty one leaves the text ending after the colon.
    // A connection that drops without a close frame has no reason and gets a fixed wording.
    const Case cases[] = {
        {"close frame with a reason", [] { peer().close("timeout"); }, "Deepgram closed the stream: timeout"},
        {"close frame without a reason", [] { peer().close(""); }, "Deepgram closed the stream: "},
        {"connection dropped", [] { peer().drop(); }, "Deepgram closed the stream: connection ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Running r = start_session();
        ASSERT_GT(r.connection, 0);
        // The test has neither raised the stop nor closed the queue, so the same close that ends a
        // drain well must count as an error here.
        c.end();
        ASSERT_EQ(r.outcome.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(display_of(r.outcome.get()), c.expected);
        EXPECT_EQ(count_kind(frames_of(r.connection), PeerFrame::Kind::Text, R"({"type":"CloseStream"})"), 0u)
            << "a failed session sends no close request";
    }
}

TEST(CloudSession, KeepAliveAfterFiveSecondsWithoutAudio) {
    // The session's clock moves only when the test says; its timer ticks every 10 ms.
    auto base = std::chrono::steady_clock::now();
    // Atomic because the session may read the clock while the test moves it, and shared so that
    // each copy of `now` sees the same value.
    auto offset = std::make_shared<std::atomic<int64_t>>(0);  // ms
    auto now = [base, offset] { return base + std::chrono::milliseconds(offset->load()); };
    // The tick runs in real time while the idle time is measured on the test's clock. Five seconds
    // thus pass without waiting for them.
    Running r = start_session(kKey, now, 10ms);
    ASSERT_GT(r.connection, 0);
    const std::string ka = R"({"type":"KeepAlive"})";
    auto keep_alives = [&] { return count_kind(frames_of(r.connection), PeerFrame::Kind::Text, ka); };
    // The real pause of 120 ms leaves room for about twelve ticks, so the session has looked at
    // the new time before the test checks.
    auto advance_to = [&](int64_t ms) {
        offset->store(ms);
        std::this_thread::sleep_for(120ms);
    };

    // The client sees the upgrade answer a little after the peer has sent it.
    std::this_thread::sleep_for(300ms);
    // 100 ms short of the limit, to show that the keep-alive does not come early.
    advance_to(4900);
    EXPECT_EQ(keep_alives(), 0u);
    advance_to(5000);
    ASSERT_TRUE(wait_frames(r.connection, [&](auto& fs) { return count_kind(fs, PeerFrame::Kind::Text, ka) == 1; }));
    // The last send was at 5000, so 4900 ms have passed and the next one is due at 10000.
    advance_to(9900);
    EXPECT_EQ(keep_alives(), 1u) << "counted from the last send, not from the start";
    advance_to(10000);
    ASSERT_TRUE(wait_frames(r.connection, [&](auto& fs) { return count_kind(fs, PeerFrame::Kind::Text, ka) == 2; }));

    // Audio counts as a send and pushes the next keep-alive back.
    offset->store(12000);
    // Ten chunks of 160 samples fill one frame, sent while the clock stands at 12000.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(r.tx.try_send(audio::AudioChunk(160, 0.0f)));
    ASSERT_TRUE(wait_frames(r.connection, [](auto& fs) { return count_kind(fs, PeerFrame::Kind::Binary) == 1; }));
    // Without the audio a keep-alive would have been due at 15000. Counted from the frame at 12000
    // it is due at 17000, so 16500 must still show two.
    advance_to(16500);
    EXPECT_EQ(keep_alives(), 2u);
    advance_to(17000);
    ASSERT_TRUE(wait_frames(r.connection, [&](auto& fs) { return count_kind(fs, PeerFrame::Kind::Text, ka) == 3; }));
    r.stop.raise();
    ASSERT_EQ(r.outcome.wait_for(5s), std::future_status::ready);
}

TEST(Pcm16, ClampsRoundsHalvesAwayFromZeroAndZeroesNaN) {
    struct Case {
        float in;
        int16_t out;
    };
    // Both signs are scaled by 32767, so -1 gives -32767 and never -32768. A half goes away from
    // zero: 0.5 × 32767 = 16383.5 becomes 16384, and the negative one -16384. Values outside the
    // range, infinities included, are clamped.
    const Case cases[] = {
        {1.0f, 32767},     {-1.0f, -32767},   {0.5f, 16384},  {-0.5f, -16384}, {2.5f, 32767},
        {-7.0f, -32767},   {0.0f, 0},         {-0.0f, 0},     {1.0f / 32767.0f, 1},
        {std::numeric_limits<float>::quiet_NaN(), 0},         {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& c : cases) EXPECT_EQ(stt::sample_to_i16(c.in), c.out) << c.in;

    const float samples[] = {0.5f, -1.0f};
    // Low byte first: 16384 is 0x4000 and gives 00 40; -32767 is 0x8001 in two's complement and
    // gives 01 80.
    EXPECT_EQ(stt::to_pcm16(samples), (std::vector<uint8_t>{0x00, 0x40, 0x01, 0x80}));
}

TEST(DeepgramMessages, OnlyResultsWithTextAndUtteranceEndsCount) {
    struct Case {
        const char* text;
        const char* expected;  // "seg:TEXT|final|speech|start|dur", "end", or "none"
    };
    // Missing fields and fields of the wrong type read as false or 0, and the message still
    // counts, as with "is_final":"yes". The text is the exception: without a usable transcript
    // there is no event. A lone half of a surrogate pair becomes the replacement character, while
    // a proper pair becomes one character.
    const Case cases[] = {
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":"Hi."}]},"is_final":true,"speech_final":true,"start":3,"duration":0.5})",
         "seg:Hi.|1|1|3|0.5"},
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":"\u3000words\n"}]}})", "seg:words|0|0|0|0"},
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":"x"}]},"is_final":"yes","start":"1"})",
         "seg:x|0|0|0|0"},
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":" \t "}]}})", "none"},
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":5}]}})", "none"},
        {R"({"type":"Results","channel":{"alternatives":[]}})", "none"},
        {R"({"type":"Results","channel":[1]})", "none"},
        {R"({"type":"Results"})", "none"},
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":"caf\ud800 ok \udc00"}]},"is_final":true})",
         "seg:caf\xEF\xBF\xBD ok \xEF\xBF\xBD|1|0|0|0"},
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":"pair \ud83d\ude00, lone \ude00\ud83d"}]}})",
         "seg:pair \xF0\x9F\x98\x80, lone \xEF\xBF\xBD\xEF\xBF\xBD|0|0|0|0"},
        {R"({"type":"UtteranceEnd"})", "end"},
        {R"({"type":"Metadata"})", "none"},
        {R"({"type":7})", "none"},
        {R"(["Results"])", "none"},
        {"{", "none"},
    };
    for (const auto& c : cases) {
        // An empty result stands for a message to ignore; otherwise it holds one of the two event
        // types.
        auto m = stt::parse_deepgram_message(c.text);
        std::string got = "none";
        if (m && std::holds_alternative<UtteranceEnd>(*m)) got = "end";
        if (m && std::holds_alternative<TranscriptSegment>(*m)) {
            const auto& s = std::get<TranscriptSegment>(*m);
            char buf[64];
            // %g drops trailing zeros, so 3.0 prints as 3 and the expected strings stay short.
            std::snprintf(buf, sizeof buf, "|%d|%d|%g|%g", s.is_final, s.speech_final, s.start, s.duration);
            got = "seg:" + s.text + buf;
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(CloudSession, MessagesPastTheLimitEndTheSessionWithoutBeingHeld) {
    struct Case {
        const char* name;
        // The size of the whole message and of each piece it is sent in. Equal values mean one
        // single piece.
        uint64_t total, fragment;
    };
    // The limit must hold for one huge frame as well as for the sum of fragments that are each
    // small. The last case passes it by a factor of two after some two thousand pieces.
    const Case cases[] = {
        {"one message of 200 MiB", 200ull << 20, 200ull << 20},
        {"600 MiB in fragments of 1 MiB", 600ull << 20, 1ull << 20},
        {"2 MiB in fragments of 1000 bytes", 2ull << 20, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Running r = start_session();
        ASSERT_GT(r.connection, 0);
        // Resets the high-water mark, so the memory used by an earlier case or test is not counted
        // against this one.
        ASSERT_TRUE(test_support::reset_peak_rss());
        peer().send_large_text(c.total, c.fragment);
        ASSERT_EQ(r.outcome.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(display_of(r.outcome.get()),
                  "Could not reach Deepgram: the service sent a message larger than 1 MiB");
        EXPECT_TRUE(r.events->get().empty());
        // The session has to hang up as well as report the error, and the peer sees that.
        EXPECT_TRUE(wait_frames(r.connection, [](auto& fs) { return count_kind(fs, PeerFrame::Kind::Closed) == 1; }));
        const uint64_t peak = test_support::peak_rss_bytes();
        // The bound is for the whole process, test peer included. Collecting the 600 MiB message
        // before refusing it would go far past it.
        EXPECT_LT(peak, 256ull << 20) << (peak >> 20) << " MiB";
    }
    // Up to the limit a message is read as any other.
    Running r = start_session();
    ASSERT_GT(r.connection, 0);
    // Exactly the limit, in pieces of 256 KiB, so a comparison that is off by one would refuse it.
    peer().send_large_text(stt::kMaxIncomingMessageBytes, 256 << 10);
    ASSERT_TRUE(wait_until([&] { return r.events->get().size() == 1; }, 10s));
    const auto* seg = std::get_if<TranscriptSegment>(&r.events->get()[0]);
    ASSERT_NE(seg, nullptr);
    EXPECT_GT(seg->text.size(), (1u << 20) - 100);
    r.stop.raise();
    ASSERT_TRUE(wait_frames(r.connection, [](auto& fs) {
        return count_kind(fs, PeerFrame::Kind::Text, R"({"type":"CloseStream"})") == 1;
    }));
    // Ends the drain early, as in the end-of-audio test, so the test need not wait out its 3 s.
    peer().close("done");
    ASSERT_EQ(r.outcome.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<SessionSummary>(r.outcome.get()));
}

TEST(CloudSession, AnUpgradeNeverAnsweredTimesOut) {
    // The peer takes the connection but leaves the upgrade request without an answer, so nothing
    // except the session's own limit can end the wait.
    peer().hold_upgrades(true);
    auto [tx, rx] = audio::make_chunk_queue();
    StopSender stop;
    std::promise<SessionOutcome> done;
    auto fut = done.get_future();
    stt::SessionInput in;
    in.key = kKey;
    in.queue = std::move(rx);
    in.stop = stop.subscribe();
    // Shortened so that the test is quick; the 5 s wait below leaves ample room for it.
    in.connect_limit = 300ms;
    in.on_event = [](TranscriptSource, const TranscriptEvent&) {};
    const size_t before = peer().frames().size();
    stt::run_deepgram_session(std::move(in), [&done](SessionOutcome o) { done.set_value(std::move(o)); });
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    // The peer is shared, so it has to answer upgrades again for later tests.
    peer().hold_upgrades(false);
    EXPECT_EQ(display_of(fut.get()), "Could not reach Deepgram: the connection timed out");
    EXPECT_TRUE(peer().wait_for(
        [&](const auto& fs) {
            // `before` is the index of the first new entry, and the size is checked first so that
            // both entries exist when they are read. A session that gave up but left its
            // connection open would never produce the second.
            return fs.size() >= before + 2 && fs[before].kind == PeerFrame::Kind::Held &&
                   fs[before + 1].kind == PeerFrame::Kind::Closed;
        },
        5s))
        << "the peer sees the connection held, then closed";
}

// Through the listening control, as stop_listening does it.
TEST(CloudSession, StoppingWhileConnectingEndsTheConnectionAtOnce) {
    test_support::LogCapture logs;
    test_support::EventRecorder app;
    auto transcriber = std::make_shared<Transcriber>();
    // stop_sessions() below is handed nothing but `app`, so the transcriber has to be registered
    // there.
    app.registry.manage(transcriber);
    platform::fake::FakeAudioSystem audio;
    platform::fake::FakeCredentialStore keys;
    // A false result means that the key was saved. It goes into the fake store, which the
    // listening control is given through `env`.
    ASSERT_FALSE(save_api_key(KeyProvider::Deepgram, kKey, keys));
    ListeningEnv env;
    env.audio = &audio;
    env.keys = &keys;
    const auto dir = std::filesystem::temp_directory_path() / ("stt-cycles-" + std::to_string(::getpid()));
    peer().hold_upgrades(true);

    // Counts over the whole program, earlier tests included, so the cycle compares it with a value
    // taken just before.
    auto held = [] { return count_kind(peer().frames(), PeerFrame::Kind::Held); };
    // Matches the full log line, so a session that ended with an error, or with any audio or
    // segments counted, is not included.
    auto ended = [&] {
        size_t n = 0;
        for (const auto& l : logs.summary())
            if (l == "INFO app_lib::transcription stt session Them ended: audio_sec=0.0 segments=0") ++n;
        return n;
    };
    // One start and stop, its connection held by the peer until the stop.
    auto cycle = [&] {
        const size_t was = held();
        ASSERT_TRUE(start_listening(app, *transcriber, dir, false, Engine::Deepgram, env));
        // Waits until the peer holds the new connection, so the stop falls in the middle of
        // connecting and not before it.
        ASSERT_TRUE(wait_until([&] { return held() == was + 1; }, 5s));
        stop_sessions(app);
        // Must be true as soon as the stop returns. The session's own end may come later, which is
        // why its log lines are waited for.
        EXPECT_FALSE(is_listening(*transcriber));
    };
    // The first one also makes what stays for the process (TLS set-up, threads).
    cycle();
    ASSERT_TRUE(wait_until([&] { return ended() == 1; }, 5s));
    ASSERT_TRUE(wait_until([&] { return count_kind(peer().frames(), PeerFrame::Kind::Closed) > 0; }, 5s));
    // Gives what the first cycle is still closing time to go, so the count taken next is a steady
    // one.
    std::this_thread::sleep_for(200ms);
    // Taken after one full cycle, so descriptors that stay open for the process are part of the
    // baseline and do not look like leaks.
    const size_t fds = test_support::open_fd_count();

    for (int i = 0; i < 30; ++i) cycle();
    // The first cycle and the 30 of the loop make 31 ends.
    EXPECT_TRUE(wait_until([&] { return ended() == 31; }, 10s)) << ended() << " ended lines";
    // Every connection the peer held, it also saw closed.
    EXPECT_TRUE(wait_until(
        [] {
            // Goes through the log in order, adding a connection when it is held and taking it out
            // when it is closed. What remains at the end is still open.
            std::set<int> open;
            for (const auto& f : peer().frames()) {
                if (f.kind == PeerFrame::Kind::Held) open.insert(f.connection);
                if (f.kind == PeerFrame::Kind::Closed) open.erase(f.connection);
            }
            return open.empty();
        },
        5s));
    // Polled because descriptors may close a little after the stop. Fewer than before is fine, but
    // one leaked per cycle would leave about 30 too many.
    EXPECT_TRUE(wait_until([&] { return test_support::open_fd_count() <= fds; }, 5s))
        << test_support::open_fd_count() << " file descriptors, " << fds << " before";
    // Back to answering upgrades, since the peer outlives this test.
    peer().hold_upgrades(false);
    std::filesystem::remove_all(dir);
}
