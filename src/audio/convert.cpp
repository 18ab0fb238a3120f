/*
 * Averages each interleaved frame to mono, then steps a fractional read position across the result
 * and interpolates between neighbours. Each call leaves the last sample and the leftover position
 * in the state. One state therefore serves one stream, with its buffers passed in order.
 */
#include "audio/convert.h"

#include <cmath>

namespace app::audio {

ResampleState make_resample_state(uint32_t device_rate, uint32_t target_rate) {
    ResampleState s;
    s.step = static_cast<double>(device_rate) / static_cast<double>(target_rate);
    return s;
}

std::vector<float> downmix_resample(ResampleState& state, std::span<const float> samples, size_t channels) {
    std::vector<float> out;
    if (channels == 0) return out;
    const size_t frames = samples.size() / channels;
    if (frames == 0) return out;

    // W: the carried sample, then this buffer's mono samples.
    std::vector<float> w;
    w.reserve(frames + 1);
    if (state.last) w.push_back(*state.last);
    const float c = static_cast<float>(channels);
    for (size_t k = 0; k < frames; ++k) {
        float sum = -0.0f;
        for (size_t ch = 0; ch < channels; ++ch) sum += samples[k * channels + ch];
        w.push_back(sum / c);
    }

    const size_t len = w.size();
    const double upper = static_cast<double>(len - 1);
    double t = state.position;
    if (state.step > 0.0) out.reserve(static_cast<size_t>((upper - t) / state.step) + 2);
    while (t <= upper) {
        const size_t i = static_cast<size_t>(std::floor(t));
        float a = w[i];
        // The final sample has no right neighbour, but t equals its index there, so the fraction
        // would be zero anyway.
        if (i + 1 < len) {
            const float f = static_cast<float>(t - static_cast<double>(i));
            a = a + (w[i + 1] - a) * f;
        }
        out.push_back(a);
        t += state.step;
        if (state.step <= 0.0) break;  // a broken rate must not spin forever
    }
    // Rebases the position on `last`, which is index 0 of the next W. With step 3 and 5 first
    // samples, outputs fall at 0 and 3, t ends at 6, upper is 4, and 2 carries over.
    state.position = t - upper;
    state.last = w[len - 1];
    return out;
}

}  // namespace app::audio
