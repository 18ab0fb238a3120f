#pragma once
// Libraries of our own that the program opens on first use, so that the heavy
// system libraries behind them (PDF, ZIP, XML, protobuf, PulseAudio, the
// Secret Service) are not loaded at start-up. Only the folder of the running program is searched:
// never a search path or the working directory.
#include <filesystem>
#include <string_view>

#include "lib/result.h"

namespace app::platform {

// The folder holding the running program's executable.
Result<std::filesystem::path> program_directory();

// Opens the library at `path` (once per path, for the life of the process;
// thread-safe) and returns the address of its `symbol`. The error names the
// file and carries the loader's text.
Result<void*> open_library_entry(const std::filesystem::path& path, std::string_view symbol);

// The same for `file_name` in program_directory().
Result<void*> program_library_entry(std::string_view file_name, std::string_view symbol);

}  // namespace app::platform
