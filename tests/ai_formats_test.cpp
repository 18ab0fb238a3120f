// The two providers' wire formats: exact request bodies and headers, and the
// translation of stream payloads into provider-neutral events.
#include <gtest/gtest.h>

#include "ai/anthropic/anthropic.h"
#include "ai/gemini/gemini.h"

using namespace app;
using namespace app::ai;
using nlohmann::json;

namespace {

// A text as a JSON string literal.
std::string q(const std::string& text) { return json(text).dump(); }

struct Inputs {
    DocumentContext docs{{{"a.txt", "Alpha"}}, false};
    PromptInput with(const char* notes, bool whole_docs, bool web) {
        PromptInput in;
        in.notes = notes;
        in.conversation = "Them: hi";
        in.question = "Q?";
        in.documents = whole_docs ? &docs : nullptr;
        in.web_search = web;
        return in;
    }
};

}  // namespace

TEST(AnthropicRequest, ExactBodyForOneToThreeSystemBlocksWithAndWithoutWeb) {
    Inputs inputs;
    struct Case {
        const char* notes;
        bool docs;
        bool web;
    };
    for (const Case c : {Case{"", false, false}, Case{"N", false, true}, Case{"N", true, false}, Case{"", true, true}}) {
        const PromptInput in = inputs.with(c.notes, c.docs, c.web);
        const auto blocks = build_system_prompt(in);
        SCOPED_TRACE(std::to_string(blocks.size()) + " blocks, web " + std::to_string(c.web));
        std::string system = "[";
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (i) system += ",";
            system += "{";
            if (i + 1 == blocks.size()) system += "\"cache_control\":{\"type\":\"ephemeral\"},";
            system += "\"text\":" + q(blocks[i]) + ",\"type\":\"text\"}";
        }
        system += "]";
        const std::string expected =
            "{\"max_tokens\":2000,\"messages\":[{\"content\":" + q(build_user_message(in)) +
            ",\"role\":\"user\"}],\"model\":\"claude-haiku-5-5\",\"output_config\":{\"effort\":\"low\"},"
            "\"stream\":true,\"system\":" +
            system +
            (c.web ? ",\"tools\":[{\"max_uses\":1,\"name\":\"web_search\",\"type\":\"web_search_20250305\"}]" : "") +
            "}";
        const ProviderRequest req = build_anthropic_request(in, "sk-test-key");
        EXPECT_EQ(req.body, expected);
        EXPECT_EQ(req.path, "/v1/messages");
        EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"x-api-key", "sk-test-key"}, {"anthropic-version", "2023-06-01"}}));
        EXPECT_EQ(req.body.find("sk-test-key"), std::string::npos);
    }
}

TEST(GeminiRequest, ExactBodyForOneToThreeSystemBlocksWithAndWithoutWeb) {
    Inputs inputs;
    struct Case {
        const char* notes;
        bool docs;
        bool web;
    };
    for (const Case c : {Case{"", false, true}, Case{"N", false, false}, Case{"N", true, true}}) {
        const PromptInput in = inputs.with(c.notes, c.docs, c.web);
        const auto blocks = build_system_prompt(in);
        SCOPED_TRACE(std::to_string(blocks.size()) + " blocks, web " + std::to_string(c.web));
        std::string parts;
        for (size_t i = 0; i < blocks.size(); ++i) parts += std::string(i ? "," : "") + "{\"text\":" + q(blocks[i]) + "}";
        const std::string expected = "{\"contents\":[{\"parts\":[{\"text\":" + q(build_user_message(in)) +
                                     "}],\"role\":\"user\"}],\"generationConfig\":{\"maxOutputTokens\":2000},"
                                     "\"systemInstruction\":{\"parts\":[" +
                                     parts + "]}" + (c.web ? ",\"tools\":[{\"google_search\":{}}]" : "") + "}";
        const ProviderRequest req = build_gemini_request(in, "AIza-test");
        EXPECT_EQ(req.body, expected);
        EXPECT_EQ(req.path, "/v1beta/models/gemini-3.5-flash-lite:streamGenerateContent?alt=sse");
        EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{{"x-goog-api-key", "AIza-test"}}));
    }
}

TEST(AnthropicEvents, PayloadsTranslateAsTabled) {
    struct Case {
        const char* payload;
        std::vector<StreamEvent> events;
    };
    const Case cases[] = {
        {R"({"type":"message_start","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":900,"cache_creation_input_tokens":50,"output_tokens":3}}})",
         {UsageEvent{1050, 900, 0}}},
        {R"({"type":"message_start","message":{"usage":{"input_tokens":-1,"cache_read_input_tokens":2.5}}})",
         {UsageEvent{0, 0, 0}}},
        {R"({"type":"message_start","message":{}})", {}},
        {R"({"type":"message_start","message":{"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":5}}})",
         {UsageEvent{UINT64_MAX, 5, 0}}},
        {R"({"type":"content_block_start","content_block":{"type":"server_tool_use","name":"web_search"}})",
         {WebSearchEvent{}}},
        {R"({"type":"content_block_start","content_block":{"type":"text","text":""}})", {}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})", {TextEvent{"Hi"}}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})", {TextEvent{""}}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q\""}})", {}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})", {}},
        {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":42}})",
         {StopEvent{StopReason::Normal, 42}}},
        {R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence"}})", {StopEvent{StopReason::Normal, 0}}},
        {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":2000}})",
         {StopEvent{StopReason::MaxTokens, 2000}}},
        {R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})", {StopEvent{StopReason::Refused, 0}}},
        {R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})", {StopEvent{StopReason::Other, 0}}},
        {R"({"type":"message_delta","delta":{}})", {StopEvent{StopReason::Other, 0}}},
        {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", {ErrorEvent{"Overloaded"}}},
        {R"({"type":"error","error":{"message":7}})", {ErrorEvent{"Stream error"}}},
        {R"({"type":"error"})", {ErrorEvent{"Stream error"}}},
        {R"({"type":"ping"})", {}},
        {R"({"type":"content_block_stop","index":0})", {}},
        {R"({"type":"message_stop"})", {}},
        {R"({"delta":{"type":"text_delta","text":"x"}})", {}},
        {R"([1,2])", {}},
        {R"("text")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_anthropic_event(json::parse(c.payload)), c.events) << c.payload;
}

TEST(GeminiEvents, PayloadsTranslateAsTabled) {
    struct Case {
        const char* payload;
        std::vector<StreamEvent> events;
    };
    const Case cases[] = {
        {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})", {TextEvent{"a"}, TextEvent{"b"}}},
        {R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":""},7,{"inlineData":{}}]}}]})",
         {TextEvent{""}}},
        {R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":4,"candidatesTokenCount":20,"thoughtsTokenCount":5}})",
         {TextEvent{"x"}, UsageEvent{10, 4, 25}, StopEvent{StopReason::MaxTokens, 25}}},
        {R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
         {StopEvent{StopReason::Refused, 0}}},
        {R"({"promptFeedback":{"blockReason":null}})", {StopEvent{StopReason::Refused, 0}}},
        {R"({"promptFeedback":{}})", {}},
        {R"({"candidates":[{"groundingMetadata":{"webSearchQueries":["price"]}}]})", {WebSearchEvent{}}},
        {R"({"candidates":[{"groundingMetadata":{"webSearchQueries":[]}}]})", {}},
        {R"({"candidates":[{"finishReason":"STOP"}]})", {StopEvent{StopReason::Normal, 0}}},
        {R"({"candidates":[{"finishReason":"RECITATION"}]})", {StopEvent{StopReason::Refused, 0}}},
        {R"({"candidates":[{"finishReason":"PROHIBITED_CONTENT"}]})", {StopEvent{StopReason::Refused, 0}}},
        {R"({"candidates":[{"finishReason":"OTHER"}]})", {StopEvent{StopReason::Other, 0}}},
        {R"({"candidates":[{"finishReason":3}]})", {}},
        {R"({"candidates":[],"usageMetadata":{"candidatesTokenCount":120}})", {UsageEvent{0, 0, 120}}},
        {R"({"usageMetadata":{"candidatesTokenCount":18446744073709551615,"thoughtsTokenCount":1},"candidates":[{"finishReason":"STOP"}]})",
         {UsageEvent{0, 0, UINT64_MAX}, StopEvent{StopReason::Normal, UINT64_MAX}}},
        {R"({"usageMetadata":"none"})", {}},
        // A stream that fails part-way sends an error object in place of a candidate.
        {R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})",
         {ErrorEvent{"The model is overloaded. Please try again later."}}},
        {R"({"error":{"code":500,"message":7},"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}]})",
         {ErrorEvent{"Stream error"}}},
        {R"({"error":"INTERNAL"})", {ErrorEvent{"Stream error"}}},
        {R"({"error":null,"candidates":[{"finishReason":"STOP"}]})", {StopEvent{StopReason::Normal, 0}}},
        {R"({"candidates":{"0":{}}})", {}},
        {R"(null)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_gemini_payload(json::parse(c.payload)), c.events) << c.payload;
}
