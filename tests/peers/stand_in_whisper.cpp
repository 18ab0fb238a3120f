// A stand-in for the local speech server: takes the same command line, serves
// "/" and "/inference" on 127.0.0.1, and records what it was given.
//
// Environment (inherited from the program that starts it):
//   STANDIN_DIR    where it writes start.json ({argv, cwd, pid}) and
//                  request-N.body / request-N.type for every /inference call,
//                  and reads "reply-N", else "reply": first line "STATUS [DELAY_MS]", then the body
//                  (default: 200 and {"text":" stand-in words"})
//   STANDIN_MODE   "serve" (default), "root404", "exit:N" (exit at once with N),
//                  "never-listen", "hang" (accept, never answer)
//   STANDIN_READY_DELAY_MS  wait before listening
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_peer.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

std::atomic<bool> g_stop{false};

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = env("STANDIN_DIR");
    const std::string mode = env("STANDIN_MODE", "serve");
    uint16_t port = 0;
    nlohmann::json args = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) {
        args.push_back(argv[i]);
        if (std::string(argv[i]) == "--port" && i + 1 < argc) port = uint16_t(std::atoi(argv[i + 1]));
    }
    if (!dir.empty()) {
        nlohmann::json start = {{"argv", args}, {"cwd", std::filesystem::current_path().string()}, {"pid", getpid()},
                                {"stdin_tty", isatty(0) != 0}, {"stdout", std::filesystem::read_symlink("/proc/self/fd/1").string()}};
        std::ofstream(dir + "/start.json") << start.dump();
    }
    if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);

    std::signal(SIGTERM, [](int) { g_stop = true; });
    if (mode == "never-listen") {
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 0;
    }
    if (auto delay = env("STANDIN_READY_DELAY_MS"); !delay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));

    std::atomic<int> requests{0};
    peers::HttpPeer peer(
        [&](const peers::HttpRequest& req, peers::HttpConnection& conn) {
            if (mode == "hang") {
                while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            if (req.target == "/" || req.target.empty()) {
                if (mode == "root404") conn.respond(404, "Not Found", "not here", "text/plain");
                else conn.respond(200, "OK", "<html>stand-in</html>", "text/html");
                return;
            }
            if (req.target != "/inference" || req.method != "POST") {
                conn.respond(404, "Not Found", "", "text/plain");
                return;
            }
            const int n = ++requests;
            if (!dir.empty()) {
                std::ofstream(dir + "/request-" + std::to_string(n) + ".body", std::ios::binary) << req.body;
                auto it = req.headers.find("content-type");
                std::ofstream(dir + "/request-" + std::to_string(n) + ".type")
                    << (it == req.headers.end() ? "" : it->second);
            }
            int status = 200, delay_ms = 0;
            std::string body = R"({"text":" stand-in words"})";
            std::ifstream reply(dir + "/reply-" + std::to_string(n), std::ios::binary);
            if (!reply) reply.open(dir + "/reply", std::ios::binary);
            if (!dir.empty() && reply) {
                std::string first;
                std::getline(reply, first);
                std::istringstream(first) >> status >> delay_ms;
                body.assign(std::istreambuf_iterator<char>(reply), {});
            }
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            const char* reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Status";
            conn.respond(status, reason, body, "application/json");
        },
        port);
    if (!peer.ok()) return 2;
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.stop();
    return 0;
}
