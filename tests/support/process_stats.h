#pragma once
// This process's peak resident memory and open file descriptors, from /proc.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace app::test_support {

// VmHWM in bytes, or 0 when it cannot be read.
inline uint64_t peak_rss_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // kB
    return 0;
}

// Starts the peak over from the present size (Linux 4.0 and later).
// False when the kernel refused.
inline bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

inline size_t open_fd_count() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace app::test_support
