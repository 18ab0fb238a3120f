// Per-frame time of the Silero model on our engine, single thread, on the frames
// of the test clip with the state carried from frame to frame, as a session runs it.
//
//   build/bench/vad_bench                      (Google Benchmark output with median and p99)
//   QUORVINEL_BENCH_TIMES=dir build/bench/vad_bench   also writes each frame's time (µs) to dir/NAME.txt
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "onnx/engine.h"
#include "onnx/kernels.h"
#include "modules/vad_engine.h"
#include "stt/vad.h"
#include "support/onnx_models.h"

// Feeds a speech clip frame by frame to the voice-activity model under three settings, and
// separately times loading the model. Each setting builds a plan from the model bytes linked into
// the program and one SileroVad that lives through all iterations, so its state carries over. Only
// the inference call is timed, by hand, and the value goes both to Google Benchmark as manual time
// and to a vector for the median and p99 counters. The kernel switch lies outside these objects,
// so it is set before the plan is made and turned back after the run.
extern const unsigned char silero_vad_model_data[];
extern const unsigned long silero_vad_model_size;

using namespace app;

namespace {

const std::vector<float>& clip() {
    static const auto s = test_support::read_wav_samples(QUORVINEL_TEST_DATA "/vad/speech.wav");
    return s;
}

// Gives nullptr when the model can't be read, planned or wrapped; the caller turns that into a
// skipped benchmark. Shapes and the sample rate are set first because make_plan takes over the
// model.
stt::SharedPlan plan(bool fold) {
    auto model = infer::read_model(std::span<const uint8_t>(silero_vad_model_data, silero_vad_model_size));
    if (!model) return nullptr;
    (void)model->fix_input(0, infer::ElementType::Float32, {1, 576});
    (void)model->fix_input(1, infer::ElementType::Float32, {2, 1, 128});
    (void)model->bind_constant("sr", infer::Tensor::scalar_i64(16000));
    auto p = infer::make_plan(std::move(*model), infer::PlanOptions{fold});
    if (!p) return nullptr;
    auto wrapped = stt::vad_plan_of(*p);
    return wrapped ? *wrapped : nullptr;
}

// Sorts the caller's vector in place, so the times written to the file are in ascending order and
// not in frame order. The folder has to exist already, as opening a stream doesn't create it.
void report(benchmark::State& state, std::vector<double>& us, const std::string& name) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    if (const char* dir = std::getenv("QUORVINEL_BENCH_TIMES")) {
        std::ofstream out(std::string(dir) + "/" + name + ".txt");
        for (double v : us) out << v << "\n";
    }
}

// One frame per iteration through SileroVad, which is what a session calls.
void silero_frames(benchmark::State& state, bool fold, bool portable, const char* name) {
    infer::kernels::use_portable(portable);
    auto p = plan(fold);
    if (!p) {
        state.SkipWithError("the model did not load");
        return;
    }
    stt::SileroVad vad(p);
    // The division drops a tail shorter than 512 samples: 16,000 samples make 31 frames and leave
    // 128 unused. The clip needs at least one full frame, or the modulo below would be by zero.
    const size_t frames = clip().size() / 512;
    std::vector<double> us;
    size_t i = 0;
    for (auto _ : state) {
        // After the last frame the clip starts again at frame 0, while vad keeps the state it had.
        std::span<const float> frame(clip().data() + (i % frames) * 512, 512);
        const auto t0 = std::chrono::steady_clock::now();
        auto prob = stt::silero_speech_probability(vad, frame);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(prob);
        const double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
        // Google Benchmark expects seconds here, so 85 µs is passed as 0.000085. Benchmarks
        // registered with UseManualTime need this call in each iteration.
        state.SetIterationTime(d / 1e6);
        us.push_back(d);
        ++i;
    }
    report(state, us, name);
    infer::kernels::use_portable(false);
}

void BM_SileroFolded(benchmark::State& s) { silero_frames(s, true, false, "folded"); }
void BM_SileroFoldedPortable(benchmark::State& s) { silero_frames(s, true, true, "folded_portable"); }
void BM_SileroInterpreted(benchmark::State& s) { silero_frames(s, false, false, "interpreted"); }

void BM_LoadModel(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(stt::load_silero_model());
}

}  // namespace

// Fixed iteration counts also fix the number of samples behind the percentiles: p99 is element
// 19,800 of 20,000 here, but element 495 of 500 for the interpreted run.
BENCHMARK(BM_SileroFolded)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_SileroFoldedPortable)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_SileroInterpreted)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
