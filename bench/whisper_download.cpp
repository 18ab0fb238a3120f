// Download throughput of the local engine's installer against curl, on the
// same file from the same local server, SHA-256 included on both sides:
//   build/bench/whisper_download [MiB]   (default 148)
#include <QCoreApplication>
#include <QCryptographicHash>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "peers/http_peer.h"
#include "whisper/assets.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills a buffer with pseudo-random bytes, serves it from an HTTP peer in this process, and
// fetches it three times each with the installer's download function and with a curl pipeline.
// Digest and size are computed from the buffer beforehand, because the asset passed to the
// installer carries them. The peer's handler refers to the buffer, which must stay unchanged while
// requests come in.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 148;
    std::string data(mib << 20, '\0');
    uint32_t x = 1;
    // Uses the top byte of a wrapping 32-bit state. Starting from 1, the first state is 1015568748
    // and the first byte 60, the same on each run.
    for (auto& c : data) c = char((x = x * 1664525u + 1013904223u) >> 24);
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromRawData(data.data(), qsizetype(data.size())), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    peers::HttpPeer peer([&](const peers::HttpRequest&, peers::HttpConnection& conn) { conn.respond(200, "OK", data); });
    const fs::path dir = fs::temp_directory_path() / "quorvinel_bench_download";
    fs::create_directories(dir);
    const app::whisper::DownloadAsset asset{peer.url("/model.bin"), digest, data.size()};

    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        auto out = app::whisper::download_with_progress(asset, dir / "ours.part", app::whisper::InstallStage::Model, {});
        const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
        // A value here is the error; an empty result means the download succeeded.
        if (out) {
            std::fprintf(stderr, "download failed: %s\n", out->display().c_str());
            return 1;
        }
        // tee writes the file while sha256sum hashes the same stream, so this side also pays for
        // both disk and digest.
        const std::string cmd = "curl -s " + asset.url + " | tee " + (dir / "curl.part").string() + " | sha256sum > /dev/null";
        t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) return 1;
        const double curl = std::chrono::duration<double>(Clock::now() - t0).count();
        // A ratio below 1 means the installer was faster: 0.4 s against 0.8 s prints 0.50.
        std::printf("%zu MiB: ours %.3f s (%.0f MiB/s), curl+sha256sum %.3f s (%.0f MiB/s), ratio %.2f\n", mib, ours,
                    double(mib) / ours, curl, double(mib) / curl, ours / curl);
    }
    fs::remove_all(dir);
    return 0;
}
