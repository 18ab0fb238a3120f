/*
 * Points libggml.so at one of several per-level builds in the same folder: the processor's levels
 * become a best-first list of names, the first with a file on disk wins, and the link is replaced
 * only when it does not already name that file.
 */
#include "whisper/ggml_variant.h"

#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace app::whisper {

std::vector<std::string_view> runnable_ggml_levels(const platform::CpuLevels& cpu) {
    std::vector<std::string_view> levels;
    if (cpu.x86_64_v4) levels.push_back("x86-64-v4");
    // A v4 processor gets the v3 name too, so a folder without a v4 build falls back to v3 and
    // then to plain x86-64.
    if (cpu.x86_64_v3 || cpu.x86_64_v4) levels.push_back("x86-64-v3");
    levels.push_back("x86-64");
    return levels;
}

Result<std::string> select_ggml_build(const fs::path& bin, const platform::CpuLevels& cpu) {
    std::string chosen;
    for (std::string_view level : runnable_ggml_levels(cpu)) {
        const std::string name = "libggml-" + std::string(level) + ".so";
        std::error_code ec;
        if (fs::is_regular_file(bin / name, ec)) {
            chosen = std::string(level);
            break;
        }
    }
    if (chosen.empty()) return std::string();
    const std::string target = "libggml-" + chosen + ".so";
    const fs::path link = bin / "libggml.so";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target && !ec) return chosen;
    // A new link under another name, then renamed over the old one, so that
    // libggml.so is never missing.
    const fs::path fresh = bin / "libggml.so.new";
    // Clears any leftover of an interrupted run, since create_symlink fails on an existing name.
    fs::remove(fresh, ec);
    fs::create_symlink(target, fresh, ec);
    if (!ec) fs::rename(fresh, link, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(fresh, ignored);
        return err("cannot link libggml.so to " + target + ": " + ec.message());
    }
    return chosen;
}

}  // namespace app::whisper
