// The voice-activity model on the ONNX engine: everything that needs protobuf
// and onnx_proto. Built into its own library, opened on first use.
#include "modules/vad_engine.h"

#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "onnx/engine.h"
#include "stt/vad.h"

namespace app::stt {

namespace {

// An int64, because bind_constant refuses a tensor whose type differs from the one the model
// declares for that input.
constexpr int64_t kSampleRate = 16000;

std::optional<size_t> index_of(const std::vector<infer::IoInfo>& list, std::string_view name) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) return i;
    return std::nullopt;
}

// Positions in the plan's own input and output lists. wrap overwrites all four defaults or fails,
// so a finished plan does not depend on them.
struct Indices {
    size_t input = 0, state = 1, output = 0, state_out = 1;
};

class EngineRun final : public VadRun {
public:
    EngineRun(std::shared_ptr<const infer::Plan> plan, Indices at) : run_(std::move(plan)), at_(at) {}
    std::span<float> input() override { return run_.input(at_.input); }
    std::span<float> state() override { return run_.input(at_.state); }
    // An exception thrown during the run, such as bad_alloc, becomes an error status here instead
    // of leaving through the interface.
    Status execute() override {
        try {
            return run_.execute();
        } catch (const std::exception& e) {
            return err(e.what());
        }
    }
    Result<std::span<const float>> output() const override { return run_.output_f32(at_.output); }
    Result<std::span<const float>> next_state() const override { return run_.output_f32(at_.state_out); }

private:
    // Shares ownership of the plan, so a run stays usable after the EnginePlan that started it is
    // gone.
    infer::Run run_;
    Indices at_;
};

class EnginePlan final : public VadPlan {
public:
    EnginePlan(std::shared_ptr<const infer::Plan> plan, Indices at) : plan_(std::move(plan)), at_(at) {}
    std::unique_ptr<VadRun> start_run() const override { return std::make_unique<EngineRun>(plan_, at_); }

private:
    std::shared_ptr<const infer::Plan> plan_;
    Indices at_;
};

// Both plan_model and vad_plan_of end here. Names are resolved once, so a run only indexes, and a
// plan lacking one of the four values is refused.
Result<std::shared_ptr<const VadPlan>> wrap(std::shared_ptr<const infer::Plan> plan) {
    if (!plan) return err("no model plan");
    Indices at;
    for (auto [name, slot] : {std::pair{"input", &at.input}, std::pair{"state", &at.state}}) {
        auto i = index_of(plan->inputs(), name);
        if (!i) return err(fmt::format("the model has no input {}", name));
        *slot = *i;
    }
    for (auto [name, slot] : {std::pair{"output", &at.output}, std::pair{"stateN", &at.state_out}}) {
        auto i = index_of(plan->outputs(), name);
        if (!i) return err(fmt::format("the model has no output {}", name));
        *slot = *i;
    }
    return std::shared_ptr<const VadPlan>(std::make_shared<EnginePlan>(std::move(plan), at));
}

Result<std::shared_ptr<const VadPlan>> plan_model(std::span<const uint8_t> model_bytes) {
    auto model = infer::read_model(model_bytes);
    if (!model) return err(model.error());
    // make_plan refuses inputs with open dimensions. Input 0 becomes one row of context plus
    // frame, input 1 a state of 2 * 1 * 128 = 256 floats.
    if (auto st = model->fix_input(0, infer::ElementType::Float32, {1, int64_t(kVadContextSamples + kVadFrameSamples)}); !st)
        return err(st.error());
    if (auto st = model->fix_input(1, infer::ElementType::Float32, {2, 1, 128}); !st) return err(st.error());
    // Once bound, the rate is a constant and no longer an input of the plan. An If that depends on
    // it can then be settled while folding, which refuses a condition known only at run time.
    if (index_of(model->inputs(), "sr")) {
        if (auto st = model->bind_constant("sr", infer::Tensor::scalar_i64(kSampleRate)); !st) return err(st.error());
    }
    auto plan = infer::make_plan(std::move(*model));
    if (!plan) return err(plan.error());
    return wrap(std::move(*plan));
}

class OnnxVadEngine final : public VadEngine {
public:
    Result<std::shared_ptr<const VadPlan>> plan(std::span<const uint8_t> model_bytes) const override {
        try {
            return plan_model(model_bytes);
        } catch (const std::exception& e) {
            // Out of memory while planning: the session falls back like any other failure.
            return err(e.what());
        }
    }
};

}  // namespace

Result<std::shared_ptr<const VadPlan>> vad_plan_of(std::shared_ptr<const infer::Plan> plan) {
    return wrap(std::move(plan));
}

}  // namespace app::stt

extern "C" const app::stt::VadEngine* quorvinel_vad_engine_entry() {
    // Built on the first call, which the language makes thread-safe, and reused by later calls.
    // The caller gets a pointer it does not own.
    static const app::stt::OnnxVadEngine engine;
    return &engine;
}
