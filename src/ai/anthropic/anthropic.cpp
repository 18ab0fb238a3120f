/*
 * Builds the JSON body and headers of a streamed Messages API request, and turns each decoded
 * event payload of the answer into the provider-neutral stream events. Parsing keeps no state
 * between payloads, so usage comes out in two parts: input counts from message_start, output
 * tokens with the stop event from message_delta. Lookups go through helpers that give null for an
 * absent path, which lets unknown or incomplete payloads pass without an exception.
 */
#include "ai/anthropic/anthropic.h"

namespace app::ai {

namespace {

using nlohmann::json;

// Dumped compact; a plain json object keeps its keys in byte order.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Walks one key at a time and stops at the first that is absent. The result points into root, so
// it is valid only while root lives unchanged.
const json* pointer(const json& root, std::initializer_list<const char*> path) {
    const json* at = &root;
    for (const char* key : path) {
        at = member(*at, key);
        if (!at) return nullptr;
    }
    return at;
}

// A value of another type gives null just like an absent one, so callers need a single test.
const std::string* string_at(const json& root, std::initializer_list<const char*> path) {
    const json* value = pointer(root, path);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

ProviderRequest build_anthropic_request(const PromptInput& input, std::string_view api_key) {
    json system = json::array();
    const auto blocks = build_system_prompt(input);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // A cache mark covers the whole prompt up to its block, so one is enough: of three blocks
        // only index 2 gets it.
        json block{{"text", blocks[i]}, {"type", "text"}};
        // The stable blocks come first, so the cache mark goes on the last one.
        if (i + 1 == blocks.size()) block["cache_control"] = {{"type", "ephemeral"}};
        system.push_back(std::move(block));
    }
    json body{
        {"max_tokens", 2000},
        {"messages", json::array({{{"content", build_user_message(input)}, {"role", "user"}}})},
        {"model", kAnthropicModel},
        {"output_config", {{"effort", "low"}}},
        {"stream", true},
        {"system", std::move(system)},
    };
    if (input.web_search)
        body["tools"] = json::array({{{"max_uses", 1}, {"name", "web_search"}, {"type", "web_search_20250305"}}});

    ProviderRequest request;
    request.path = "/v1/messages";
    request.headers = {{"x-api-key", std::string(api_key)}, {"anthropic-version", "2023-06-01"}};
    request.body = compact(body);
    return request;
}

const std::string* anthropic_delta_text(const nlohmann::json& delta) { return string_at(delta, {"text"}); }

uint64_t anthropic_output_tokens(const nlohmann::json& payload) {
    return token_count(pointer(payload, {"usage", "output_tokens"}));
}

std::vector<StreamEvent> parse_anthropic_event(const nlohmann::json& payload) {
    std::vector<StreamEvent> events;
    const std::string* type = string_at(payload, {"type"});
    if (!type) return events;

    if (*type == "message_start") {
        const json* usage = pointer(payload, {"message", "usage"});
        if (!usage) return events;
        const uint64_t cache_read = token_count(member(*usage, "cache_read_input_tokens"));
        // The API's input_tokens leaves out cached tokens, so the three counts are added: 50 new,
        // 1200 read and 300 written give 1550, of which 1200 are reported as cache reads. The
        // additions saturate so that huge counts can't wrap.
        const uint64_t input = saturating_add(
            saturating_add(token_count(member(*usage, "input_tokens")), cache_read),
            token_count(member(*usage, "cache_creation_input_tokens")));
        events.push_back(UsageEvent{input, cache_read, 0});
    } else if (*type == "content_block_start") {
        const std::string* block = string_at(payload, {"content_block", "type"});
        // Web search is the only tool the request offers, so the tool's name isn't checked.
        if (block && *block == "server_tool_use") events.push_back(WebSearchEvent{});
    } else if (*type == "content_block_delta") {
        const json* delta = member(payload, "delta");
        const std::string* kind = delta ? string_at(*delta, {"type"}) : nullptr;
        const std::string* text = delta ? anthropic_delta_text(*delta) : nullptr;
        if (kind && *kind == "text_delta" && text) events.push_back(TextEvent{*text});
    } else if (*type == "message_delta") {
        // An absent, null or unlisted stop reason stays Other, and the stop event is still sent
        // with its token count.
        StopReason reason = StopReason::Other;
        if (const std::string* stop = string_at(payload, {"delta", "stop_reason"})) {
            if (*stop == "end_turn" || *stop == "stop_sequence")
                reason = StopReason::Normal;
            else if (*stop == "max_tokens")
                reason = StopReason::MaxTokens;
            else if (*stop == "refusal")
                reason = StopReason::Refused;
        }
        events.push_back(StopEvent{reason, anthropic_output_tokens(payload)});
    } else if (*type == "error") {
        const std::string* message = string_at(payload, {"error", "message"});
        events.push_back(ErrorEvent{message ? *message : std::string("Stream error")});
    }
    return events;
}

}  // namespace app::ai
