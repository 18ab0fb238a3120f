// Conversion, the chunk queue and the capture thread over the fake endpoints.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "audio/capture.h"
#include "audio/convert.h"
#include "platform/fake/fake_platform.h"
#include "support/log_capture.h"

using namespace app;
using namespace app::audio;
using namespace std::chrono_literals;
using platform::EndpointFlow;
using platform::SampleKind;
using Kind = ChunkReceiver::Recv::Kind;

namespace {

// Every channel of frame k holds first_frame + k, so averaging the channels gives the frame number
// back and a test can work out the expected sample from its index. interleave_ramp(480, 2, 2)
// gives 480, 480, 481, 481.
std::vector<float> interleave_ramp(size_t first_frame, size_t frames, size_t channels) {
    std::vector<float> v;
    for (size_t k = 0; k < frames; ++k)
        for (size_t c = 0; c < channels; ++c) v.push_back(static_cast<float>(first_frame + k));
    return v;
}

// Each cut is the index where one piece ends and the next begins. Cuts must not decrease or pass
// the end of mono, since cut - from is unsigned and subspan needs a range inside the data. With no
// cuts the whole input goes through in a single call, which gives the reference result.
std::vector<float> resample_in_pieces(uint32_t rate, const std::vector<float>& mono, const std::vector<size_t>& cuts) {
    // One state serves all the pieces; a fresh one per piece would restart the output grid at each
    // cut.
    ResampleState st = make_resample_state(rate);
    std::vector<float> out;
    size_t from = 0;
    for (size_t cut : cuts) {
        auto piece = downmix_resample(st, std::span(mono).subspan(from, cut - from), 1);
        out.insert(out.end(), piece.begin(), piece.end());
        from = cut;
    }
    auto rest = downmix_resample(st, std::span(mono).subspan(from), 1);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    // An unreadable directory gives an empty list, so the caller's search for a name fails as an
    // ordinary expectation.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        // Thread entries are numeric ids; this skips the "." and ".." entries.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        // getline drops the newline that ends comm. If the thread has exited since readdir, the
        // name stays empty.
        std::getline(f, n);
        names.push_back(n);
    }
    closedir(d);
    return names;
}

}  // namespace

TEST(Resample, GridContinuesAcrossBuffersAndEdgeBuffers) {
    // 48 kHz stereo, 480 frames a buffer: every third mono sample, 160 a buffer, on one grid.
    {
        ResampleState st = make_resample_state(48000);
        // The step is the number of input samples per output sample: 48000 / 16000 = 3.
        EXPECT_DOUBLE_EQ(st.step, 3.0);
        for (size_t b = 0; b < 3; ++b) {
            auto out = downmix_resample(st, interleave_ramp(b * 480, 480, 2), 2);
            ASSERT_EQ(out.size(), 160u) << "buffer " << b;
            // 480 is a multiple of 3, so each buffer starts exactly on the grid: buffer 1 yields
            // 480, 483, 486 and so on up to 957.
            for (size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], static_cast<float>(b * 480 + 3 * i));
        }
    }
    // 16 kHz mono is the identity.
    {
        ResampleState st = make_resample_state(16000);
        std::vector<float> in{0.1f, -0.7f, 0.25f, 1.5f};
        // The second round runs on the state left by the first, so the identity must also hold
        // across a buffer boundary. The 1.5 must come through unclamped.
        for (int b = 0; b < 2; ++b) EXPECT_EQ(downmix_resample(st, in, 1), in);
    }
    // 7 samples on a stereo stream: 3 frames; the seventh sample is ignored, not carried.
    {
        ResampleState st = make_resample_state(16000);
        std::vector<float> in{1, 3, 5, 7, 9, 11, 100};
        // The pairs average to (1+3)/2 = 2, (5+7)/2 = 6 and (9+11)/2 = 10.
        EXPECT_EQ(downmix_resample(st, in, 2), (std::vector<float>{2, 6, 10}));
        EXPECT_EQ(st.last, 10.0f);
        // Had the 100 been carried over, it would have paired with the first 20 and given 60.
        EXPECT_EQ(downmix_resample(st, std::vector<float>{20, 20}, 2), (std::vector<float>{20}));
    }
    // A buffer too short for an output sample still advances `last` and `position`.
    {
        ResampleState st = make_resample_state(48000);
        EXPECT_EQ(downmix_resample(st, std::vector<float>{0.5f}, 1), (std::vector<float>{0.5f}));
        // The position is the distance from the last sample read to the next output. Sample 0 was
        // emitted and the next output is due at sample 3, so 3 remain; after one more sample, 2
        // remain.
        EXPECT_DOUBLE_EQ(st.position, 3.0);
        EXPECT_TRUE(downmix_resample(st, std::vector<float>{0.25f}, 1).empty());
        EXPECT_DOUBLE_EQ(st.position, 2.0);
        EXPECT_EQ(st.last, 0.25f);
    }
    // No channels, or no whole frame: nothing, and the state stays.
    {
        ResampleState st = make_resample_state(48000);
        // Values that a fresh state would not reach by itself, so a reset or an advance would
        // show.
        st.position = 1.25;
        st.last = 0.5f;
        EXPECT_TRUE(downmix_resample(st, std::vector<float>{1, 2, 3}, 0).empty());
        EXPECT_TRUE(downmix_resample(st, std::vector<float>{1}, 2).empty());
        EXPECT_DOUBLE_EQ(st.position, 1.25);
        EXPECT_EQ(st.last, 0.5f);
    }
}

TEST(Resample, InterpolatesAndSplitInputEqualsWholeInput) {
    // Linear blend between neighbours: at 24 kHz every other output lands halfway.
    ResampleState st = make_resample_state(24000);
    // The step is 1.5, so outputs fall at positions 0, 1.5 and 3. Position 1.5 lies halfway
    // between 3 and 6, which gives 4.5, and position 3 is the last sample itself.
    EXPECT_EQ(downmix_resample(st, std::vector<float>{0, 3, 6, 9}, 1), (std::vector<float>{0, 4.5f, 9}));

    std::vector<float> mono(44100);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = std::sin(static_cast<float>(i) * 0.05f);
    const auto whole = resample_in_pieces(44100, mono, {});
    // One second of input gives one second at 16 kHz; the tolerance allows for one sample more or
    // less at the end.
    EXPECT_NEAR(static_cast<double>(whole.size()), 16000.0, 1.0);
    // The fixed seed gives the same cuts on every run, so a failing trial can be repeated.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<size_t> cuts;
        for (size_t at = 0;;) {
            // Pieces are 1 to 900 samples long. The added 1 rules out empty pieces and keeps the
            // loop moving.
            at += 1 + rng() % 900;
            // Stopping before the end leaves at least one sample for the final call in
            // resample_in_pieces.
            if (at >= mono.size()) break;
            cuts.push_back(at);
        }
        const auto split = resample_in_pieces(44100, mono, cuts);
        // This must stop the test on a mismatch, because the loop below indexes both vectors by
        // the size of whole.
        ASSERT_EQ(split.size(), whole.size()) << "trial " << trial;
        for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(split[i], whole[i], 1e-5) << "sample " << i;
    }
}

TEST(Callback, ConvertsSampleKindsToFloat) {
    struct Case {
        SampleKind kind;
        std::vector<uint8_t> bytes;  // little-endian
        std::vector<float> expected;
    };
    // The signed bytes 00 80 read as 0x8000, which is -32768 / 32768 = -1. Unsigned samples are
    // centred on 0x8000, so 0x0000 becomes -1 and 0xffff becomes 32767 / 32768.
    const Case cases[] = {
        {SampleKind::I16, {0x00, 0x80, 0x00, 0x00, 0xff, 0x7f}, {-1.0f, 0.0f, 32767.0f / 32768.0f}},
        {SampleKind::U16, {0x00, 0x00, 0x00, 0x80, 0xff, 0xff}, {-1.0f, 0.0f, 32767.0f / 32768.0f}},
        {SampleKind::F32, {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}, {1.0f, -2.0f}},  // not clamped
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_chunk_queue();
        CallbackState st;
        // 16 kHz mono passes through the resampler unchanged, so the received chunk shows the
        // sample conversion alone.
        st.resample = make_resample_state(16000);
        st.channels = 1;
        st.queue = std::move(tx);
        st.dropped = std::make_shared<std::atomic<uint64_t>>(0);
        on_input_block(st, c.kind, {c.bytes.data(), c.bytes.size()});
        auto got = rx.try_recv();
        ASSERT_EQ(got.kind, Kind::Chunk);
        EXPECT_EQ(got.chunk, c.expected) << platform::sample_kind_name(c.kind);
    }
}

TEST(ChunkQueue, FullQueueDropsTheNewestAndAGoneReaderCountsEveryChunk) {
    auto [tx, rx] = make_chunk_queue();
    CallbackState st;
    st.resample = make_resample_state(16000);
    st.channels = 1;
    st.queue = std::move(tx);
    st.dropped = std::make_shared<std::atomic<uint64_t>>(0);
    // The queue holds 512 chunks and nobody reads during this loop, so the last block finds it
    // full. Each block is one float and becomes one chunk.
    for (int i = 0; i < 513; ++i) {
        const float v = static_cast<float>(i);
        on_input_block(st, SampleKind::F32, {&v, sizeof v});
    }
    EXPECT_EQ(st.dropped->load(), 1u);
    for (int i = 0; i < 512; ++i) {
        auto got = rx.try_recv();
        ASSERT_EQ(got.kind, Kind::Chunk);
        ASSERT_EQ(got.chunk, std::vector<float>{static_cast<float>(i)}) << "in order, the 513th gone";
    }
    // Empty rather than Ended, because the sender still lives in st.
    EXPECT_EQ(rx.try_recv().kind, Kind::Empty);

    // With the receiver gone each further block counts as dropped, taking the counter from 1 to 4.
    rx.release();
    for (int i = 0; i < 3; ++i) {
        const float v = 1.0f;
        on_input_block(st, SampleKind::F32, {&v, sizeof v});
    }
    EXPECT_EQ(st.dropped->load(), 4u);

    // The sender's release ends the audio once the queued chunks are taken.
    auto [tx2, rx2] = make_chunk_queue();
    ASSERT_TRUE(tx2.try_send({1.0f}));
    tx2.close();
    // A chunk queued before the close is still delivered; Ended comes only after it.
    EXPECT_EQ(rx2.recv_for(1s).kind, Kind::Chunk);
    EXPECT_EQ(rx2.recv_for(1s).kind, Kind::Ended);
}

TEST(Capture, RunsStreamsNamesItsThreadAndClosesTheQueueOnStop) {
    test_support::LogCapture logs;
    platform::fake::FakeAudioSystem fake;
    auto [tx, rx] = make_chunk_queue();
    auto started = start_audio_capture(CaptureSource::SpeakerLoopback, std::move(tx), fake);
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    auto& handle = std::get<CaptureHandle>(started);
    // The stream must already be running when the start call returns, since nothing waits here.
    EXPECT_TRUE(fake.running(EndpointFlow::Render));

    auto names = thread_names();
    // Linux keeps at most 15 bytes of a thread name, and this one is exactly 15 long.
    EXPECT_NE(std::find(names.begin(), names.end(), "capture-Speaker"), names.end());

    const auto block = interleave_ramp(0, 480, 2);
    ASSERT_TRUE(fake.push(EndpointFlow::Render, block.data(), block.size() * sizeof(float)));
    auto got = rx.recv_for(1s);
    ASSERT_EQ(got.kind, Kind::Chunk);
    // 480 stereo frames at 48 kHz become 480 / 3 = 160 mono samples.
    EXPECT_EQ(got.chunk.size(), 160u);

    stop_audio_capture(std::move(handle));
    EXPECT_FALSE(fake.running(EndpointFlow::Render));
    // Ended shows that stopping also released the sender, so a reader waiting on the queue is let
    // go.
    EXPECT_EQ(rx.recv_for(1s).kind, Kind::Ended);
    const auto text = logs.text();
    EXPECT_NE(text.find("capture SpeakerLoopback: device rate=48000 channels=2 format=F32"), std::string::npos);
}

TEST(Capture, StartFailuresReportTheirTextAndCloseTheQueue) {
    using E = platform::AudioError::Kind;
    using Device = platform::fake::FakeAudioSystem::Device;
    // A device row lists presence, format and then up to three errors, where empty braces mean no
    // error. The position of the error decides which step fails: the first two leave no stream
    // opened, while the third fails the start of a stream that was opened, hence the count of 1.
    struct Case {
        CaptureSource source;
        Device device;
        std::string expected;
        int streams_opened;
    };
    const Case cases[] = {
        {CaptureSource::SpeakerLoopback, {false}, "No speaker device found", 0},
        {CaptureSource::Microphone, {false}, "No microphone device found", 0},
        {CaptureSource::Microphone, {true, {48000, 1, SampleKind::I24}}, "Unsupported audio sample format I24", 0},
        {CaptureSource::SpeakerLoopback, {true, {48000, 2, SampleKind::F32}, platform::AudioError{E::Gone, {}}},
         "Audio device not usable: The requested device is no longer available. For example, it has been unplugged.", 0},
        {CaptureSource::SpeakerLoopback, {true, {48000, 2, SampleKind::F32}, {}, platform::AudioError{E::FormatRefused, {}}},
         "Audio device not usable: The requested stream configuration is not supported by the device.", 0},
        {CaptureSource::SpeakerLoopback, {true, {48000, 2, SampleKind::F32}, {}, platform::AudioError{E::Backend, "Broken pipe"}},
         "Audio device not usable: A backend-specific error has occurred: Broken pipe", 0},
        {CaptureSource::Microphone, {true, {44100, 1, SampleKind::I16}, {}, {}, platform::AudioError{E::StartFailed, {}}},
         "Audio device not usable: the device associated with the stream is no longer available", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        platform::fake::FakeAudioSystem fake;
        const auto flow = c.source == CaptureSource::SpeakerLoopback ? EndpointFlow::Render : EndpointFlow::Capture;
        fake.set_device(flow, c.device);
        auto [tx, rx] = make_chunk_queue();
        auto started = start_audio_capture(c.source, std::move(tx), fake);
        ASSERT_TRUE(std::holds_alternative<CaptureError>(started));
        EXPECT_EQ(std::get<CaptureError>(started).display(), c.expected);
        EXPECT_EQ(fake.opened(flow), c.streams_opened);
        // try_recv does not wait, so the sender must have been released before the start call
        // returned its error.
        EXPECT_EQ(rx.try_recv().kind, Kind::Ended);
    }
}

TEST(Capture, StreamErrorEndsTheAudioAndStopStillJoins) {
    test_support::LogCapture logs;
    platform::fake::FakeAudioSystem fake;
    auto [tx, rx] = make_chunk_queue();
    auto started = start_audio_capture(CaptureSource::Microphone, std::move(tx), fake);
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started));
    ASSERT_TRUE(fake.fail(EndpointFlow::Capture, {platform::AudioError::Kind::Gone, {}}));
    // The sender is let go by the stream error itself, before anyone calls stop.
    EXPECT_EQ(rx.recv_for(1s).kind, Kind::Ended);
    const float v = 0.5f;
    EXPECT_FALSE(fake.push(EndpointFlow::Capture, &v, sizeof v)) << "no buffer after a stream error";
    // Stopping a capture that has already ended by itself must still return.
    std::get<CaptureHandle>(started).stop();
    EXPECT_NE(logs.text().find("capture Microphone stream error: The requested device is no longer available. For "
                               "example, it has been unplugged."),
              std::string::npos);
}
