#pragma once
// A local stand-in for the cloud speech service: a WebSocket server (ws://
// or, given a certificate, wss://) on 127.0.0.1 that records the upgrade
// request and every frame it receives, can refuse the upgrade with an HTTP
// status, and sends text frames or a close frame when told to. It runs on a
// thread of its own; every method is safe from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QThread;

namespace peers {

struct PeerFrame {
    // Held: an upgrade request read and never answered (see hold_upgrades).
    enum class Kind { Connect, Text, Binary, Closed, Held } kind = Kind::Text;
    int connection = 0;            // 1 for the first connection
    std::string text;              // Connect: the path and query; Text: the message
    std::string authorization;     // Connect
    std::vector<uint8_t> binary;   // Binary
    std::chrono::steady_clock::time_point at;
};

class SpeechPeer {
public:
    // With cert and key files (PEM) the server speaks TLS.
    explicit SpeechPeer(std::string cert_file = {}, std::string key_file = {});
    ~SpeechPeer();
    SpeechPeer(const SpeechPeer&) = delete;
    SpeechPeer& operator=(const SpeechPeer&) = delete;

    uint16_t port() const { return port_; }
    // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT"
    std::string origin() const;

    // Answers the next upgrades with this HTTP status instead (0: accept).
    void refuse_with(int status);
    // Sends a text frame on the newest open connection.
    void send_text(const std::string& text);
    // Sends a close frame with this reason on the newest connection.
    void close(const std::string& reason);
    // Drops the newest connection's TCP stream without a close frame.
    void drop();
    // From now on, completes TLS and reads each upgrade request but never
    // answers it; such a connection is recorded as Held, and as Closed once
    // the client lets it go.
    void hold_upgrades(bool hold);
    // Sends one "Results" text message of `total` bytes on the newest open
    // connection, in frames of at most `fragment` bytes, written only as fast
    // as the client reads; it stops when the connection ends.
    void send_large_text(uint64_t total, uint64_t fragment);

    std::vector<PeerFrame> frames() const;
    // Waits until pred(frames) holds; false on timeout.
    bool wait_for(const std::function<bool(const std::vector<PeerFrame>&)>& pred,
                  std::chrono::milliseconds timeout) const;
    // Called (on the peer's thread) after each recorded frame.
    void set_listener(std::function<void(const PeerFrame&)> fn);

    struct Impl;

private:
    QThread* thread_ = nullptr;
    Impl* impl_ = nullptr;
    uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace peers
