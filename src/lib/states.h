#pragma once
// Shared states that commands declare and the shell hands them. Each guards
// its own data; they are created once by setup and live until the process ends.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "lib/runtime.h"

namespace app {

// Answers: the notes text from the editor, the running answer and the
// answer-id counter.
struct AnswersState {
    std::mutex notes_mutex;
    std::string notes;  // guarded by notes_mutex
    // The abort of the answer started last; nothing clears it when that
    // answer ends, the next answer replaces it.
    std::mutex task_mutex;
    AbortHandle task;  // guarded by task_mutex
    // The last answer id given out; the first answer gets 1.
    std::atomic<uint64_t> next_id{0};

    void replace_notes(std::string text) {
        std::lock_guard lock(notes_mutex);
        notes = std::move(text);
    }
    std::string notes_copy() {
        std::lock_guard lock(notes_mutex);
        return notes;
    }
};

// The local speech engine: its install folder and whether an installation runs.
struct WhisperState {
    explicit WhisperState(std::filesystem::path folder) : dir(std::move(folder)) {}
    const std::filesystem::path dir;
    std::atomic<bool> installing{false};
};

// The server program inside the engine's "bin" folder.
#ifdef _WIN32
inline constexpr const char* kWhisperServerProgram = "whisper-server.exe";
#else
inline constexpr const char* kWhisperServerProgram = "whisper-server";
#endif

// True only when "installed.ok", "bin"/server program and "ggml-base.en.bin"
// are all regular files (links followed) in `dir`; an unreadable entry counts
// as absent. Reads no file content.
bool is_whisper_installed(const std::filesystem::path& dir);

}  // namespace app
