#pragma once
// The local speech server: a free loopback port, the server program started
// from the engine's "bin" folder, and the readiness probe. The handle is
// shared by the start task, the sessions and their workers; the last release
// ends the process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"
#include "platform/child_process.h"

namespace app::whisper {

struct WhisperError {
    enum class Kind { NotInstalled, Start, NotReady, Transcribe };
    Kind kind = Kind::Start;
    std::string detail;  // Start and Transcribe

    // "Whisper is not downloaded yet", "Could not start Whisper: {}",
    // "Whisper did not become ready in time", "Whisper transcription failed: {}"
    std::string display() const;
};

class WhisperServer {
public:
    // Also ends the process when the program quits, while the handle lives.
    WhisperServer(std::shared_ptr<platform::ChildProcess> child, uint16_t port, std::chrono::milliseconds request_limit);
    // Ends the process unless it has already exited.
    ~WhisperServer();
    WhisperServer(const WhisperServer&) = delete;
    WhisperServer& operator=(const WhisperServer&) = delete;

    uint16_t port() const { return port_; }
    // http://127.0.0.1:{port}/inference
    const std::string& inference_url() const { return inference_url_; }
    // The limit on each request as a whole.
    std::chrono::milliseconds request_limit() const { return request_limit_; }
    platform::ChildProcess& child() { return *child_; }

private:
    std::shared_ptr<platform::ChildProcess> child_;
    uint16_t port_;
    std::string inference_url_;
    std::chrono::milliseconds request_limit_;
    uint64_t quit_token_ = 0;  // its callback on the quit signal, removed with the handle
};
using SharedServer = std::shared_ptr<WhisperServer>;

struct ServerTimings {
    std::chrono::milliseconds ready_limit{45000};
    std::chrono::milliseconds probe_interval{250};
    std::chrono::milliseconds request_limit{60000};
};

// A port on 127.0.0.1 that was free a moment ago, or the system's error text.
Result<uint16_t> pick_free_port();

// Half the logical processors, clamped to 2..8; 4 when the count is unknown.
unsigned server_thread_count(std::optional<unsigned> logical_processors);

// The arguments after the program.
std::vector<std::string> server_arguments(const std::filesystem::path& dir, uint16_t port, unsigned threads);

struct ServerStart {
    SharedServer server;                // set on success
    std::optional<WhisperError> error;  // set on failure
};

// Starts the installed server in `dir` and waits until it answers. Blocks the
// calling task thread.
ServerStart start_whisper_server(const std::filesystem::path& dir, const ServerTimings& timings = {});

}  // namespace app::whisper
