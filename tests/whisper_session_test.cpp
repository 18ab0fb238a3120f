#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "stt/whisper_session.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/stand_in.h"

namespace fs = std::filesystem;
using namespace app;
using namespace app::stt;
using namespace app::test_support;
using namespace std::chrono_literals;

namespace {

// Judges frames by the script: 'S' speech, '.' silence, repeated from the start
// of each call; checks it always gets one whole frame.
class ScriptedVad : public VoiceDetector {
public:
    explicit ScriptedVad(std::string script) : script_(std::move(script)) {}
    bool is_speech(std::span<const float> frame) override {
        EXPECT_EQ(frame.size(), 512u);
        // The position is kept between calls and never goes back, so one detector walks its script
        // once. Past the end every frame counts as silence.
        return at_ < script_.size() && script_[at_++] == 'S';
    }

private:
    std::string script_;
    size_t at_ = 0;
};

// Speech where the frame is loud: the detector the session tests use.
class LoudVad : public VoiceDetector {
public:
    // One sample is enough because the session audio is constant within a frame, either 0.9 or
    // 0.0.
    bool is_speech(std::span<const float> frame) override { return std::fabs(frame[0]) > 0.5f; }
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Frame k holds the value k, so an utterance shows which frames it took.
std::vector<float> numbered_frames(size_t count) {
    std::vector<float> out(count * 512);
    // Integer division: samples 0 to 511 hold 0, samples 512 to 1023 hold 1. Whole numbers this
    // small are exact in a float, so the tests may compare them with ==.
    for (size_t i = 0; i < out.size(); ++i) out[i] = float(i / 512);
    return out;
}

// One returned utterance, measured in frames. Comparing `returned_after` as well catches an
// utterance with the right content that comes back too early or too late.
struct Cut {
    size_t first_frame;  // the frame number of its first sample
    size_t frames;
    size_t returned_after;  // frames consumed when it came back
    bool operator==(const Cut&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Cut& c) {
    return os << "{" << c.first_frame << "," << c.frames << ",@" << c.returned_after << "}";
}

// Runs the whole audio through a segmenter and lists the utterances it returns; one still open at
// the end is not listed but stays in the segmenter. Pass `keep` to look at that state afterwards.
// The detector inside `keep` then does the judging, and `script` only sets the length of the
// audio, so both should be built from the same script.
std::vector<Cut> cut_all(const std::string& script, UtteranceSegmenter* keep = nullptr) {
    UtteranceSegmenter local(std::make_unique<ScriptedVad>(script));
    UtteranceSegmenter& seg = keep ? *keep : local;
    const auto audio = numbered_frames(script.size());
    std::vector<Cut> out;
    size_t offset = 0;
    // next_utterance() moves `offset` forward past the frames it used, so each call resumes where
    // the last one stopped. An empty result means the audio is used up.
    while (auto u = next_utterance(audio, offset, seg)) {
        EXPECT_EQ(u->size() % 512, 0u);
        for (size_t f = 1; f < u->size() / 512; ++f) EXPECT_EQ((*u)[f * 512], (*u)[0] + float(f));  // contiguous
        out.push_back({size_t((*u)[0]), u->size() / 512, offset / 512});
    }
    EXPECT_EQ(offset, audio.size());
    return out;
}

TEST(Segmenter, CutsByTheFrameRules) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<Cut> cuts;
    };
    // First case: speech starts at frame 12 and takes the 10 frames before it along, so the cut
    // begins at 2; 10 + 8 + 16 = 34 frames, returned after frame 36. In the 700 frame case the two
    // full cuts use 626, leaving 74 speech and 16 silent frames, 90 in all. In the 400 frame case
    // 10 + 303 fill the first cut, and the other 97 speech frames stay open, so they are not
    // listed.
    const Case cases[] = {
        {"pre-roll, 8 speech, 16 silent", repeat('.', 12) + repeat('S', 8) + repeat('.', 20), {{2, 34, 36}}},
        {"7 speech frames are not enough", repeat('.', 3) + repeat('S', 7) + repeat('.', 16), {}},
        {"15 silent frames keep it open", "S" + repeat('.', 15) + repeat('S', 7) + repeat('.', 16), {{0, 39, 39}}},
        {"pre-roll is short after an utterance",
         repeat('S', 8) + repeat('.', 16) + repeat('.', 3) + repeat('S', 8) + repeat('.', 16),
         {{0, 24, 24}, {24, 27, 51}}},
        {"continuous speech is cut every 313 frames", repeat('S', 700) + repeat('.', 16),
         {{0, 313, 313}, {313, 313, 626}, {626, 90, 716}}},
        {"the pre-roll counts toward the first cut", repeat('.', 10) + repeat('S', 400),
         {{0, 313, 313}}},
        // 303 speech then 10 silent: cut at frame 313; 6 more silent end a
        // speechless piece, which is discarded.
        {"a cut keeps the silent run", repeat('S', 303) + repeat('.', 16) + repeat('.', 5), {{0, 313, 313}}},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_all(c.script), c.cuts) << c.name;
}

TEST(Segmenter, CountsAndFlushAtTheEnd) {
    // Speech, 15 silent, speech: one open utterance with both speech frames.
    UtteranceSegmenter seg(std::make_unique<ScriptedVad>("S" + repeat('.', 15) + "S"));
    EXPECT_TRUE(cut_all("S" + repeat('.', 15) + "S", &seg).empty());
    EXPECT_TRUE(seg.in_utterance);
    EXPECT_EQ(seg.speech_frames, 2u);
    // The last speech frame set the silent run of 15 back to zero.
    EXPECT_EQ(seg.silence_frames, 0u);
    EXPECT_FALSE(flush_utterance(seg));  // 2 speech frames: discarded
    EXPECT_FALSE(seg.in_utterance);
    EXPECT_TRUE(seg.utterance.empty());

    UtteranceSegmenter eight(std::make_unique<ScriptedVad>(repeat('S', 8) + repeat('.', 3)));
    EXPECT_TRUE(cut_all(repeat('S', 8) + repeat('.', 3), &eight).empty());
    // A flush does not wait for 16 silent frames, but the minimum of 8 speech frames still
    // applies. The 3 silent frames are kept: 8 + 3 = 11.
    auto flushed = flush_utterance(eight);
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->size(), 11u * 512);
    EXPECT_EQ(eight.speech_frames, 0u);
}

TEST(Segmenter, ChunkBoundariesDoNotMatter) {
    // 700 then 324 samples: one frame and 188 samples waiting, then a second frame.
    UtteranceSegmenter seg(std::make_unique<ScriptedVad>(""));
    feed_chunk(seg, std::vector<float>(700, 0.0f));
    // 700 - 512 = 188 samples wait for the next chunk, and 188 + 324 = 512 then make exactly one
    // more frame. Both buffers are counted in samples, not frames.
    EXPECT_EQ(seg.pending.size(), 188u);
    EXPECT_EQ(seg.pre_roll.size(), 512u);
    feed_chunk(seg, std::vector<float>(324, 0.0f));
    EXPECT_EQ(seg.pending.size(), 0u);
    EXPECT_EQ(seg.pre_roll.size(), 1024u);

    // The same audio in different chunkings gives the same utterances.
    std::string script;
    // The last round is the longest: at most 10 frames of pre-roll, 209 of speech and 16 of
    // silence make 235, below the forced cut at 313. Each round therefore gives exactly one
    // utterance, six in all.
    for (int i = 0; i < 6; ++i) script += repeat('.', 5 + i) + repeat('S', 9 + 40 * i) + repeat('.', 17);
    const auto audio = numbered_frames(script.size());
    auto run = [&](size_t chunk) {
        // Each run needs a new segmenter and detector, since both carry state from chunk to chunk.
        UtteranceSegmenter s(std::make_unique<ScriptedVad>(script));
        std::vector<whisper::Utterance> out;
        for (size_t at = 0; at < audio.size(); at += chunk) {
            auto got = feed_chunk(s, std::span<const float>(audio).subspan(at, std::min(chunk, audio.size() - at)));
            for (auto& u : got) out.push_back(std::move(u));
            EXPECT_LT(s.pending.size(), 512u);
        }
        return out;
    };
    const auto whole = run(audio.size());
    EXPECT_EQ(whole.size(), 6u);
    // Single samples, just under a frame, exactly one frame, sizes that straddle frames, and one
    // sample more than eight frames.
    for (size_t chunk : {1u, 511u, 512u, 700u, 1600u, 4097u}) EXPECT_EQ(run(chunk), whole) << chunk;
}

// ---- the session with the stand-in server ----------------------------------------------

// 8 loud frames then 16 quiet ones: one utterance of 24 frames.
std::vector<float> spoken(size_t speech_frames = 8, size_t silent_frames = 16) {
    std::vector<float> out(speech_frames * 512, 0.9f);
    out.resize(out.size() + silent_frames * 512, 0.0f);
    return out;
}

// Holds one running server and both ends of the audio queue. start_session() can be used once per
// test, as it moves the receiver away and gives up the server handle.
class WhisperSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        root_ = make_temp_folder("whisper_session");
        records_ = root_ / "records";
        install_stand_in(root_ / "engine", records_);
        set_stand_in_mode("serve");
        whisper::ServerStart start = whisper::start_whisper_server(root_ / "engine");
        ASSERT_TRUE(start.server) << start.error->display();
        server_ = start.server;
        auto [tx, rx] = audio::make_chunk_queue();
        audio_tx_ = std::move(tx);
        audio_rx_ = std::move(rx);
    }
    void TearDown() override {
        // finish() has usually joined already, and joining twice would throw.
        if (session_.joinable()) session_.join();
        server_.reset();
        fs::remove_all(root_);
    }

    void start_session() {
        WhisperSessionInput in;
        in.source = TranscriptSource::Them;
        in.server = server_;
        in.audio = std::move(audio_rx_);
        in.stop = stop_.subscribe();
        in.make_detector = [] { return std::make_unique<LoudVad>(); };
        in.send_event = [this](TranscriptSource, const TranscriptEvent& e) {
            // The callbacks run off the test thread, so the log is locked. Events other than
            // segments are ignored.
            std::lock_guard lock(mu_);
            if (auto* s = std::get_if<TranscriptSegment>(&e)) log_.push_back("segment " + s->text);
        };
        in.report = [this](TranscriptSource, const SessionOutcome& o) {
            std::lock_guard lock(mu_);
            if (auto* s = std::get_if<SessionSummary>(&o)) log_.push_back("end " + std::to_string(s->segments));
            else log_.push_back("error " + std::get<SessionError>(o).text);
        };
        server_.reset();  // the session and its worker hold it now
        // The lambda is mutable because it moves the input out of its own capture.
        session_ = std::thread([in = std::move(in)]() mutable { run_whisper_session(std::move(in)); });
    }
    // Polls every 10 ms for up to about 5 seconds.
    bool wait_for_file(const fs::path& p) {
        for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(p);
    }
    std::vector<std::string> finish() {
        session_.join();
        std::lock_guard lock(mu_);
        return log_;
    }

    fs::path root_, records_;
    whisper::SharedServer server_;
    audio::ChunkSender audio_tx_;
    audio::ChunkReceiver audio_rx_;
    StopSender stop_;
    std::thread session_;
    std::mutex mu_;
    std::vector<std::string> log_;
};

TEST_F(WhisperSessionTest, StopFlushesTheOpenUtteranceBeforeTheEndReport) {
    // Read before start_session(), which clears `server_`.
    const int pid = server_->child().pid();
    set_stand_in_reply(records_, 200, R"({"text":" first"})", 0, 1);
    set_stand_in_reply(records_, 200, R"({"text":" flushed"})", 300, 2);
    set_stand_in_reply(records_, 200, R"({"text":" never"})", 0, 3);
    test_support::LogCapture logs;
    start_session();
    ASSERT_TRUE(audio_tx_.try_send(spoken()));
    ASSERT_TRUE(audio_tx_.try_send(spoken(8, 3)));  // still open
    // Only 3 silent frames lie before these, short of the 16 that end an utterance, so they join
    // the open one: 8 + 3 + 3 = 14 frames, 11 of them speech. The stop then flushes one utterance,
    // not two.
    ASSERT_TRUE(audio_tx_.try_send(spoken(3, 0)));  // too little speech
    ASSERT_TRUE(wait_for_file(records_ / "request-1.body"));
    // The first request only proves that the first chunk was taken. The pause gives the session
    // time to take the other two before the stop.
    std::this_thread::sleep_for(100ms);
    stop_.raise();
    EXPECT_EQ(finish(), (std::vector<std::string>{"segment first", "segment flushed", "end 2"}));
    EXPECT_FALSE(fs::exists(records_ / "request-3.body"));
    EXPECT_EQ(logs.text().find("fell behind"), std::string::npos);
    EXPECT_FALSE(process_alive(pid));  // the last holder let go
}

TEST_F(WhisperSessionTest, AFullQueueDropsAndCountsOnce) {
    set_stand_in_reply(records_, 200, R"({"text":"busy"})", 400, 1);
    set_stand_in_reply(records_, 200, R"({"text":"ok"})");
    test_support::LogCapture logs;
    start_session();
    ASSERT_TRUE(audio_tx_.try_send(spoken()));
    ASSERT_TRUE(wait_for_file(records_ / "request-1.body"));  // the worker is busy with it
    std::vector<float> eleven;
    for (int i = 0; i < 11; ++i) {
        auto one = spoken();
        eleven.insert(eleven.end(), one.begin(), one.end());
    }
    // All eleven arrive in one chunk while the worker still waits for its first reply. Eight fit
    // in the queue and three are dropped; with the one in progress that makes 9 segments.
    ASSERT_TRUE(audio_tx_.try_send(std::move(eleven)));
    audio_tx_.close();  // the end of the audio ends the session too
    EXPECT_EQ(finish().back(), "end 9");
    size_t warnings = 0;
    for (const auto& s : logs.summary()) {
        // Adds 1 for each exact match, so a warning per dropped utterance would fail the count
        // below.
        warnings += s == "WARN app_lib::stt::whisper_session whisper fell behind; dropped 3 utterances";
        EXPECT_EQ(s.find("dropped 0"), std::string::npos);
    }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(WhisperSessionTest, AfterAFailureLaterUtterancesAreDroppedAndTheErrorReported) {
    const std::string url = server_->inference_url();
    set_stand_in_reply(records_, 500, "{}", 0, 1);
    test_support::LogCapture logs;
    start_session();
    ASSERT_TRUE(audio_tx_.try_send(spoken()));
    ASSERT_TRUE(wait_for_file(records_ / "request-1.body"));
    std::this_thread::sleep_for(200ms);  // the worker has ended by now
    auto two = spoken();
    two.insert(two.end(), two.begin(), two.end());
    ASSERT_TRUE(audio_tx_.try_send(std::move(two)));
    std::this_thread::sleep_for(100ms);
    stop_.raise();
    // The error takes the place of the "end" report, so it is the only entry.
    EXPECT_EQ(finish(), (std::vector<std::string>{"error Whisper transcription failed: HTTP status server error (500 "
                                                  "Internal Server Error) for url (" + url + ")"}));
    // Only the two later utterances count as dropped, not the one whose request failed.
    EXPECT_NE(logs.text().find("whisper fell behind; dropped 2 utterances"), std::string::npos);
}

}  // namespace
