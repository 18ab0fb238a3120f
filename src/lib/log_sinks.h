#pragma once
// The pieces of the log facility over spdlog: the record formatter, the
// size-capped file sink and the logger that takes a target per record.
// Most code only needs lib/log.h; this header is for start-up and tests.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "lib/log.h"

namespace app::log {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Writes the line the facility formatted (the record's payload) and a line
// feed, so every output receives the same bytes.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// Appends lines to one file. Before a line would take a non-empty file past
// `limit` bytes, the file is deleted and started again; no older file is kept.
// The file is opened on the first line and its size taken from the file
// system, so lines of earlier runs count. Size check and write happen under
// the sink's lock. A line that cannot be written is lost; the next line tries
// to open the file again.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CappedFileSink(std::filesystem::path file, uint64_t limit = kLogFileLimit);
    ~CappedFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool open_();
    void close_();

    std::filesystem::path file_path_;
    uint64_t limit_;
    std::FILE* file_ = nullptr;
    uint64_t size_ = 0;
};

// A spdlog logger whose records each carry their own target. Level filter
// INFO. A record is formatted once, with one reading of `clock` (the system
// clock by default), and that line goes to every sink.
class Facility final : public spdlog::logger {
public:
    explicit Facility(std::vector<spdlog::sink_ptr> sinks, WallClock clock = {});
    void write_record(Level level, std::string_view target, std::string_view message);

private:
    WallClock clock_;
};

// Makes `facility` the process-wide one (null uninstalls). Thread-safe.
void install(std::shared_ptr<Facility> facility);

}  // namespace app::log
