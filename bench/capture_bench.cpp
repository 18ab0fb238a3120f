// Capture and streaming cost per source, through a real PulseAudio null sink
// (speaker loopback, fed with 60 s of espeak-ng speech) and a null source
// (microphone), into cloud sessions against the local speech peer.
// Prints, per source: the latency from the device callback that completed a
// frame to that frame's arrival at the peer (median, p99), and CPU time per
// second of audio of the audio thread (libpulse and conversion) and of the
// conversion alone.
//
//   tests/with-pulse.sh build/bench/capture_bench [seconds]
#include <QCoreApplication>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/convert.h"
#include "lib/service_urls.h"
#include "peers/speech_peer.h"
#include "stt/session.h"

using namespace app;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Captures the speaker loopback and the microphone at once, each feeding its own Deepgram session
// that sends to a peer in this process, and afterwards joins two records of the same samples. The
// endpoint wrapper notes in a Trace, at each device callback, the time and the running total of
// converted samples. Once both sessions have ended, main pairs peer connections with traces by
// sample total, then looks up for each frame the callback that completed it. This function reads
// the calling thread's CPU clock, so it is called inside the callbacks to measure the audio
// thread.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// What the bench records of one source's device callbacks.
struct Trace {
    // The audio thread writes the fields below under this lock, and main reads them under it at
    // the end.
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, uint64_t>> callbacks;  // time, output samples so far
    double convert_cpu = 0;      // inside the capture's callback
    double shadow_cpu = 0;       // the bench's own work in the callback
    // The negative start marks that no callback has run yet. The span from first to last also
    // takes in what the thread does between callbacks, which is how libpulse's share is counted.
    double first_thread_cpu = -1, last_thread_cpu = 0;  // the audio thread's clock
    uint64_t produced = 0;
    // Carries the resampler's state from block to block, apart from the capture's own state, and
    // must see the same blocks in the same order for the totals to agree.
    audio::ResampleState shadow;
    uint16_t channels = 0;
};

// Wraps the system's endpoints to time every callback.
class TimedAudio final : public platform::AudioSystem {
public:
    TimedAudio(Trace& speaker, Trace& mic) : speaker_(speaker), mic_(mic) {}
    std::unique_ptr<platform::AudioEndpoint> default_endpoint(platform::EndpointFlow flow) override {
        auto inner = platform::system_audio().default_endpoint(flow);
        if (!inner) return nullptr;
        return std::make_unique<Endpoint>(std::move(inner), flow == platform::EndpointFlow::Render ? speaker_ : mic_);
    }

private:
    class Endpoint final : public platform::AudioEndpoint {
    public:
        Endpoint(std::unique_ptr<platform::AudioEndpoint> inner, Trace& t) : inner_(std::move(inner)), t_(t) {}
        std::variant<platform::MixFormat, platform::AudioError> mix_format(platform::EndpointFlow f) override {
            return inner_->mix_format(f);
        }
        std::variant<std::unique_ptr<platform::AudioStream>, platform::AudioError> open_stream(
            const platform::MixFormat& format, platform::StreamCallbacks cb) override {
            // Done before the inner stream is opened, so that the first callback finds a state for
            // the right rate and channel count.
            t_.shadow = audio::make_resample_state(format.rate);
            t_.channels = format.channels;
            auto kind = format.kind;
            // The callback holds the Trace itself and not this endpoint, so it doesn't depend on
            // the endpoint's lifetime. The Trace has to outlive the stream; main declares the
            // traces ahead of the captures for that.
            Trace* t = &t_;
            platform::StreamCallbacks wrapped;
            wrapped.on_error = cb.on_error;
            wrapped.on_data = [t, kind, inner = cb.on_data](const platform::AudioBlock& b) {
                // Taken before the capture sees the block, so conversion and queueing are part of
                // the latency.
                const auto at = Clock::now();
                const double c0 = thread_cpu_seconds();
                inner(b);
                const double c1 = thread_cpu_seconds();
                // The same conversion on a shadow state tells how many samples this buffer made.
                std::vector<float> f(b.bytes / sizeof(float));
                if (kind == platform::SampleKind::F32) std::memcpy(f.data(), b.data, f.size() * sizeof(float));
                else {
                    // The vector was sized for 4-byte floats and is resized for 2-byte samples:
                    // 1920 bytes give 480 entries at first, then 960.
                    f.resize(b.bytes / 2);
                    for (size_t i = 0; i < f.size(); ++i) {
                        int16_t x;
                        // Copies the two bytes because the block is untyped memory, and reading it
                        // through an int16_t pointer could break alignment or aliasing rules.
                        std::memcpy(&x, static_cast<const char*>(b.data) + 2 * i, 2);
                        f[i] = audio::i16_to_f32(x);
                    }
                }
                std::lock_guard lock(t->mutex);
                t->produced += audio::downmix_resample(t->shadow, f, t->channels).size();
                t->callbacks.emplace_back(at, t->produced);
                t->convert_cpu += c1 - c0;
                t->shadow_cpu += thread_cpu_seconds() - c1;  // the bench's own bookkeeping, taken out below
                if (t->first_thread_cpu < 0) t->first_thread_cpu = c0;
                // Read after shadow_cpu is updated, so that the thread's total contains the
                // bench's own work which the report subtracts from it.
                t->last_thread_cpu = thread_cpu_seconds();
            };
            return inner_->open_stream(format, std::move(wrapped));
        }

    private:
        std::unique_ptr<platform::AudioEndpoint> inner_;
        Trace& t_;
    };
    Trace& speaker_;
    Trace& mic_;
};

// Returns the status from std::system, 0 on success; the command's output is dropped.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Picks the nearest rank, with no interpolation. For 100 values p 0.99 gives 98.01 + 0.5, cut to
// index 98, and p 0.5 gives index 50. An empty vector yields 0, so a source without matched frames
// still prints.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const auto dir = std::filesystem::temp_directory_path() / ("capture-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto one = dir / "one.wav", wav = dir / "speech.wav";
    sh("espeak-ng -w '" + one.string() +
       "' 'Thanks everyone for joining. Revenue grew nine percent this quarter, and the new region is ahead of plan. "
       "Let us look at the numbers in detail before we take questions.'");
    // Repeating 20 times makes 21 copies of the sentence, which trim cuts to the wanted length.
    sh("sox '" + one.string() + "' '" + wav.string() + "' repeat 20 trim 0 " + std::to_string(seconds));
    if (sh("pactl load-module module-null-sink sink_name=spk rate=48000 channels=2 format=float32le") != 0 ||
        sh("pactl load-module module-null-source source_name=mic rate=48000 channels=1 format=s16le") != 0) {
        std::fprintf(stderr, "no PulseAudio server (run under tests/with-pulse.sh)\n");
        return 2;
    }
    // TimedAudio asks for the default endpoints, so both defaults must be in place before a
    // capture starts.
    sh("pactl set-default-sink spk");
    sh("pactl set-default-source mic");

    peers::SpeechPeer peer;
    // The peer's address has to be in the environment before init_service_overrides is called, and
    // both steps come before the first session.
    setenv("QUORVINEL_DEEPGRAM_URL", peer.origin().c_str(), 1);
    init_service_overrides();

    Trace traces[2];
    TimedAudio timed(traces[0], traces[1]);
    const audio::CaptureSource sources[2] = {audio::CaptureSource::SpeakerLoopback, audio::CaptureSource::Microphone};
    std::vector<audio::CaptureHandle> captures;
    StopSender stop;
    std::atomic<int> ended{0};
    for (int i = 0; i < 2; ++i) {
        auto [tx, rx] = audio::make_chunk_queue();
        auto started = audio::start_audio_capture(sources[i], std::move(tx), timed);
        if (!std::holds_alternative<audio::CaptureHandle>(started)) {
            std::fprintf(stderr, "capture failed: %s\n", std::get<audio::CaptureError>(started).display().c_str());
            return 1;
        }
        captures.push_back(std::move(std::get<audio::CaptureHandle>(started)));
        stt::SessionInput in;
        in.key = "bench-key-0000000000000000";
        in.source = i == 0 ? TranscriptSource::Them : TranscriptSource::You;
        in.queue = std::move(rx);
        // Both sessions subscribe to the same sender, so a single raise ends them both.
        in.stop = stop.subscribe();
        in.on_event = [](TranscriptSource, const TranscriptEvent&) {};
        stt::run_deepgram_session(std::move(in), [&ended](SessionOutcome) { ++ended; });
    }
    std::this_thread::sleep_for(1s);
    // paplay returns when the clip has been played; the pause after it gives the last samples time
    // to reach the peer before the stop.
    sh("paplay --device=spk '" + wav.string() + "'");
    std::this_thread::sleep_for(1s);
    stop.raise();
    for (auto& c : captures) c.stop();
    while (ended < 2) std::this_thread::sleep_for(50ms);

    // Connections in the order the peer accepted them; tell them apart by their first frames' timing.
    std::map<int, std::vector<peers::PeerFrame>> by_conn;
    for (auto& f : peer.frames())
        if (f.kind == peers::PeerFrame::Kind::Binary) by_conn[f.connection].push_back(f);
    std::map<int, std::vector<peers::PeerFrame>> matched;
    const char* names[2] = {"SpeakerLoopback", "Microphone"};
    for (int i = 0; i < 2; ++i) {
        Trace& t = traces[i];
        std::lock_guard lock(t.mutex);
        // The connection whose frames carry about this trace's sample count.
        int best = -1;
        // Chooses the connection whose total is nearest. If the trace produced 992,000 samples and
        // the connections carried 991,200 and 976,000, the gaps are 800 and 16,000 and the first
        // one wins. Frames hold 2 bytes per sample, hence the halving.
        double gap = 1e18;
        for (auto& [conn, frames] : by_conn) {
            uint64_t total = 0;
            for (auto& f : frames) total += f.binary.size() / 2;
            const double d = std::abs(double(total) - double(t.produced));
            if (d < gap) gap = d, best = conn;
        }
        if (best >= 0) matched[best] = by_conn[best], by_conn.erase(best);  // the other trace takes the other one
        std::vector<double> lat_ms;
        if (best >= 0) {
            auto frames = std::move(matched[best]);
            uint64_t sent = 0;
            size_t cb = 0;
            for (auto& f : frames) {
                // sent is now the position just after this frame's last sample, and the loop below
                // moves to the first callback whose total reaches it. With callbacks at 160, 320,
                // 480 and so on, a 1600-byte frame ends at sample 800 and belongs to the fifth
                // callback. Both totals only grow, so cb never has to go back.
                sent += f.binary.size() / 2;
                while (cb < t.callbacks.size() && t.callbacks[cb].second < sent) ++cb;
                // A frame that ends beyond the last recorded total has no callback to be timed
                // from, so it and those after it are left out of the latencies and the printed
                // frame count.
                if (cb == t.callbacks.size()) break;
                lat_ms.push_back(std::chrono::duration<double, std::milli>(f.at - t.callbacks[cb].first).count());
            }
        }
        // Converted audio has 16,000 samples a second, so 992,000 samples are 62 s.
        const double audio_sec = double(t.produced) / 16000.0;
        std::printf("%s: %.1f s of audio, %zu callbacks, %zu frames\n", names[i], audio_sec, t.callbacks.size(),
                    lat_ms.size());
        std::printf("  callback-to-frame latency: median %.2f ms, p99 %.2f ms\n", pct(lat_ms, 0.5), pct(lat_ms, 0.99));
        // CPU seconds over audio seconds: 0.31 s for 62 s of audio prints as 0.5 %. The lower
        // bound on audio_sec avoids a division by zero when nothing was captured.
        std::printf("  audio thread CPU: %.3f %% of a core; conversion alone: %.3f %%\n",
                    100.0 * (t.last_thread_cpu - t.first_thread_cpu - t.shadow_cpu) / std::max(audio_sec, 1e-9),
                    100.0 * t.convert_cpu / std::max(audio_sec, 1e-9));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
