#pragma once
// The voice-activity model on the ONNX engine (protobuf and all), in a
// library of its own that the program opens when a local session first
// needs the model.
//
//   auto engine = app::stt::vad_engine();             // opened once
//   auto plan = (*engine)->plan(model_bytes);         // shared, read-only
//   auto run = (*plan)->start_run();                  // per detector
//   copy into run->input() and run->state(); run->execute(); read run->output()
#include <cstdint>
#include <memory>
#include <span>

#include "lib/result.h"

namespace app::infer {
class Plan;
}

namespace app::stt {

// One detector's buffers for the shared plan.
class VadRun {
public:
    virtual ~VadRun() = default;
    // "input": the context followed by the frame.
    virtual std::span<float> input() = 0;
    // "state": the recurrent state.
    virtual std::span<float> state() = 0;
    virtual Status execute() = 0;
    // "output" and "stateN" of the last run.
    virtual Result<std::span<const float>> output() const = 0;
    virtual Result<std::span<const float>> next_state() const = 0;
};

class VadPlan {
public:
    virtual ~VadPlan() = default;
    virtual std::unique_ptr<VadRun> start_run() const = 0;
};

class VadEngine {
public:
    virtual ~VadEngine() = default;
    // Reads and plans Silero model bytes for one 16 kHz stream of
    // kVadContextSamples + kVadFrameSamples samples a run.
    virtual Result<std::shared_ptr<const VadPlan>> plan(std::span<const uint8_t> model_bytes) const = 0;
};

// The engine, loaded on first call (thread-safe); the error names the library.
Result<const VadEngine*> vad_engine();

// A plan made on the engine directly (benchmarks that link it): it must have
// the inputs "input", "state" and the outputs "output", "stateN".
Result<std::shared_ptr<const VadPlan>> vad_plan_of(std::shared_ptr<const infer::Plan> plan);

}  // namespace app::stt

extern "C" const app::stt::VadEngine* quorvinel_vad_engine_entry();
