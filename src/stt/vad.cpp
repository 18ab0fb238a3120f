#include "stt/vad.h"

#include <cmath>

#include "lib/log.h"

namespace app::stt {

namespace {
constexpr std::string_view kTarget = "app_lib::stt::vad";
}

bool energy_vad_is_speech(EnergyVad& vad, std::span<const float> frame) {
    float sum = 0.0f;
    for (float s : frame) sum += s * s;
    // An empty frame would divide by zero; it holds no energy.
    const float rms = frame.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(frame.size()));
    const float threshold = std::max(3.0f * vad.noise_floor, 0.006f);
    const bool speech = rms >= threshold;
    const float rate = rms < vad.noise_floor ? 0.5f : 0.01f;
    vad.noise_floor += (rms - vad.noise_floor) * rate;
    return speech;
}

bool EnergyVad::is_speech(std::span<const float> frame) { return energy_vad_is_speech(*this, frame); }

bool silero_next_speaking(bool speaking, float probability) {
    const float threshold = speaking ? 0.35f : 0.5f;
    return probability >= threshold;
}

SileroVad::SileroVad(SharedPlan plan) : model_(std::move(plan)) {}

SileroVad::~SileroVad() {
    if (failed_frames_ > 1)
        log::warn(kTarget, "silero vad failed on {} frames in this session", failed_frames_);
}

Result<float> silero_speech_probability(SileroVad& vad, std::span<const float> frame) {
    if (frame.size() != kVadFrameSamples)
        return err(fmt::format("expected {} samples, got {}", kVadFrameSamples, frame.size()));
    return err("onnx engine not available");
}

bool SileroVad::is_speech(std::span<const float> frame) {
    float probability = 0.0f;
    auto p = silero_speech_probability(*this, frame);
    if (p) {
        probability = *p;
    } else {
        // One line per session: a frame fails 31 times a second and would
        // push everything else out of the size-capped log.
        if (failed_frames_ == 0) log::warn(kTarget, "silero vad failed on a frame: {}", p.error());
        ++failed_frames_;
    }
    speaking = silero_next_speaking(speaking, probability);
    return speaking;
}

const ModelLoad& ModelCell::get() {
    std::call_once(once_, [this] { value_.emplace(loader_()); });
    return *value_;
}

ModelLoad load_silero_model(std::span<const uint8_t> model_bytes) {
    return err("onnx engine not available");
}

ModelLoad load_silero_model() { return load_silero_model({}); }

ModelCell& silero_model_cell() {
    static ModelCell* cell = new ModelCell([] { return load_silero_model(); });
    return *cell;
}

std::unique_ptr<VoiceDetector> create_voice_detector(ModelCell& cell) {
    const ModelLoad& load = cell.get();
    if (load) return std::make_unique<SileroVad>(*load);
    log::error(kTarget, "silero vad unavailable, using energy vad: {}", load.error());
    return std::make_unique<EnergyVad>();
}

std::unique_ptr<VoiceDetector> create_voice_detector() { return create_voice_detector(silero_model_cell()); }

}  // namespace app::stt
