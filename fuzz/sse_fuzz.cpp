// libFuzzer target: an answer stream's body through the SSE reader and both
// providers' event parsers. The first byte says how the body is cut into
// chunks: the payloads must not depend on the cut, and are valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/anthropic/anthropic.h"
#include "ai/client/sse.h"
#include "ai/gemini/gemini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    app::ai::SseReader whole;
    const std::vector<std::string> expected = whole.push(body);
    app::ai::SseReader cut;
    app::ai::SseReader short_lines(16);  // reaches the overlong-line path
    std::vector<std::string> payloads;
    for (size_t at = 0; at < body.size(); at += step) {
        const std::string_view chunk = body.substr(at, step);
        for (auto& p : cut.push(chunk)) payloads.push_back(std::move(p));
        short_lines.push(chunk);
    }
    if (payloads != expected) std::abort();

    for (const std::string& payload : payloads) {
        if (app::ai::utf8_lossy(payload) != payload) std::abort();
        // As the answer stream reads them.
        const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
        if (parsed.is_discarded()) continue;
        app::ai::parse_anthropic_event(parsed);
        app::ai::parse_gemini_payload(parsed);
    }
    return 0;
}
