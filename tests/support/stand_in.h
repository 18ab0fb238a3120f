#pragma once
// An engine folder with the stand-in speech server installed as the server
// program, and what the stand-in recorded.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/states.h"

namespace app::test_support {

inline std::filesystem::path make_temp_folder(const char* stem) {
    std::string tmpl = std::string("/tmp/") + stem + "_XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl.data()));
}

// Installs the stand-in into `engine` (bin/, model, marker); its records go to `records`.
inline void install_stand_in(const std::filesystem::path& engine, const std::filesystem::path& records) {
    namespace fs = std::filesystem;
    fs::create_directories(engine / "bin");
    fs::create_directories(records);
    fs::copy_file(STAND_IN_WHISPER, engine / "bin" / kWhisperServerProgram, fs::copy_options::overwrite_existing);
    std::ofstream(engine / "ggml-base.en.bin") << "model";
    std::ofstream(engine / "installed.ok") << "a\nb\n";
    ::setenv("STANDIN_DIR", records.c_str(), 1);
}

inline void set_stand_in_mode(const std::string& mode) { ::setenv("STANDIN_MODE", mode.c_str(), 1); }

// The stand-in's start record, once it has written it.
inline nlohmann::json stand_in_start(const std::filesystem::path& records) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(records / "start.json");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_discarded() && j.is_object()) return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

inline bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Sets the stand-in's next /inference answers: "STATUS [DELAY_MS]" and a body.
// With `request` above 0 the answer is for that request only.
inline void set_stand_in_reply(const std::filesystem::path& records, int status, const std::string& body,
                               int delay_ms = 0, int request = 0) {
    const std::string name = request > 0 ? "reply-" + std::to_string(request) : "reply";
    std::ofstream(records / name, std::ios::binary | std::ios::trunc)
        << status << " " << delay_ms << "\n" << body;
}

}  // namespace app::test_support
