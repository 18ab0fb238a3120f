/*
 * Turns log calls into JSON lines and sends each line to standard output and a size-capped file.
 * The free functions load the installed Facility, which filters by level, reads the clock once and
 * builds the line. It then passes the finished line to its sinks, where LineFormatter adds just
 * the line feed. Until init_logging or install has run, records are silently dropped. The file
 * sink opens its file at the first line and starts it again when the limit would be passed.
 */
#include "lib/log.h"

#include <atomic>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "lib/log_sinks.h"

namespace app::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// Callers load their own reference, so a facility replaced during a write lives until that write
// ends.
std::atomic<std::shared_ptr<Facility>> g_facility;

}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

uint64_t timestamp_ms(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Checked before the cast to unsigned, where a negative count would wrap round to a huge
    // number.
    if (since.count() < 0) return 0;
    // Truncation of a non-negative duration rounds down.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string format_log_record(Level level, std::string_view target, std::string_view message,
                              uint64_t timestamp_ms) {
    // Insertion order is the byte order of the keys, which is the line's order.
    nlohmann::ordered_json line;
    line["level"] = level_text(level);
    line["message"] = message;
    line["service"] = "vessiront";
    line["target"] = target;
    line["timestamp_ms"] = timestamp_ms;
    // nlohmann writes \b \t \n \f \r, other controls as lower-case \u00xx, and
    // leaves "/", U+007F and non-ASCII as UTF-8.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- formatter ---------------------------------------------------------------

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    // The payload is already the complete JSON line, so the message's own level, time and logger
    // name are left out here.
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
}

// spdlog clones a formatter when it has to serve several sinks, so each sink can own one.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

// ---- file sink ---------------------------------------------------------------

CappedFileSink::CappedFileSink(std::filesystem::path file, uint64_t limit)
    : file_path_(std::move(file)), limit_(limit) {}

CappedFileSink::~CappedFileSink() { close_(); }

// Opens for appending, so lines from an earlier run are kept and their size counts towards the
// limit. A failure to create the folder is not checked separately, as fopen then fails too.
bool CappedFileSink::open_() {
    std::error_code ec;
    if (file_path_.has_parent_path()) std::filesystem::create_directories(file_path_.parent_path(), ec);
    file_ = std::fopen(file_path_.c_str(), "ab");
    if (!file_) return false;
    auto size = std::filesystem::file_size(file_path_, ec);
    size_ = ec ? 0 : size;
    return true;
}

void CappedFileSink::close_() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    size_ = 0;
}

void CappedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const uint64_t length = formatted.size();

    // Opening is tried again for each line while there is no file, so logging resumes once the
    // path becomes usable; lines until then are lost.
    if (!file_ && !open_()) return;
    // With a limit of 40000 and 39990 bytes in the file, a 10-byte line still fits, while a
    // 20-byte line would reach 40010 and starts the file again. The size_ > 0 test lets a line
    // longer than the limit go whole into an empty file instead of restarting it for nothing.
    if (size_ > 0 && size_ + length > limit_) {
        close_();
        std::error_code ec;
        std::filesystem::remove(file_path_, ec);
        // Mode "wb" also empties the file if the removal failed. If opening fails, file_ is null
        // and the next line goes through open_ again.
        file_ = std::fopen(file_path_.c_str(), "wb");
        if (!file_) return;
        size_ = 0;
    }
    const size_t written = std::fwrite(formatted.data(), 1, formatted.size(), file_);
    // Flushing after every line hands it to the system at once and reveals write errors that
    // buffering would hide.
    if (written != formatted.size() || std::fflush(file_) != 0) {
        // Lost or partly written; reopen and re-measure on the next line.
        close_();
        return;
    }
    size_ += length;
}

void CappedFileSink::flush_() {
    if (file_) std::fflush(file_);
}

// ---- facility ----------------------------------------------------------------

Facility::Facility(std::vector<spdlog::sink_ptr> sinks, WallClock clock)
    : spdlog::logger("app_lib", sinks.begin(), sinks.end()), clock_(std::move(clock)) {
    set_formatter(std::make_unique<LineFormatter>());
    // Debug and trace records fail should_log at this level.
    set_level(spdlog::level::info);
}

void Facility::write_record(Level level, std::string_view target, std::string_view message) {
    auto lvl = to_spdlog(level);
    // Repeats the test made by enabled(), because write() can be called without it.
    if (!should_log(lvl)) return;
    // One reading of the clock and one line for every output.
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    const std::string line = format_log_record(level, target, message, timestamp_ms(now));
    // The message only views target and line, so both must outlive log_it_.
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 lvl, spdlog::string_view_t(line.data(), line.size()));
    // The line is ready, so this skips spdlog's own formatting calls and goes straight to the
    // sinks; the flags mean enabled and no backtrace.
    log_it_(msg, true, false);
}

void install(std::shared_ptr<Facility> facility) { g_facility.store(std::move(facility)); }

Status init_logging(const std::filesystem::path& log_folder) {
    std::error_code ec;
    std::filesystem::create_directories(log_folder, ec);
    // An existing folder is no error for create_directories, so the second test confirms that the
    // path really is a folder. The file itself is not opened here, so success says nothing about
    // it.
    if (ec || !std::filesystem::is_directory(log_folder, ec)) {
        return err("cannot create log folder " + log_folder.string() + ": " +
                   (ec ? ec.message() : std::string("not a folder")));
    }
    std::vector<spdlog::sink_ptr> sinks;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        sinks.push_back(std::make_shared<CappedFileSink>(log_folder / kLogFileName));
        install(std::make_shared<Facility>(std::move(sinks)));
    } catch (const std::exception& e) {
        return err(std::string("cannot set up logging: ") + e.what());
    }
    return Status::success();
}

bool enabled(Level level) {
    auto facility = g_facility.load();
    return facility && facility->should_log(to_spdlog(level));
}

void write(Level level, std::string_view target, std::string_view message) {
    auto facility = g_facility.load();
    if (!facility) return;
    try {
        // Formatting or allocation may throw; the exception ends here and the record is given up.
        facility->write_record(level, target, message);
    } catch (...) {
    }
}

void log_page_record(int level_number, std::string_view message, std::optional<std::string_view> location) {
    Level level;
    // Page numbers rise with severity while the Level enumerators start at Error, so a cast would
    // be wrong: page level 5 is Error, whose enumerator value is 0.
    switch (level_number) {
        case 1: level = Level::Trace; break;
        case 2: level = Level::Debug; break;
        case 3: level = Level::Info; break;
        case 4: level = Level::Warn; break;
        case 5: level = Level::Error; break;
        default: return;
    }
    // Avoids building the target string for a record that would be dropped.
    if (!enabled(level)) return;
    if (!location) {
        write(level, "webview", message);
        return;
    }
    // A location of main.js gives the target webview::main.js; an empty but present location gives
    // webview:: alone.
    std::string target = "webview::";
    target.append(*location);
    write(level, target, message);
}

}  // namespace app::log
