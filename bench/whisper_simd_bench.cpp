// Per-utterance time of the local server with the ggml build the program
// picks for this processor, side by side with the same sources built with
// -march=native, on the same audio and a base.en-shaped model written here.
//   cmake --build build --target whisper_simd_bench
//   build/bench/whisper_simd_bench [ROUNDS] [THREADS...]   (default 5 rounds, -t 2 and 7)
#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/cpu_features.h"
#include "support/files.h"
#include "support/ggml_model.h"
#include "whisper/assets.h"
#include "whisper/ggml_variant.h"
#include "whisper/http.h"
#include "whisper/server.h"

namespace fs = std::filesystem;
using namespace app;
using Clock = std::chrono::steady_clock;

namespace {

struct Server {
    std::string name;
    fs::path dir;
    QProcess* process = nullptr;
    std::string url;
    std::vector<double> seconds;
};

bool start(Server& s, unsigned threads) {
    auto port = whisper::pick_free_port();
    if (!port) return false;
    s.process = new QProcess;
    s.process->setWorkingDirectory(QString::fromStdString((s.dir / "bin").string()));
    s.process->setStandardOutputFile(QProcess::nullDevice());
    s.process->setStandardErrorFile(QProcess::nullDevice());
    QStringList args;
    for (const std::string& a : whisper::server_arguments(s.dir, *port, threads)) args << QString::fromStdString(a);
    s.process->start(QString::fromStdString((s.dir / "bin" / "whisper-server").string()), args);
    if (!s.process->waitForStarted()) return false;
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    for (int i = 0; i < 600; ++i) {
        if (whisper::http_call({"GET", base + "/", {}, std::chrono::milliseconds(2000)}).answer) {
            s.url = base + "/inference";
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

double transcribe(const Server& s, const std::string& wav) {
    const auto t0 = Clock::now();
    auto out = whisper::http_call({"POST", s.url,
                                   {{"file", wav, "utterance.wav", "audio/wav"},
                                    {"response_format", "json", {}, {}},
                                    {"temperature", "0.0", {}, {}}},
                                   std::chrono::milliseconds(600000)});
    if (!out.answer || out.answer->status != 200) {
        std::fprintf(stderr, "%s: %s\n", s.name.c_str(), out.answer ? out.answer->body.c_str() : out.error.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void stop(Server& s) {
    s.process->terminate();
    s.process->waitForFinished();
    delete s.process;
    s.process = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<unsigned> thread_counts;
    for (int i = 2; i < argc; ++i) thread_counts.push_back(unsigned(std::atoi(argv[i])));
    if (thread_counts.empty()) thread_counts = {2, 7};

    char tmpl[] = "/tmp/whisper_simd_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    std::printf("writing a base.en-shaped model...\n");
    std::fflush(stdout);
    test_support::WhisperModelShape shape = test_support::kBaseEnShape;
    // No words: the same work on both builds whatever their rounding, and
    // mostly the encoder's, as with a short utterance.
    shape.silent = true;
    test_support::write_file(root / "model.bin", test_support::whisper_model(shape));

    Server picked, native, baseline;
    baseline.name = "baseline x86-64";
    baseline.dir = root / "baseline";
    picked.dir = root / "picked";
    native.name = "native";
    native.dir = root / "native";
    fs::create_directories(picked.dir / "bin");
    if (auto e = whisper::extract_whisper_server(SERVER_ARCHIVE, picked.dir / "bin")) {
        std::fprintf(stderr, "extract: %s\n", e->display().c_str());
        return 1;
    }
    auto level = whisper::select_ggml_build(picked.dir / "bin", platform::cpu_levels());
    if (!level) {
        std::fprintf(stderr, "%s\n", level.error().c_str());
        return 1;
    }
    picked.name = "picked " + *level;
    // The same program and libwhisper, with the native ggml under the loaded name.
    fs::create_directories(native.dir / "bin");
    for (const char* f : {"whisper-server", "libwhisper.so.1"}) fs::copy_file(picked.dir / "bin" / f, native.dir / "bin" / f);
    fs::copy_file(NATIVE_GGML, native.dir / "bin" / "libggml.so");
    // And the build without SIMD, for scale.
    fs::create_directories(baseline.dir / "bin");
    for (const char* f : {"whisper-server", "libwhisper.so.1"}) fs::copy_file(picked.dir / "bin" / f, baseline.dir / "bin" / f);
    fs::copy_file(picked.dir / "bin" / "libggml-x86-64.so", baseline.dir / "bin" / "libggml.so");
    for (Server* s : {&picked, &native, &baseline}) fs::create_symlink(root / "model.bin", s->dir / "ggml-base.en.bin");

    const std::string wav = test_support::read_file(SPEECH_WAV);
    std::printf("audio: %s (%.2f s), %d rounds\n", SPEECH_WAV, double(wav.size() - 44) / 32000.0, rounds);
    for (unsigned threads : thread_counts) {
        for (Server* s : {&picked, &native, &baseline}) {
            s->seconds.clear();
            if (!start(*s, threads)) {
                std::fprintf(stderr, "%s did not start\n", s->name.c_str());
                return 1;
            }
            transcribe(*s, wav);  // warm-up
        }
        // Alternated, so that the machine's other load falls on both alike.
        for (int r = 0; r < rounds; ++r)
            for (Server* s : {&picked, &native, &baseline}) s->seconds.push_back(transcribe(*s, wav));
        double median[3];
        int i = 0;
        for (Server* s : {&picked, &native, &baseline}) {
            std::sort(s->seconds.begin(), s->seconds.end());
            median[i++] = s->seconds[s->seconds.size() / 2];
            std::printf("-t %u  %-18s median %.3f s  min %.3f s  max %.3f s\n", threads, s->name.c_str(),
                        s->seconds[s->seconds.size() / 2], s->seconds.front(), s->seconds.back());
            stop(*s);
        }
        std::printf("-t %u  picked / native: %.2fx   baseline / picked: %.2fx\n", threads, median[0] / median[1],
                    median[2] / median[0]);
    }
    fs::remove_all(root);
    return 0;
}
