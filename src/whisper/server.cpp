#include "whisper/server.h"

#include <QHostAddress>
#include <QTcpServer>

#include <algorithm>
#include <future>
#include <thread>

#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/states.h"
#include "platform/cpu_features.h"
#include "platform/os_info.h"
#include "whisper/ggml_variant.h"
#include "whisper/http.h"

namespace fs = std::filesystem;

namespace app::whisper {

std::string WhisperError::display() const {
    switch (kind) {
        case Kind::NotInstalled: return "Whisper is not downloaded yet";
        case Kind::Start: return "Could not start Whisper: " + detail;
        case Kind::NotReady: return "Whisper did not become ready in time";
        case Kind::Transcribe: return "Whisper transcription failed: " + detail;
    }
    return detail;
}

WhisperServer::WhisperServer(std::shared_ptr<platform::ChildProcess> child, uint16_t port,
                             std::chrono::milliseconds request_limit)
    : child_(std::move(child)),
      port_(port),
      inference_url_("http://127.0.0.1:" + std::to_string(port) + "/inference"),
      request_limit_(request_limit) {
    // The process must not outlive the program, whoever holds the handle then.
    std::weak_ptr<platform::ChildProcess> weak = child_;
    quit_token_ = Runtime::get().quit_signal()->on_abort([weak] {
        if (auto c = weak.lock()) c->terminate();
    });
}

WhisperServer::~WhisperServer() {
    Runtime::get().quit_signal()->remove_callback(quit_token_);
    if (child_) child_->terminate();
}

Result<uint16_t> pick_free_port() {
    QTcpServer listener;
    // Port 0 asks the system to choose a free port; serverPort then tells which one it was.
    if (!listener.listen(QHostAddress::LocalHost, 0)) return err(listener.errorString().toStdString());
    const uint16_t port = listener.serverPort();
    // Given up again so that the child can bind the same port.
    listener.close();
    return port;
}

unsigned server_thread_count(std::optional<unsigned> logical_processors) {
    if (!logical_processors || *logical_processors == 0) return 4;
    // 6 processors give 3 threads; 2 would give 1 and are raised to 2; 32 would give 16 and are
    // cut to 8.
    return std::clamp(*logical_processors / 2, 2u, 8u);
}

std::vector<std::string> server_arguments(const fs::path& dir, uint16_t port, unsigned threads) {
    // Host and port must agree with the addresses built in the WhisperServer constructor and for
    // the probe; otherwise the server runs but is never reached. The model is read from dir
    // itself, not from "bin".
    return {"-m", (dir / "ggml-base.en.bin").string(), "--host", "127.0.0.1", "--port", std::to_string(port),
            "-t", std::to_string(threads), "-l", "en", "-nt"};
}

namespace {

// The child is started from the runtime thread, which lives as long as the
// program: on Linux the child's parent-death signal follows that thread.
Result<std::shared_ptr<platform::ChildProcess>> start_on_runtime_thread(const platform::ChildSpec& launch) {
    auto promise = std::make_shared<std::promise<Result<std::shared_ptr<platform::ChildProcess>>>>();
    auto future = promise->get_future();
    Runtime::get().post([launch, promise] { promise->set_value(platform::start_child(launch)); });
    try {
        return future.get();
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

WhisperError start_error(std::string text) { return WhisperError{WhisperError::Kind::Start, std::move(text)}; }

}  // namespace

ServerStart start_whisper_server(const fs::path& dir, const ServerTimings& timings) {
    if (!is_whisper_installed(dir)) return {nullptr, WhisperError{WhisperError::Kind::NotInstalled, {}}};
    auto level = select_ggml_build(dir / "bin", platform::cpu_levels());
    if (!level) return {nullptr, start_error(level.error())};
    if (!level->empty()) log::info("app_lib::whisper::server", "whisper server uses ggml built for {}", *level);
    auto port = pick_free_port();
    if (!port) return {nullptr, start_error(port.error())};

    platform::ChildSpec launch;
    launch.program = dir / "bin" / kWhisperServerProgram;
    launch.working_dir = dir / "bin";
    launch.args = server_arguments(dir, *port, server_thread_count(platform::system_os_info().processor_count()));
    auto child = start_on_runtime_thread(launch);
    if (!child) return {nullptr, start_error(child.error())};

    auto server = std::make_shared<WhisperServer>(*child, *port, timings.request_limit);

    const auto started = std::chrono::steady_clock::now();
    const std::string probe_url = "http://127.0.0.1:" + std::to_string(*port) + "/";
    for (;;) {
        if (auto status = server->child().try_wait())
            return {nullptr, start_error("process exited (" + platform::exit_status_text(*status) + ")")};
        HttpOutcome probe = http_call(HttpCall{"GET", probe_url, {}, timings.request_limit});
        if (probe.answer) {
            // Another program could answer on the port: only our own live child counts.
            if (auto status = server->child().try_wait())
                return {nullptr, start_error("process exited (" + platform::exit_status_text(*status) + ")")};
            break;
        }
        if (std::chrono::steady_clock::now() - started > timings.ready_limit)
            return {nullptr, WhisperError{WhisperError::Kind::NotReady, {}}};
        if (Runtime::get().quitting()) return {nullptr, WhisperError{WhisperError::Kind::NotReady, {}}};
        std::this_thread::sleep_for(timings.probe_interval);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info("app_lib::whisper::server", "whisper server ready on port {} in {} ms", *port, ms.count());
    return {server, std::nullopt};
}

}  // namespace app::whisper
