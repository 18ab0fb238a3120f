// Capture through a real PulseAudio server with null devices, fed with
// espeak-ng speech. Runs under tests/with-pulse.sh, which starts the server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <thread>

#include "audio/capture.h"
#include "support/log_capture.h"

using namespace app;
using namespace app::audio;
using namespace std::chrono_literals;
using Kind = ChunkReceiver::Recv::Kind;
namespace fs = std::filesystem;

namespace {

// The shell's output is discarded and the callers here ignore the status, so a failed command
// shows up in whatever the test checks next.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Loads a module for the test's lifetime.
class Module {
public:
    // pactl prints the index of the new module on stdout and that line becomes id_. When it prints
    // nothing there, fgets fails, id_ stays -1 and ok() reports the failure.
    explicit Module(const std::string& args) {
        FILE* p = popen(("pactl load-module " + args).c_str(), "r");
        char buf[32] = {};
        if (p && std::fgets(buf, sizeof buf, p)) id_ = std::atoi(buf);
        if (p) pclose(p);
    }
    ~Module() { unload(); }
    // Resetting id_ makes a second call do nothing, so a test can unload early and still let the
    // destructor run.
    void unload() {
        if (id_ >= 0) sh("pactl unload-module " + std::to_string(id_));
        id_ = -1;
    }
    bool ok() const { return id_ >= 0; }

private:
    // -1 stands for nothing loaded; 0 counts as a valid module index.
    int id_ = -1;
};

// The static is initialised once per process, so espeak-ng runs on the first call and later calls
// reuse the file. The pid in the name keeps parallel runs apart. The path comes back whether or
// not the file was written.
fs::path speech_wav() {
    static fs::path wav = [] {
        fs::path p = fs::temp_directory_path() / ("pulse-test-speech-" + std::to_string(::getpid()) + ".wav");
        sh("espeak-ng -w '" + p.string() + "' 'The quarterly numbers look better than we expected.'");
        return p;
    }();
    return wav;
}

// Asks soxi for the length in seconds. No output gives 0, which the speech test rejects through
// its check on the expected sample count.
double wav_seconds(const fs::path& wav) {
    FILE* p = popen(("soxi -D '" + wav.string() + "'").c_str(), "r");
    char buf[64] = {};
    if (p && std::fgets(buf, sizeof buf, p)) {
        pclose(p);
        return std::atof(buf);
    }
    if (p) pclose(p);
    return 0;
}

// The squares are summed in double, and an empty vector gives 0 instead of dividing by zero. For
// {0.5, -0.5} the sum is 0.5, the mean 0.25 and the result 0.5.
double rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return v.empty() ? 0.0 : std::sqrt(s / v.size());
}

struct Collected {
    size_t samples = 0;
    double loudest = 0;  // the highest RMS of any 100 ms
    bool ended = false;
};

// Reads the queue until it ends or `for_how_long` passes.
Collected collect(ChunkReceiver& rx, std::chrono::milliseconds for_how_long) {
    Collected c;
    std::vector<float> window;
    const auto end = std::chrono::steady_clock::now() + for_how_long;
    // The clock is checked between receives that wait up to 50 ms each, so a call can run past its
    // limit by about one such wait.
    while (std::chrono::steady_clock::now() < end) {
        auto got = rx.recv_for(50ms);
        if (got.kind == Kind::Ended) {
            c.ended = true;
            break;
        }
        if (got.kind != Kind::Chunk) continue;
        c.samples += got.chunk.size();
        window.insert(window.end(), got.chunk.begin(), got.chunk.end());
        // 1600 samples are 100 ms at 16 kHz. Chunks are added whole, so a window can be longer:
        // chunks of 700 are measured at 2100. What is left below 1600 at the end counts in samples
        // but not in loudest.
        if (window.size() >= 1600) {
            c.loudest = std::max(c.loudest, rms(window));
            window.clear();
        }
    }
    return c;
}

}  // namespace

// Whatever the sink's own sample format, the stream is delivered in one the
// capture converts (PulseAudio converts the rest), and the log says which.
struct SinkFormat {
    const char* format;     // the null sink's format
    const char* delivered;  // the kind reported and delivered
};
void PrintTo(const SinkFormat& f, std::ostream* os) { *os << f.format; }

class PulseSinkFormat : public ::testing::TestWithParam<SinkFormat> {};

TEST_P(PulseSinkFormat, SpeechPlayedIntoTheDefaultSinkReachesTheLoopbackQueueAt16kHz) {
    ASSERT_FALSE(speech_wav().empty());
    Module sink(std::string("module-null-sink sink_name=spk rate=48000 channels=2 format=") + GetParam().format);
    ASSERT_TRUE(sink.ok());
    sh("pactl set-default-sink spk");
    test_support::LogCapture logs;
    auto [tx, rx] = make_chunk_queue();
    auto started = start_audio_capture(CaptureSource::SpeakerLoopback, std::move(tx));
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started)) << std::get<CaptureError>(started).display();

    Collected quiet = collect(rx, 500ms);
    std::atomic<bool> played{false};
    std::thread play([&] {
        sh("paplay --device=spk '" + speech_wav().string() + "'");
        played = true;
    });
    Collected loud;
    while (!played) {
        Collected part = collect(rx, 100ms);
        loud.samples += part.samples;
        loud.loudest = std::max(loud.loudest, part.loudest);
    }
    play.join();
    std::get<CaptureHandle>(started).stop();
    const Collected rest = collect(rx, 2s);

    EXPECT_LT(quiet.loudest, 0.001) << "a silent sink";
    EXPECT_GT(loud.loudest, 0.02) << "the speech is heard through the monitor";
    EXPECT_LT(loud.loudest, 1.0) << "samples keep the scale of full scale ±1.0";
    // 16000 samples a second of playback, whatever the device's own rate.
    const double expected = wav_seconds(speech_wav()) * 16000.0;
    ASSERT_GT(expected, 16000.0);
    EXPECT_GT(double(loud.samples + rest.samples), 0.9 * expected);
    EXPECT_LT(double(loud.samples + rest.samples), 1.25 * expected + 8000.0);
    EXPECT_TRUE(rest.ended) << "stopping the capture closes its queue";
    EXPECT_NE(logs.text().find(std::string("capture SpeakerLoopback: device rate=48000 channels=2 format=") +
                               GetParam().delivered),
              std::string::npos)
        << logs.text();
}

INSTANTIATE_TEST_SUITE_P(Formats, PulseSinkFormat,
                         ::testing::Values(SinkFormat{"float32le", "F32"}, SinkFormat{"s16le", "I16"},
                                           SinkFormat{"s32le", "F32"}, SinkFormat{"s24le", "F32"}),
                         [](const ::testing::TestParamInfo<SinkFormat>& info) {
                             return std::string(info.param.format);
                         });

TEST(Pulse, TheMicrophoneIsTheDefaultSourceUnlessThatIsAMonitor) {
    // The sink is loaded for its monitor, which the first half makes the default source.
    Module sink("module-null-sink sink_name=spk rate=48000 channels=2 format=float32le");
    ASSERT_TRUE(sink.ok());
    sh("pactl set-default-sink spk");
    {
        // Only the sink's monitor: no microphone.
        sh("pactl set-default-source spk.monitor");
        auto [tx, rx] = make_chunk_queue();
        auto started = start_audio_capture(CaptureSource::Microphone, std::move(tx));
        ASSERT_TRUE(std::holds_alternative<CaptureError>(started));
        EXPECT_EQ(std::get<CaptureError>(started).display(), "No microphone device found");
    }
    // Mono 16-bit input at 16 kHz covers a different device format from the float stereo of the
    // sink.
    Module mic("module-null-source source_name=mic rate=16000 channels=1 format=s16le");
    ASSERT_TRUE(mic.ok());
    sh("pactl set-default-source mic");
    test_support::LogCapture logs;
    auto [tx, rx] = make_chunk_queue();
    auto started = start_audio_capture(CaptureSource::Microphone, std::move(tx));
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started)) << std::get<CaptureError>(started).display();
    Collected c = collect(rx, 1000ms);
    // One second at 16 kHz is 16000 samples; half of that leaves room for a slow start.
    EXPECT_GT(c.samples, 8000u);
    std::get<CaptureHandle>(started).stop();
    EXPECT_NE(logs.text().find("capture Microphone: device rate=16000 channels=1 format=I16"), std::string::npos);
}

// Relies on a server without any sink: this test loads none, and the Module objects of the others
// unload theirs when they go out of scope.
TEST(Pulse, NoSinkMeansNoSpeakerDevice) {
    auto [tx, rx] = make_chunk_queue();
    auto started = start_audio_capture(CaptureSource::SpeakerLoopback, std::move(tx));
    ASSERT_TRUE(std::holds_alternative<CaptureError>(started));
    EXPECT_EQ(std::get<CaptureError>(started).display(), "No speaker device found");
    // The sender was moved into the failed start, and the queue must be closed afterwards, so that
    // a reader sees the end instead of waiting.
    EXPECT_EQ(rx.try_recv().kind, Kind::Ended);
}

TEST(Pulse, UnloadingTheSinkMidStreamEndsTheAudioWithAStreamError) {
    Module sink("module-null-sink sink_name=gone rate=48000 channels=2 format=float32le");
    ASSERT_TRUE(sink.ok());
    sh("pactl set-default-sink gone");
    test_support::LogCapture logs;
    auto [tx, rx] = make_chunk_queue();
    auto started = start_audio_capture(CaptureSource::SpeakerLoopback, std::move(tx));
    ASSERT_TRUE(std::holds_alternative<CaptureHandle>(started)) << std::get<CaptureError>(started).display();
    std::thread play([] { sh("paplay --device=gone '" + speech_wav().string() + "'"); });
    // The null sink's monitor passes the playback on after a while.
    size_t heard = 0;
    // Waits up to 40 slices of 100 ms, about 4 s, and stops at the first slice with samples, so
    // the sink is removed while audio is flowing.
    for (int i = 0; i < 40 && heard == 0; ++i) heard += collect(rx, 100ms).samples;
    EXPECT_GT(heard, 0u);
    sink.unload();
    play.join();
    Collected after = collect(rx, 3000ms);
    EXPECT_TRUE(after.ended) << "the stream follows no other device";
    std::get<CaptureHandle>(started).stop();
    EXPECT_NE(logs.text().find("capture SpeakerLoopback stream error: The requested device is no longer available. "
                               "For example, it has been unplugged."),
              std::string::npos)
        << logs.text();
}

TEST(Pulse, NoServerMeansNoDevice) {
    const char* old = std::getenv("PULSE_SERVER");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    auto [tx, rx] = make_chunk_queue();
    auto started = start_audio_capture(CaptureSource::SpeakerLoopback, std::move(tx));
    // Restored before the assertions, since a failing ASSERT leaves the test at once and would
    // keep later tests pointed at the missing socket.
    setenv("PULSE_SERVER", saved.c_str(), 1);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(started));
    EXPECT_EQ(std::get<CaptureError>(started).display(), "No speaker device found");
}
