#include "ai/client/sse.h"

#include <unicode/utf8.h>

namespace app::ai {

std::optional<std::string_view> sse_data_payload(std::string_view line) {
    if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
    std::string_view payload = line.substr(5);
    if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    return payload;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

std::vector<std::string> SseReader::push(std::string_view chunk) {
    std::vector<std::string> payloads;
    const size_t last_lf = chunk.rfind('\n');
    if (last_lf == std::string_view::npos) {
        if (!skipping_) {
            buffer_.append(chunk);
            if (buffer_.size() > max_line_) {
                // A line this long is no event of ours; drop it when it ends.
                buffer_.clear();
                skipping_ = true;
            }
        }
        return payloads;
    }

    std::string_view head = chunk.substr(0, last_lf + 1);
    std::string taken;
    if (skipping_) {
        // The overlong line ends at the first line feed of this chunk.
        const size_t first_lf = head.find('\n');
        taken.assign(head.substr(first_lf + 1));
        skipping_ = false;
    } else {
        taken = std::move(buffer_);
        taken.append(head);
    }
    buffer_.assign(chunk.substr(last_lf + 1));
    if (buffer_.size() > max_line_) {
        buffer_.clear();
        skipping_ = true;
    }

    const std::string text = utf8_lossy(taken);
    size_t from = 0;
    while (from < text.size()) {
        size_t lf = text.find('\n', from);
        if (lf == std::string::npos) break;
        std::string_view line(text.data() + from, lf - from);
        from = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto payload = sse_data_payload(line)) payloads.emplace_back(*payload);
    }
    return payloads;
}

}  // namespace app::ai
