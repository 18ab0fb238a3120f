#pragma once
// The native log: one compact JSON object per line, to standard output and to
// a size-capped file. Records below INFO are dropped before they are formatted.
//
//   app::log::info("app_lib::tray", "menu item {} clicked", id);
//
// Never put command arguments, keys or other secrets into a message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/result.h"

namespace app::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(Level level);

// Milliseconds since 1970 of a wall-clock reading; 0 for a clock set before 1970.
uint64_t timestamp_ms(std::chrono::system_clock::time_point t);

// The record as one JSON line, without the line feed:
// {"level":…,"message":…,"service":"vessiront","target":…,"timestamp_ms":…}
// Invalid UTF-8 in the texts is replaced (U+FFFD); this never throws.
std::string format_log_record(Level level, std::string_view target, std::string_view message,
                              uint64_t timestamp_ms);

// Installs the process-wide facility: standard output plus "Quorvinel.log" in
// `log_folder` (created when missing; failing to create it is an error).
Status init_logging(const std::filesystem::path& log_folder);

// The file name inside the log folder.
inline constexpr std::string_view kLogFileName = "Quorvinel.log";
// Before a line would take a non-empty file past this size the file is started again.
inline constexpr uint64_t kLogFileLimit = 40000;

// Whether a record of this level would be written (false before init_logging).
bool enabled(Level level);
// Writes one record with an already formatted message. Thread-safe; never throws.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void record(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (!enabled(level)) return;
    try {
        write(level, target, fmt::format(f, std::forward<A>(a)...));
    } catch (...) {
        // Logging must never take the caller down.
    }
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    record(Level::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    record(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    record(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    record(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    record(Level::Trace, target, f, std::forward<A>(a)...);
}

// A record forwarded from a page: level 1 trace, 2 debug, 3 info, 4 warn,
// 5 error (other numbers are ignored); target "webview", or "webview::" and
// the location when the page passed one.
void log_page_record(int level_number, std::string_view message,
                     std::optional<std::string_view> location = std::nullopt);

}  // namespace app::log
