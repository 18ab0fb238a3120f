/*
 * Installs a log facility that writes to a string stream, and removes it again on destruction.
 * Tests create the capture first, run the code, then read the records raw, as JSON or as short
 * summaries, each built afresh from the whole text.
 */
#pragma once
// Captures the native log records written while it lives.
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/log_sinks.h"

namespace app::test_support {

class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        log::install(std::make_shared<log::Facility>(std::vector<spdlog::sink_ptr>{sink}));
    }
    // Runs before out_ is destroyed, so the installed facility no longer leads to the stream that
    // its sink refers to.
    ~LogCapture() { log::install(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return out_.str(); }
    // The records as parsed JSON lines.
    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(out_.str());
        // parse throws on a line that is not valid JSON.
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // "LEVEL target message" per record, for compact comparisons.
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (auto& l : lines())
            out.push_back(l["level"].get<std::string>() + " " + l["target"].get<std::string>() + " " +
                          l["message"].get<std::string>());
        return out;
    }

private:
    std::ostringstream out_;
};

}  // namespace app::test_support
