#pragma once
// Whisper models in whisper.cpp's file format, written here: no trained model
// is reachable from the test machines. The weights are a fixed pattern, so the
// words are meaningless; the shape decides the work per utterance.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace app::test_support {

struct WhisperModelShape {
    int32_t state = 8;       // n_audio_state = n_text_state
    int32_t heads = 1;       // per attention, both sides
    int32_t layers = 1;      // per side
    int32_t text_ctx = 16;
    // When set, the decoder's every output is this word (token 3): its final
    // norm gives a constant vector and only that token's row lines up with it.
    std::string word;
    // When set instead, the decoder ends every utterance at once (end of
    // text): the work is the encoder's and one decoding step.
    bool silent = false;
};
// The shape of the English base model the program downloads.
inline const WhisperModelShape kBaseEnShape{512, 8, 6, 448, {}, false};

class GgmlModelWriter {
public:
    void i32(int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
    void f32(float v) { out.append(reinterpret_cast<const char*>(&v), 4); }
    void f16(float v) {
        const _Float16 h = static_cast<_Float16>(v);
        out.append(reinterpret_cast<const char*>(&h), 2);
    }
    // One tensor with dimensions ne (innermost first). Weight matrices are
    // 16-bit (the model's type), the rest 32-bit, as whisper.cpp expects.
    // `value(i)` overrides the pattern for element i (innermost first).
    template <class F>
    void tensor(const std::string& name, std::vector<int32_t> ne, float scale, F value) {
        const bool half = ne.size() >= 2 && name.find("positional_embedding") == std::string::npos &&
                          name.find(".bias") == std::string::npos;
        i32(int32_t(ne.size()));
        i32(int32_t(name.size()));
        i32(half ? 1 : 0);
        size_t count = 1;
        for (int32_t n : ne) {
            i32(n);
            count *= size_t(n);
        }
        out += name;
        out.reserve(out.size() + count * (half ? 2 : 4));
        for (size_t i = 0; i < count; ++i) {
            const float v = value(i, scale * std::sin(float(i % 100003) * 0.37f + float(name.size())));
            half ? f16(v) : f32(v);
        }
    }
    void tensor(const std::string& name, std::vector<int32_t> ne, float scale = 0.02f) {
        tensor(name, std::move(ne), scale, [](size_t, float v) { return v; });
    }
    std::string out;
};

// A model with the English vocabulary and the given shape.
inline std::string whisper_model(const WhisperModelShape& shape = {}) {
    const int32_t n_vocab = 51864, n_audio_ctx = 1500, n_mels = 80;
    const int32_t state = shape.state, n_text_ctx = shape.text_ctx;
    GgmlModelWriter w;
    w.i32(0x67676d6c);
    for (int32_t v : {n_vocab, n_audio_ctx, state, shape.heads, shape.layers, n_text_ctx, state, shape.heads,
                      shape.layers, n_mels, 1})  // ftype 1: f16
        w.i32(v);
    w.i32(n_mels);
    w.i32(201);
    for (int i = 0; i < n_mels * 201; ++i) w.f32((i % 201) == (i / 201) ? 1.0f : 0.0f);
    w.i32(50256);  // words up to the end-of-text token
    for (int i = 0; i < 50256; ++i) {
        // The decoder looks these up by their text.
        const std::string word = i == 0   ? " "
                                 : i == 1 ? " -"
                                 : i == 2 ? " '"
                                 : i == 3 && !shape.word.empty() ? " " + shape.word
                                          : " w" + std::to_string(i);
        w.i32(int32_t(word.size()));
        w.out += word;
    }
    w.tensor("encoder.positional_embedding", {state, n_audio_ctx});
    w.tensor("encoder.conv1.weight", {3, n_mels, state});
    w.tensor("encoder.conv1.bias", {1, state});
    w.tensor("encoder.conv2.weight", {3, state, state});
    w.tensor("encoder.conv2.bias", {1, state});
    w.tensor("encoder.ln_post.weight", {state}, 1.0f);
    w.tensor("encoder.ln_post.bias", {state});
    auto block = [&](const std::string& p, bool cross) {
        w.tensor(p + "mlp_ln.weight", {state}, 1.0f);
        w.tensor(p + "mlp_ln.bias", {state});
        w.tensor(p + "mlp.0.weight", {state, 4 * state});
        w.tensor(p + "mlp.0.bias", {4 * state});
        w.tensor(p + "mlp.2.weight", {4 * state, state});
        w.tensor(p + "mlp.2.bias", {state});
        for (std::string a : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
            w.tensor(p + a + "_ln.weight", {state}, 1.0f);
            w.tensor(p + a + "_ln.bias", {state});
            w.tensor(p + a + ".query.weight", {state, state});
            w.tensor(p + a + ".query.bias", {state});
            w.tensor(p + a + ".key.weight", {state, state});
            w.tensor(p + a + ".value.weight", {state, state});
            w.tensor(p + a + ".value.bias", {state});
            w.tensor(p + a + ".out.weight", {state, state});
            w.tensor(p + a + ".out.bias", {state});
        }
    };
    for (int32_t l = 0; l < shape.layers; ++l) block("encoder.blocks." + std::to_string(l) + ".", false);
    w.tensor("decoder.positional_embedding", {state, n_text_ctx});
    if (shape.word.empty() && !shape.silent) {
        w.tensor("decoder.token_embedding.weight", {state, n_vocab});
        w.tensor("decoder.ln.weight", {state}, 1.0f);
        w.tensor("decoder.ln.bias", {state});
    } else {
        const size_t row = (shape.silent ? 50256 : 3) * size_t(state);
        w.tensor("decoder.token_embedding.weight", {state, n_vocab}, 0.02f,
                 [&](size_t i, float v) { return i >= row && i < row + size_t(state) ? 8.0f : v; });
        w.tensor("decoder.ln.weight", {state}, 0.0f);
        w.tensor("decoder.ln.bias", {state}, 0.0f, [](size_t, float) { return 1.0f; });
    }
    for (int32_t l = 0; l < shape.layers; ++l) block("decoder.blocks." + std::to_string(l) + ".", true);
    return w.out;
}

}  // namespace app::test_support
