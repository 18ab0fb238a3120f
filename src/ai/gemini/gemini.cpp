#include "ai/gemini/gemini.h"

namespace app::ai {

namespace {

using nlohmann::json;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

ProviderRequest build_gemini_request(const PromptInput& input, std::string_view api_key) {
    json parts = json::array();
    for (auto& block : build_system_prompt(input)) parts.push_back({{"text", std::move(block)}});
    json body{
        {"contents", json::array({{{"parts", json::array({{{"text", build_user_message(input)}}})}, {"role", "user"}}})},
        {"generationConfig", {{"maxOutputTokens", 2000}}},
        {"systemInstruction", {{"parts", std::move(parts)}}},
    };
    if (input.web_search) body["tools"] = json::array({{{"google_search", json::object()}}});

    ProviderRequest request;
    request.path = "/v1beta/models/";
    request.path.append(kGeminiModel).append(":streamGenerateContent?alt=sse");
    request.headers = {{"x-goog-api-key", std::string(api_key)}};
    request.body = compact(body);
    return request;
}

std::vector<std::string> gemini_answer_text(const nlohmann::json& candidate) {
    std::vector<std::string> texts;
    const json* content = member(candidate, "content");
    const json* parts = content ? member(*content, "parts") : nullptr;
    if (!parts || !parts->is_array()) return texts;
    for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        const json* thought = member(part, "thought");
        if (thought && thought->is_boolean() && thought->get<bool>()) continue;
        const json* text = member(part, "text");
        if (text && text->is_string()) texts.push_back(text->get<std::string>());
    }
    return texts;
}

std::vector<StreamEvent> parse_gemini_payload(const nlohmann::json& payload) {
    std::vector<StreamEvent> events;
    // A stream that fails part-way ends with an error object; nothing else in it counts.
    if (const json* error = member(payload, "error"); error && !error->is_null()) {
        const json* message = member(*error, "message");
        events.emplace_back(std::in_place_type<ErrorEvent>,
                            ErrorEvent{message && message->is_string() ? message->get<std::string>()
                                                                       : std::string("Stream error")});
        return events;
    }
    if (const json* feedback = member(payload, "promptFeedback"); feedback && member(*feedback, "blockReason")) {
        events.emplace_back(std::in_place_type<StopEvent>, StopEvent{StopReason::Refused, 0});
        return events;
    }

    const json* candidates = member(payload, "candidates");
    const json* candidate =
        candidates && candidates->is_array() && !candidates->empty() ? &(*candidates)[0] : nullptr;
    if (candidate) {
        for (auto& text : gemini_answer_text(*candidate))
            events.emplace_back(std::in_place_type<TextEvent>, TextEvent{std::move(text)});
        const json* grounding = member(*candidate, "groundingMetadata");
        const json* queries = grounding ? member(*grounding, "webSearchQueries") : nullptr;
        if (queries && queries->is_array() && !queries->empty()) events.emplace_back(std::in_place_type<WebSearchEvent>);
    }

    uint64_t output = 0;
    if (const json* usage = member(payload, "usageMetadata"); usage && usage->is_object()) {
        output = saturating_add(token_count(member(*usage, "candidatesTokenCount")),
                                token_count(member(*usage, "thoughtsTokenCount")));
        events.emplace_back(std::in_place_type<UsageEvent>,
                            UsageEvent{token_count(member(*usage, "promptTokenCount")),
                                       token_count(member(*usage, "cachedContentTokenCount")), output});
    }

    const json* finish = candidate ? member(*candidate, "finishReason") : nullptr;
    if (finish && finish->is_string()) {
        const auto& reason = finish->get_ref<const std::string&>();
        StopReason stop = StopReason::Other;
        if (reason == "STOP")
            stop = StopReason::Normal;
        else if (reason == "MAX_TOKENS")
            stop = StopReason::MaxTokens;
        else if (reason == "SAFETY" || reason == "SPII" || reason == "BLOCKLIST" || reason == "RECITATION" ||
                 reason == "PROHIBITED_CONTENT")
            stop = StopReason::Refused;
        events.emplace_back(std::in_place_type<StopEvent>, StopEvent{stop, output});
    }
    return events;
}

}  // namespace app::ai
