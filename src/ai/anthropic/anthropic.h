#pragma once
// Anthropic's Messages API: the streamed request and its event payloads.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/client/prompt.h"
#include "ai/client/provider_request.h"
#include "ai/client/stream_event.h"

namespace app::ai {

inline constexpr std::string_view kAnthropicHost = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicModel = "claude-haiku-5-5";

ProviderRequest build_anthropic_request(const PromptInput& input, std::string_view api_key);

// The events of one payload, in order; anything unknown yields nothing.
std::vector<StreamEvent> parse_anthropic_event(const nlohmann::json& payload);
// The "text" of a delta object, when it is a string.
const std::string* anthropic_delta_text(const nlohmann::json& delta);
// The "output_tokens" of the event's "usage" object, else 0.
uint64_t anthropic_output_tokens(const nlohmann::json& payload);

}  // namespace app::ai
