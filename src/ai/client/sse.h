#pragma once
// Reading a server-sent-event stream: complete lines only, data lines only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::ai {

// The payload of a data line ("data:" then the rest, less one leading space),
// or nothing for any other line (event lines, comments, empty lines).
std::optional<std::string_view> sse_data_payload(std::string_view line);

// Collects body bytes and hands out the data payloads of the complete lines.
// Bytes after the last line feed wait for later chunks; at the end of the
// stream they are never processed.
class SseReader {
public:
    // An unterminated line longer than this is dropped whole when it ends.
    static constexpr size_t kMaxLineBytes = 1 << 20;

    explicit SseReader(size_t max_line_bytes = kMaxLineBytes) : max_line_(max_line_bytes) {}

    // The payloads of the lines this chunk completes, in order. Each line is
    // decoded as UTF-8 with invalid sequences replaced by U+FFFD, and loses
    // one trailing carriage return.
    std::vector<std::string> push(std::string_view chunk);

private:
    std::string buffer_;
    size_t max_line_;
    bool skipping_ = false;  // inside a line that grew past the limit
};

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace app::ai
