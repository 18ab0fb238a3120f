// The speech-service stand-in as a program, for the end-to-end tests.
//   speech_peer [--cert FILE --key FILE]
// Prints {"port":N} once listening, then one JSON line per recorded frame:
// {"kind":"connect","connection":1,"target":"/v1/listen?…","authorization":"…"},
// {"kind":"text",…,"text":"…"}, {"kind":"binary",…,"bytes":3200,"rms":0.1},
// {"kind":"closed",…}. Reads JSON commands, one a line, on standard input:
// {"send":"TEXT"}, {"close":"REASON"}, {"drop":true}, {"refuse":401}.
// Ends when standard input closes.
#include <QCoreApplication>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "peers/speech_peer.h"

namespace {
// Lines come from the main thread and from the peer's thread; the lock keeps each one whole.
std::mutex out_mutex;
void print(const nlohmann::json& j) {
    std::lock_guard lock(out_mutex);
    // Invalid UTF-8 in a received string is replaced, where the default handler would throw.
    std::fputs((j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Reads 16-bit little-endian samples and returns their level from 0 to 1. The bytes 00 40 give
// 16384, so 0.5. An odd last byte is ignored, and fewer than two bytes give 0.
double rms_of(const std::vector<uint8_t>& pcm) {
    const size_t n = pcm.size() / 2;
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        sum += (v / 32768.0) * (v / 32768.0);
    }
    return std::sqrt(sum / static_cast<double>(n));
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string cert, key;
    // The bound leaves room for a value, so an option that comes last without one is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cert") cert = argv[++i];
        else if (a == "--key") key = argv[++i];
    }
    peers::SpeechPeer peer(cert, key);
    // Set before the port is printed, so a client that learns the port from that line has its
    // frames reported from the start.
    peer.set_listener([](const peers::PeerFrame& f) {
        nlohmann::json j;
        switch (f.kind) {
            case peers::PeerFrame::Kind::Connect:
                j = {{"kind", "connect"}, {"connection", f.connection}, {"target", f.text},
                     {"authorization", f.authorization}};
                break;
            case peers::PeerFrame::Kind::Text:
                j = {{"kind", "text"}, {"connection", f.connection}, {"text", f.text}};
                break;
            case peers::PeerFrame::Kind::Binary:
                j = {{"kind", "binary"}, {"connection", f.connection}, {"bytes", f.binary.size()},
                     {"rms", rms_of(f.binary)}};
                break;
            case peers::PeerFrame::Kind::Closed: j = {{"kind", "closed"}, {"connection", f.connection}}; break;
            case peers::PeerFrame::Kind::Held: j = {{"kind", "held"}, {"connection", f.connection}}; break;
        }
        print(j);
    });
    print({{"port", peer.port()}});

    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // With exceptions off, bad JSON gives a discarded value, which the object test below
            // skips.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            // One object may hold several commands; they are issued in this order, whatever their
            // order in the line.
            if (auto it = j.find("send"); it != j.end() && it->is_string()) peer.send_text(it->get<std::string>());
            if (auto it = j.find("close"); it != j.end() && it->is_string()) peer.close(it->get<std::string>());
            if (auto it = j.find("drop"); it != j.end()) peer.drop();
            if (auto it = j.find("refuse"); it != j.end() && it->is_number_integer()) peer.refuse_with(it->get<int>());
        }
        // Posted to the main thread, so it also works when input ends before exec() has started:
        // the call waits for the loop.
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); });
    });
    int rc = app.exec();
    // The loop was ended by this thread's last action, so the join is short.
    input.join();
    return rc;
}
