#include "lib/states.h"

#include <system_error>

namespace app {

bool is_whisper_installed(const std::filesystem::path& dir) {
    // Tested in this order; the first missing file decides.
    const std::filesystem::path files[] = {
        dir / "installed.ok",
        dir / "bin" / kWhisperServerProgram,
        dir / "ggml-base.en.bin",
    };
    for (const auto& file : files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec) || ec) return false;
    }
    return true;
}

}  // namespace app
