#pragma once
// Voice-activity detection for the local listening sessions: one decision per
// 512-sample frame (32 ms of mono float audio at 16000 Hz).
//
//   auto detector = app::stt::create_voice_detector();   // Silero, or energy on failure
//   bool speech = detector->is_speech(frame);            // frame.size() == 512
//
// A detector carries state from frame to frame: it belongs to one session and is
// used by one thread at a time. The model plan behind every SileroVad is shared.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/result.h"

namespace app::stt {

class VadPlan;
class VadRun;

inline constexpr size_t kVadFrameSamples = 512;
inline constexpr size_t kVadContextSamples = 64;
inline constexpr size_t kVadStateSize = 2 * 1 * 128;  // [2, 1, 128]

class VoiceDetector {
public:
    virtual ~VoiceDetector() = default;
    // True for speech. Updates the detector's state; never fails.
    virtual bool is_speech(std::span<const float> frame) = 0;
};

// Compares the frame's RMS with an adaptive noise floor.
class EnergyVad final : public VoiceDetector {
public:
    bool is_speech(std::span<const float> frame) override;

    float noise_floor = 0.002f;
};

// One energy decision; updates `vad.noise_floor`. An empty frame counts as silence.
bool energy_vad_is_speech(EnergyVad& vad, std::span<const float> frame);

using SharedPlan = std::shared_ptr<const VadPlan>;

// Runs the Silero model frame by frame with its recurrent state and a hysteresis.
class SileroVad final : public VoiceDetector {
public:
    explicit SileroVad(SharedPlan plan);
    ~SileroVad() override;

    bool is_speech(std::span<const float> frame) override;

    // Frames that failed so far; only the first one is logged.
    uint64_t failed_frames() const { return failed_frames_; }

    std::array<float, kVadStateSize> recurrent_state{};
    std::array<float, kVadContextSamples> context{};
    bool speaking = false;

private:
    friend Result<float> silero_speech_probability(SileroVad& vad, std::span<const float> frame);
    SharedPlan model_;
    std::unique_ptr<VadRun> run_;  // this detector's buffers for the shared plan
    uint64_t failed_frames_ = 0;
};

// The speech probability of one frame. On failure neither the recurrent state
// nor the context changes.
Result<float> silero_speech_probability(SileroVad& vad, std::span<const float> frame);

// The hysteresis: speech starts at 0.5 and goes on down to 0.35.
bool silero_next_speaking(bool speaking, float probability);

// The model's runnable plan, or the text of the error that prevented it.
using ModelLoad = Result<SharedPlan>;

// Reads, fixes and plans the built-in model on the engine library
// (modules/vad_engine.h). Its sample-rate input, when it has one, is fixed at
// 16000, so the plan keeps only the 16 kHz branch.
ModelLoad load_silero_model();
// The same for model bytes given by the caller.
ModelLoad load_silero_model(std::span<const uint8_t> model_bytes);

// A cell that runs its loader at most once; callers that come while it runs wait.
class ModelCell {
public:
    explicit ModelCell(std::function<ModelLoad()> loader) : loader_(std::move(loader)) {}
    const ModelLoad& get();

private:
    std::function<ModelLoad()> loader_;
    std::once_flag once_;
    std::optional<ModelLoad> value_;
};

// The process-wide cell holding the built-in model.
ModelCell& silero_model_cell();

// A SileroVad when the cell holds a plan, else an EnergyVad (logged at error level).
std::unique_ptr<VoiceDetector> create_voice_detector();
std::unique_ptr<VoiceDetector> create_voice_detector(ModelCell& cell);

}  // namespace app::stt
