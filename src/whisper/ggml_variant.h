#pragma once
// The built server archive carries ggml's compute code once per x86-64 level
// (libggml-x86-64.so, libggml-x86-64-v3.so, ...), since this ggml chooses its
// kernels at compile time. Before the server starts, bin/libggml.so, the name
// the server and libwhisper load, is pointed at the best one the processor runs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "platform/cpu_features.h"

namespace app::whisper {

// The level names, best first, that the processor can run.
std::vector<std::string_view> runnable_ggml_levels(const platform::CpuLevels& cpu);

// Links `bin`/libggml.so to the best libggml-{level}.so present there that the
// processor runs, and gives that level. Leaves the folder alone and gives an
// empty text when it holds no such file (an archive with a single libggml).
Result<std::string> select_ggml_build(const std::filesystem::path& bin, const platform::CpuLevels& cpu);

}  // namespace app::whisper
