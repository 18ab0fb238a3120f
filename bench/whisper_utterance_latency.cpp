// Time from the end of an utterance (the chunk holding its 16th quiet frame)
// to its segment, through the session, the worker and the stand-in server
// answering at once:   build/bench/whisper_utterance_latency
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "stt/whisper_session.h"
#include "support/stand_in.h"

using Clock = std::chrono::steady_clock;
using namespace app;

// Runs one session on its own thread and measures thirty utterances one after another: each run
// sends speech, then times how long the quiet tail takes to raise the segment count.
int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    auto root = test_support::make_temp_folder("whisper_latency");
    test_support::install_stand_in(root / "engine", root / "records");
    test_support::set_stand_in_mode("serve");
    auto start = whisper::start_whisper_server(root / "engine");
    if (!start.server) return 1;
    auto [tx, rx] = audio::make_chunk_queue();
    StopSender stop;
    std::mutex mu;
    std::condition_variable cv;
    int segments = 0;
    stt::WhisperSessionInput in;
    in.server = start.server;
    in.audio = std::move(rx);
    in.stop = stop.subscribe();
    in.make_detector = [] { return std::make_unique<stt::EnergyVad>(); };
    // Called from outside the main thread, so mu guards the count that main waits on. It captures
    // main's locals by reference, which is why the session is joined before main returns.
    in.send_event = [&](TranscriptSource, const TranscriptEvent&) {
        std::lock_guard lock(mu);
        ++segments;
        cv.notify_all();
    };
    in.report = [](TranscriptSource, const SessionOutcome&) {};
    start.server.reset();
    std::thread session([in = std::move(in)]() mutable { stt::run_whisper_session(std::move(in)); });

    // A tone over quiet: speech frames, then the quiet run that ends the utterance.
    std::vector<float> quiet(512 * 20, 0.0f);
    std::vector<float> speech(512 * 30);
    for (size_t i = 0; i < speech.size(); ++i) speech[i] = 0.4f * float(std::sin(double(i) * 0.06));
    std::vector<double> ms;
    tx.try_send(quiet);
    for (int i = 0; i < 30; ++i) {
        tx.try_send(speech);
        std::vector<float> ending(512 * 16, 0.0f);
        // The count is read before the tail is sent, so a segment that comes back at once still
        // satisfies the wait. The lock is dropped in between to let send_event count.
        std::unique_lock lock(mu);
        const int before = segments;
        lock.unlock();
        auto t0 = Clock::now();
        tx.try_send(std::move(ending));
        lock.lock();
        // A run that gets no segment within 5 s is still recorded, as about 5000 ms, and shows in
        // the maximum.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return segments > before; });
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    stop.raise();
    session.join();
    std::sort(ms.begin(), ms.end());
    // With 30 runs the sorted indexes are 15 for the median and 27 for p90, the 16th and 28th
    // smallest times.
    std::printf("end of utterance to segment: median %.1f ms, p90 %.1f ms, max %.1f ms (%zu runs)\n", ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms.back(), ms.size());
    std::filesystem::remove_all(root);
    return 0;
}
