#pragma once
// Device samples to 32-bit float, downmix to mono and linear resampling to
// 16000 Hz on a time grid that continues across device buffers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace app::audio {

inline constexpr uint32_t kTargetRate = 16000;

struct ResampleState {
    std::optional<float> last;  // last mono sample of the previous buffer
    double step = 1.0;          // device rate / target rate
    double position = 0.0;      // next output, in input samples from `last`
};

ResampleState make_resample_state(uint32_t device_rate, uint32_t target_rate = kTargetRate);

inline float i16_to_f32(int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float u16_to_f32(uint16_t x) { return static_cast<float>(static_cast<int32_t>(x) - 32768) * (1.0f / 32768.0f); }

// The output samples of one buffer of interleaved samples, possibly none.
std::vector<float> downmix_resample(ResampleState& state, std::span<const float> samples, size_t channels);

}  // namespace app::audio
