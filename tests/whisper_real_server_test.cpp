// The real whisper-server, built from source with the program and packed as
// its server archive, installed from that archive through a local download
// server, started with the program's command line and asked to transcribe
// one utterance. The model is a tiny one made here in whisper.cpp's file
// format, so the words are meaningless: this checks the protocol, not the
// recognition.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QThread>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "peers/http_peer.h"
#include "platform/cpu_features.h"
#include "support/files.h"
#include "support/ggml_model.h"
#include "support/qt_app.h"
#include "support/stand_in.h"
#include "support/zip_builder.h"
#include "whisper/assets.h"
#include "whisper/http.h"
#include "whisper/inference.h"
#include "whisper/server.h"

namespace fs = std::filesystem;
using namespace app;
using namespace app::whisper;
using namespace std::chrono_literals;

using app::test_support::qapp;

namespace {

using test_support::whisper_model;

// Level name in the form used by the library files, libggml-{level}.so, so the result can be
// compared with the link the start makes. The widest level is tested first because a processor
// with v4 also has v3: in the other order it would be reported as x86-64-v3.
std::string best_level() {
    const platform::CpuLevels cpu = platform::cpu_levels();
    return cpu.x86_64_v4 ? "x86-64-v4" : cpu.x86_64_v3 ? "x86-64-v3" : "x86-64";
}

std::string sha256(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex().toStdString();
}

TEST(RealWhisperServer, InstallsStartsAndAnswersTheInferenceRequest) {
    qapp();
    const std::string archive = test_support::read_file(REAL_WHISPER_ARCHIVE);
    ASSERT_FALSE(archive.empty()) << REAL_WHISPER_ARCHIVE;
    const std::string model = whisper_model();
    // The handler captures archive and model by reference. Both are declared before the peer, so
    // they are destroyed after it and outlive every request it answers.
    peers::HttpPeer peer([&](const peers::HttpRequest& req, peers::HttpConnection& conn) {
        if (req.target == "/server.zip") conn.respond(200, "OK", archive);
        else if (req.target == "/model.bin") conn.respond(200, "OK", model);
        else conn.respond(404, "Not Found", "");
    });
    ASSERT_TRUE(peer.ok());
    const fs::path root = test_support::make_temp_folder("whisper_real");
    const fs::path dir = root / "whisper" / "b5454-base.en";
    // Digest and size are computed from the same strings the peer serves, so the table matches the
    // download whatever the archive holds.
    AssetTable assets{{peer.url("/server.zip"), sha256(archive), archive.size()},
                      {peer.url("/model.bin"), sha256(model), model.size()}};
    InstallOutcome installed = install_whisper_assets(dir, assets, {});
    // The outcome holds a value only on failure, so an empty one means the install succeeded.
    ASSERT_FALSE(installed) << installed->display();
    // Every build has to be unpacked, not just the one this processor runs: the choice is made
    // later, by the start.
    for (const char* f : {"whisper-server", "libwhisper.so.1", "libggml-x86-64.so", "libggml-x86-64-v3.so",
                          "libggml-x86-64-v4.so"})
        EXPECT_TRUE(fs::exists(dir / "bin" / f)) << f;

    ServerStart start = start_whisper_server(dir);
    ASSERT_TRUE(start.server) << start.error->display();
    // The pid is kept here because the handle is gone by the time the process is checked at the
    // end.
    const int pid = start.server->child().pid();
    // The start linked the build for this processor under the name the server loads.
    EXPECT_EQ(fs::read_symlink(dir / "bin" / "libggml.so"), "libggml-" + best_level() + ".so");

    auto [tx, rx] = make_utterance_queue();
    // At 16000 samples a second, 17408 samples last 17408 / 16000 = 1.088 s, the audio length
    // expected in the summary.
    Utterance speechlike(17408);
    for (size_t i = 0; i < speechlike.size(); ++i) speechlike[i] = 0.3f * std::sin(float(i) * 0.05f);
    ASSERT_TRUE(tx.try_send(std::move(speechlike)));
    // Closing the sender marks the end of the queue. The worker below runs on this thread, and the
    // test gets its summary only once that call returns.
    tx.close();
    WorkerInput in;
    in.server = start.server;
    in.queue = std::move(rx);
    std::vector<std::string> texts;
    // std::get throws on an event that is not a segment, so another kind of event cannot pass
    // unnoticed.
    in.send_event = [&](TranscriptSource, const TranscriptEvent& e) { texts.push_back(std::get<TranscriptSegment>(e).text); };
    SessionOutcome out = run_inference_worker(std::move(in));
    auto* summary = std::get_if<SessionSummary>(&out);
    ASSERT_TRUE(summary) << std::get<SessionError>(out).text;
    EXPECT_DOUBLE_EQ(summary->audio_sec, 1.088);  // the answer parsed as an inference response
    // The words and their number depend on a meaningless model, so only the agreement between the
    // count and the events is checked.
    EXPECT_EQ(summary->segments, texts.size());

    // The process lives as long as one holder remains, so the next check also needs the worker to
    // have let go of its own handle.
    start.server.reset();
    EXPECT_FALSE(test_support::process_alive(pid));
    fs::remove_all(root);
}

// The server as the start left it, run here with its error stream kept: on
// each request it prints the SIMD its ggml was built with.
TEST(RealWhisperServer, TheInstalledServerRunsTheBuildForThisProcessor) {
    qapp();
    const fs::path root = test_support::make_temp_folder("whisper_simd");
    const fs::path dir = root / "engine";
    fs::create_directories(dir / "bin");
    ASSERT_FALSE(extract_whisper_server(REAL_WHISPER_ARCHIVE, dir / "bin"));
    // The word given to the model here is the one looked for in the answer below.
    test_support::write_file(dir / "ggml-base.en.bin", whisper_model({8, 1, 1, 16, "hello"}));
    // Without this marker the start reports that Whisper is not downloaded.
    test_support::write_file(dir / "installed.ok", "a\nb\n");
    ServerStart start = start_whisper_server(dir);  // links libggml.so
    ASSERT_TRUE(start.server) << start.error->display();
    // That start was needed only for the link, which stays in the folder after the server has
    // ended.
    start.server.reset();

    auto port = pick_free_port();
    ASSERT_TRUE(port);
    QProcess server;
    server.setWorkingDirectory(QString::fromStdString((dir / "bin").string()));
    QStringList args;
    for (const std::string& a : server_arguments(dir, *port, 2)) args << QString::fromStdString(a);
    server.start(QString::fromStdString((dir / "bin" / "whisper-server").string()), args);
    ASSERT_TRUE(server.waitForStarted());
    std::vector<float> tone(24000);  // over the server's one-second minimum
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(float(i) * 0.05f);
    const std::vector<uint8_t> wav = encode_wav(tone);
    HttpOutcome answer;
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/inference";
    // waitForStarted tells only that the process runs, not that it listens yet. The request is
    // therefore repeated, up to 100 times with 100 ms between tries, until one gets an answer.
    for (int i = 0; i < 100 && !answer.answer; ++i) {
        answer = http_call(HttpCall{"POST", url,
                                    {{"file", std::string(wav.begin(), wav.end()), "utterance.wav", "audio/wav"},
                                     {"response_format", "json", {}, {}},
                                     {"temperature", "0.0", {}, {}}},
                                    std::chrono::milliseconds(20000)});
        if (!answer.answer) QThread::msleep(100);
    }
    ASSERT_TRUE(answer.answer) << answer.error;
    EXPECT_NE(answer.answer->body.find("hello"), std::string::npos) << answer.answer->body;
    server.terminate();
    // The error stream is read after the process has ended, so nothing it prints late is missed.
    ASSERT_TRUE(server.waitForFinished());
    const std::string printed = server.readAllStandardError().toStdString();
    const auto line = printed.find("system_info:");
    ASSERT_NE(line, std::string::npos) << printed;
    // Cuts out the one line. If it has no newline, find gives npos and substr stops at the end of
    // the text.
    const std::string info = printed.substr(line, printed.find('\n', line) - line);
    const platform::CpuLevels cpu = platform::cpu_levels();
    // One value serves all three features: the x86-64-v3 and v4 builds have them on, the baseline
    // has them off.
    const std::string on = cpu.x86_64_v3 ? "1" : "0";
    for (const char* feature : {"AVX2", "FMA", "F16C"})
        EXPECT_NE(info.find(std::string("| ") + feature + " = " + on + " |"), std::string::npos) << feature << ": " << info;
    EXPECT_NE(info.find(std::string("| AVX512 = ") + (cpu.x86_64_v4 ? "1" : "0")), std::string::npos) << info;
    fs::remove_all(root);
}

}  // namespace
