#pragma once
// Google's Gemini API: the streamed request and its payloads.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/client/prompt.h"
#include "ai/client/provider_request.h"
#include "ai/client/stream_event.h"

namespace app::ai {

inline constexpr std::string_view kGeminiHost = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiModel = "gemini-3.5-flash-lite";

ProviderRequest build_gemini_request(const PromptInput& input, std::string_view api_key);

// The events of one payload, in order; anything unknown yields nothing.
std::vector<StreamEvent> parse_gemini_payload(const nlohmann::json& payload);
// The text parts of a candidate, thoughts skipped; empty texts included.
std::vector<std::string> gemini_answer_text(const nlohmann::json& candidate);

}  // namespace app::ai
