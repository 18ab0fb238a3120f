// The real whisper-server, built from source by scripts/build-whisper-server.sh,
// installed from its archive through a local download server, started with
// the program's command line and asked to transcribe one utterance. The model
// is a tiny one made here in whisper.cpp's file format, so the words are
// meaningless: this checks the protocol, not the recognition.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "peers/http_peer.h"
#include "support/qt_app.h"
#include "support/stand_in.h"
#include "support/zip_builder.h"
#include "whisper/assets.h"
#include "whisper/inference.h"
#include "whisper/server.h"

namespace fs = std::filesystem;
using namespace app;
using namespace app::whisper;
using namespace std::chrono_literals;

using app::test_support::qapp;

namespace {

// Collects the model file in memory. Numbers are appended just as they lie in memory, without
// padding, so the order of calls is the file's layout.
class ModelWriter {
public:
    void i32(int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
    void f32(float v) { out.append(reinterpret_cast<const char*>(&v), 4); }
    void f16(float v) {
        // Converts the value to half precision first; copying two bytes of the float would give a
        // different number.
        const _Float16 h = static_cast<_Float16>(v);
        out.append(reinterpret_cast<const char*>(&h), 2);
    }
    // One tensor with dimensions ne (innermost first). Weight matrices are
    // 16-bit (the model's type), the rest 32-bit, as whisper.cpp expects.
    void tensor(const std::string& name, std::vector<int32_t> ne, float scale = 0.02f) {
        // The number of dimensions alone does not decide: "encoder.conv1.bias" has two, {1, 8},
        // but stays 32-bit, as do the positional embeddings.
        const bool half = ne.size() >= 2 && name.find("positional_embedding") == std::string::npos &&
                          name.find(".bias") == std::string::npos;
        // The header is the dimension count, name length and type (1 for 16-bit, 0 for 32-bit),
        // then the dimensions and the name without a terminator. The values follow directly, so a
        // wrong count would shift everything after it.
        i32(int32_t(ne.size()));
        i32(int32_t(name.size()));
        i32(half ? 1 : 0);
        size_t count = 1;
        for (int32_t n : ne) {
            i32(n);
            count *= size_t(n);
        }
        out += name;
        for (size_t i = 0; i < count; ++i) {
            // Repeatable values no larger than scale. The name's length shifts the phase, so
            // tensors differ somewhat. Layer norm weights are written with scale 1.
            const float v = scale * std::sin(float(i) * 0.37f + float(name.size()));
            half ? f16(v) : f32(v);
        }
    }
    std::string out;
};

// A whisper.cpp model: English vocabulary size, one layer each side, state 8.
std::string tiny_model() {
    const int32_t n_vocab = 51864, n_audio_ctx = 1500, state = 8, n_text_ctx = 16, n_mels = 80;
    ModelWriter w;
    w.i32(0x67676d6c);
    // The reader takes these by position: vocabulary, then context, state, heads and layers for
    // audio, the same four for text, then mel bands and type. The tensor shapes below must agree
    // with them.
    for (int32_t v : {n_vocab, n_audio_ctx, state, 1, 1, n_text_ctx, state, 1, 1, n_mels, 1}) w.i32(v);  // ftype 1: f16
    w.i32(n_mels);
    w.i32(201);
    // One row of 201 values per mel band, with a single 1 where column equals row: band 5 has it
    // at i = 5 * 201 + 5 = 1010.
    for (int i = 0; i < n_mels * 201; ++i) w.f32((i % 201) == (i / 201) ? 1.0f : 0.0f);
    w.i32(50256);  // words up to the end-of-text token
    for (int i = 0; i < 50256; ++i) {
        // The decoder looks these up by their text.
        const std::string word = i == 0 ? " " : i == 1 ? " -" : i == 2 ? " '" : " w" + std::to_string(i);
        // Each word is its length followed by its bytes. The other 1608 of the 51864 ids get no
        // word here, though the token embedding below has a row for them.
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
    // Writes one transformer layer under the given prefix. The decoder's layer also attends to the
    // encoder's output, so it needs a second set of attention tensors.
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
            // Whisper's key projection has no bias, unlike query, value and out.
            w.tensor(p + a + ".key.weight", {state, state});
            w.tensor(p + a + ".value.weight", {state, state});
            w.tensor(p + a + ".value.bias", {state});
            w.tensor(p + a + ".out.weight", {state, state});
            w.tensor(p + a + ".out.bias", {state});
        }
    };
    block("encoder.blocks.0.", false);
    w.tensor("decoder.positional_embedding", {state, n_text_ctx});
    w.tensor("decoder.token_embedding.weight", {state, n_vocab});
    w.tensor("decoder.ln.weight", {state}, 1.0f);
    w.tensor("decoder.ln.bias", {state});
    block("decoder.blocks.0.", true);
    return w.out;
}

std::string sha256(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex().toStdString();
}

TEST(RealWhisperServer, InstallsStartsAndAnswersTheInferenceRequest) {
    qapp();
    const std::string archive = test_support::read_file(REAL_WHISPER_ARCHIVE);
    ASSERT_FALSE(archive.empty()) << REAL_WHISPER_ARCHIVE;
    const std::string model = tiny_model();
    // The handler refers to archive and model by reference, so both are declared before the peer
    // and outlive it.
    peers::HttpPeer peer([&](const peers::HttpRequest& req, peers::HttpConnection& conn) {
        if (req.target == "/server.zip") conn.respond(200, "OK", archive);
        else if (req.target == "/model.bin") conn.respond(200, "OK", model);
        else conn.respond(404, "Not Found", "");
    });
    ASSERT_TRUE(peer.ok());
    const fs::path root = test_support::make_temp_folder("whisper_real");
    const fs::path dir = root / "whisper" / "b5454-base.en";
    AssetTable assets{{peer.url("/server.zip"), sha256(archive), archive.size()},
                      {peer.url("/model.bin"), sha256(model), model.size()}};
    InstallOutcome installed = install_whisper_assets(dir, assets, {});
    ASSERT_FALSE(installed) << installed->display();
    for (const char* f : {"whisper-server", "libwhisper.so.1", "libggml.so"}) EXPECT_TRUE(fs::exists(dir / "bin" / f)) << f;

    ServerStart start = start_whisper_server(dir);
    ASSERT_TRUE(start.server) << start.error->display();
    // Noted now, because the server object is gone by the time the process is checked.
    const int pid = start.server->child().pid();

    auto [tx, rx] = make_utterance_queue();
    Utterance speechlike(17408);
    for (size_t i = 0; i < speechlike.size(); ++i) speechlike[i] = 0.3f * std::sin(float(i) * 0.05f);
    // One utterance is queued and the queue closed before the worker runs. The worker runs on this
    // same thread, so it would otherwise wait for audio that nobody could send.
    ASSERT_TRUE(tx.try_send(std::move(speechlike)));
    tx.close();
    WorkerInput in;
    // A copy of the shared handle, so the server outlives the worker's input.
    in.server = start.server;
    in.queue = std::move(rx);
    std::vector<std::string> texts;
    // Accepts segments only: std::get throws if another kind of event arrives.
    in.send_event = [&](TranscriptSource, const TranscriptEvent& e) { texts.push_back(std::get<TranscriptSegment>(e).text); };
    SessionOutcome out = run_inference_worker(std::move(in));
    auto* summary = std::get_if<SessionSummary>(&out);
    ASSERT_TRUE(summary) << std::get<SessionError>(out).text;
    // 17408 samples at 16000 per second make 1.088 seconds.
    EXPECT_DOUBLE_EQ(summary->audio_sec, 1.088);  // the answer parsed as an inference response
    // The number of segments cannot be foretold with such a model, so it is compared with the
    // events received.
    EXPECT_EQ(summary->segments, texts.size());

    // The worker's copy is gone, so dropping this one must end the process.
    start.server.reset();
    EXPECT_FALSE(test_support::process_alive(pid));
    fs::remove_all(root);
}

}  // namespace
