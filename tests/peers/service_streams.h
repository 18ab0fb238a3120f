/*
 * Builds, as strings, the messages that three services stream to a client. For Anthropic and
 * Gemini, small builders fill in a JSON payload and pass it to a wrapper that frames it as a
 * server-sent event; the Deepgram builders return bare JSON with no framing. anthropic_stream puts
 * the Anthropic pieces in order for a whole answer, while a caller who uses the single builders
 * has to keep the order and the block indexes right. Nothing is shared between calls, and ids and
 * model names are fixed, so equal arguments give equal text.
 */
#pragma once
// The outside services' messages as the C++ tests send them, shaped after
// what the services really send: Anthropic's named events with their full
// payloads, Gemini's chunks with role, index and metadata, Deepgram's
// "Results" with channel index, metadata, confidence and words. The
// end-to-end suite reads the samples of `service_stream_samples` through
// the services' official client libraries, so these cannot drift.
#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::test_peers {

// ---- Anthropic Messages API, streamed ----

// One event: its `event:` line names the payload's type, as the API sends it.
inline std::string anthropic_event(const nlohmann::json& payload) {
    // The event name is read from the payload, so the two cannot differ; a payload without a type
    // gets an empty name. dump() without indent escapes line breaks inside strings, which keeps
    // the payload on its single data line. A ping becomes "event: ping", then "data:
    // {"type":"ping"}", then a blank line.
    return "event: " + payload.value("type", std::string()) + "\ndata: " + payload.dump() + "\n\n";
}

// One event whose JSON is written by hand, for text a serializer never writes
// (lone surrogate escapes).
inline std::string anthropic_raw_event(const std::string& type, const std::string& json) {
    // Both strings go in as they are: the type is not compared with the one inside the JSON, and a
    // raw line break in the JSON would split the data line.
    return "event: " + type + "\ndata: " + json + "\n\n";
}

// The three input counts are separate fields and none is added to another: input 10 with
// cache_read 90 is sent as 10 and 90. The output count here is a fixed 1; the caller's figure
// comes later, in anthropic_message_delta.
inline std::string anthropic_message_start(uint64_t input = 0, uint64_t cache_read = 0, uint64_t cache_creation = 0) {
    return anthropic_event({{"type", "message_start"},
                            {"message",
                             {{"id", "msg_01StandIn"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "claude-haiku-5-5"},
                              {"content", nlohmann::json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage",
                               {{"input_tokens", input},
                                {"cache_creation_input_tokens", cache_creation},
                                {"cache_read_input_tokens", cache_read},
                                {"output_tokens", 1}}}}}});
}
inline std::string anthropic_ping() { return anthropic_event({{"type", "ping"}}); }
// The block opens with empty text, so its content comes from the deltas that follow. Those deltas
// and the stop must carry the same index.
inline std::string anthropic_text_start(int index = 0) {
    return anthropic_event(
        {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
}
// The text must be valid UTF-8 by itself, or dump() throws; do not cut a piece in the middle of a
// multi-byte character.
inline std::string anthropic_text(const std::string& text, int index = 0) {
    return anthropic_event(
        {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
// Closes a block of any kind; the web search uses it for its tool blocks too.
inline std::string anthropic_block_stop(int index = 0) {
    return anthropic_event({{"type", "content_block_stop"}, {"index", index}});
}
// `stop_reason` empty: the field is null, as when the API gives none.
inline std::string anthropic_message_delta(const std::string& stop_reason, uint64_t output_tokens = 0) {
    // Both branches are made json values because the conditional needs one common type.
    nlohmann::json reason = stop_reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(stop_reason);
    return anthropic_event({{"type", "message_delta"},
                            {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", output_tokens}}}});
}
inline std::string anthropic_message_stop() { return anthropic_event({{"type", "message_stop"}}); }
// The outer type is "error"; the `type` argument goes in the inner object, where a client reads
// the kind of error. The message comes first so that the kind can be left out.
inline std::string anthropic_error(const std::string& message, const std::string& type = "overloaded_error") {
    return anthropic_event({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}
// One web search at `index` and `index + 1`: the tool call, then its result block.
inline std::string anthropic_web_search(int index = 0) {
    // Five events in one string. The tool call starts with an empty input, and its query follows
    // as a string of JSON in a delta; the result block comes complete in its start event and needs
    // no delta. Both blocks carry the same tool id, which ties the result to its call, so change
    // the two together. The next free index is `index + 2`.
    return anthropic_event({{"type", "content_block_start"},
                            {"index", index},
                            {"content_block",
                             {{"type", "server_tool_use"},
                              {"id", "srvtoolu_01StandIn"},
                              {"name", "web_search"},
                              {"input", nlohmann::json::object()}}}}) +
           anthropic_event({{"type", "content_block_delta"},
                            {"index", index},
                            {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"query":"current facts"})"}}}}) +
           anthropic_block_stop(index) +
           anthropic_event({{"type", "content_block_start"},
                            {"index", index + 1},
                            {"content_block",
                             {{"type", "web_search_tool_result"},
                              {"tool_use_id", "srvtoolu_01StandIn"},
                              {"content",
                               {{{"type", "web_search_result"},
                                 {"title", "Stand-in result"},
                                 {"url", "https://example.com/"},
                                 {"encrypted_content", "c3RhbmQtaW4="},
                                 {"page_age", nullptr}}}}}}}) +
           anthropic_block_stop(index + 1);
}

// What varies between sample answers. The defaults describe an answer that ends normally, without
// text or search.
struct AnthropicStream {
    // Each entry becomes one delta, so where the strings are split decides what a client receives
    // at a time; their concatenation is the answer.
    std::vector<std::string> texts;
    uint64_t input = 0, cache_read = 0, cache_creation = 0;
    bool web_search = false;
    // An empty string is sent as null, not as "".
    std::string stop_reason = "end_turn";
    uint64_t output_tokens = 20;
};

// A whole answer, one piece per event: the start, a ping, the search if
// any, one text block with a delta per text, and the end.
inline std::vector<std::string> anthropic_stream(const AnthropicStream& s) {
    // The search fills blocks 0 and 1, so the text block moves to 2; without a search it is block
    // 0.
    const int index = s.web_search ? 2 : 0;
    std::vector<std::string> out{anthropic_message_start(s.input, s.cache_read, s.cache_creation), anthropic_ping()};
    // The search goes in as one piece although it holds five events, so the number of pieces is
    // not the number of events.
    if (s.web_search) out.push_back(anthropic_web_search(0));
    // The text block is opened and closed even when there are no texts.
    out.push_back(anthropic_text_start(index));
    for (const auto& t : s.texts) out.push_back(anthropic_text(t, index));
    out.push_back(anthropic_block_stop(index));
    // The stop reason and the output count are sent after the block is closed and before the
    // message stop.
    out.push_back(anthropic_message_delta(s.stop_reason, s.output_tokens));
    out.push_back(anthropic_message_stop());
    return out;
}

// ---- Gemini streamGenerateContent?alt=sse ----

struct GeminiUsage {
    // Prompt and candidate counts must be given. The other two default to 0, which gemini_payload
    // treats as absent.
    GeminiUsage(uint64_t prompt_, uint64_t candidates_, uint64_t cached_ = 0, uint64_t thoughts_ = 0)
        : prompt(prompt_), candidates(candidates_), cached(cached_), thoughts(thoughts_) {}
    uint64_t prompt, candidates, cached, thoughts;
};

// One chunk: a part per text, then the finish reason, usage and search
// queries when given.
inline nlohmann::json gemini_payload(const std::vector<std::string>& texts, const std::string& finish_reason = {},
                                     const std::optional<GeminiUsage>& usage = {},
                                     const std::vector<std::string>& web_search_queries = {}) {
    // Made an array up front, so a chunk without texts sends an empty list of parts instead of
    // null.
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& t : texts) parts.push_back({{"text", t}});
    nlohmann::json candidate = {{"content", {{"parts", parts}, {"role", "model"}}}, {"index", 0}};
    // An empty reason leaves the key out altogether, unlike the Anthropic delta, which sends null.
    if (!finish_reason.empty()) candidate["finishReason"] = finish_reason;
    // The caller's queries are listed as given, but the source list is one fixed entry however
    // many queries there are.
    if (!web_search_queries.empty())
        candidate["groundingMetadata"] = {
            {"webSearchQueries", web_search_queries},
            {"searchEntryPoint", {{"renderedContent", "<div></div>"}}},
            {"groundingChunks", {{{"web", {{"uri", "https://example.com/"}, {"title", "example.com"}}}}}}};
    // The braces around `candidate` make the list of one that the field needs.
    nlohmann::json payload = {{"candidates", {candidate}},
                              {"modelVersion", "gemini-3.5-flash-lite"},
                              {"responseId", "StandInResponse"}};
    if (usage) {
        const GeminiUsage& u = *usage;
        // The total adds prompt, candidates and thoughts but not the cached tokens: 50, 120 and 7
        // with 18 cached give 177.
        payload["usageMetadata"] = {{"promptTokenCount", u.prompt},
                                    {"candidatesTokenCount", u.candidates},
                                    {"totalTokenCount", u.prompt + u.candidates + u.thoughts},
                                    {"promptTokensDetails", {{{"modality", "TEXT"}, {"tokenCount", u.prompt}}}}};
        // A count of 0 drops its key, so a client has to cope with the field missing.
        if (u.cached) payload["usageMetadata"]["cachedContentTokenCount"] = u.cached;
        if (u.thoughts) payload["usageMetadata"]["thoughtsTokenCount"] = u.thoughts;
    }
    return payload;
}

// The API separates its events with CRLF pairs.
inline std::string gemini_sse(const nlohmann::json& payload) { return "data: " + payload.dump() + "\r\n\r\n"; }
// Takes the JSON as text and does not check it, so a test can send a payload that the serializer
// would not write.
inline std::string gemini_raw_sse(const std::string& json) { return "data: " + json + "\r\n\r\n"; }
inline std::string gemini_chunk(const std::vector<std::string>& texts, const std::string& finish_reason = {},
                                const std::optional<GeminiUsage>& usage = {},
                                const std::vector<std::string>& web_search_queries = {}) {
    return gemini_sse(gemini_payload(texts, finish_reason, usage, web_search_queries));
}
// An ordinary chunk from the middle of an answer: one part, with no finish reason, usage or
// queries.
inline std::string gemini_text(const std::string& text) { return gemini_chunk({text}); }

// ---- Deepgram live transcription ----

// A "Results" message, the words spread evenly over the audio it covers.
inline std::string deepgram_results(const std::string& transcript, bool is_final = true, bool speech_final = true,
                                    double start = 1.0, double duration = 2.0) {
    std::vector<std::string> tokens;
    std::istringstream in(transcript);
    // Reading with >> splits on any run of whitespace and drops it at both ends; the transcript
    // itself is sent unchanged, spaces included.
    for (std::string t; in >> t;) tokens.push_back(t);
    nlohmann::json words = nlohmann::json::array();
    // Each word gets an equal share of the duration: "  hello there " from 1.5 over 2 seconds
    // gives a step of 1, so the words span 1.5 to 2.5 and 2.5 to 3.5. A blank transcript has no
    // words and must not divide by zero.
    const double step = tokens.empty() ? 0.0 : duration / static_cast<double>(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The bare form of the token: lower case, with ASCII punctuation removed except
        // apostrophes, so "Don't," becomes "don't". Bytes with the high bit set are kept, or
        // accented letters would be lost. The casts matter because isalnum and tolower are
        // undefined for negative char values.
        std::string word;
        for (char ch : tokens[i])
            if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '\'' || (ch & 0x80))
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A token of punctuation alone still gets an entry, with an empty `word`, so the list
        // stays in step with the tokens.
        words.push_back({{"word", word},
                         {"start", start + static_cast<double>(i) * step},
                         {"end", start + static_cast<double>(i + 1) * step},
                         {"confidence", 0.98},
                         {"punctuated_word", tokens[i]}});
    }
    // The two flags are independent arguments: an interim result needs both set to false, since
    // both default to true. The transcript sits in a list with one alternative.
    return nlohmann::json{
        {"type", "Results"},
        {"channel_index", {0, 1}},
        {"duration", duration},
        {"start", start},
        {"is_final", is_final},
        {"speech_final", speech_final},
        {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.98}, {"words", words}}}}}},
        {"metadata",
         {{"request_id", "5a9e2d4c-0000-4000-8000-standin00001"},
          {"model_info", {{"name", "general-nova-3"}, {"version", "2025-01-01.0"}, {"arch", "nova-3"}}},
          {"model_uuid", "40bd3654-0000-4000-8000-standin00002"}}},
        {"from_finalize", false}}
        .dump();
}
// The time is the caller's to match with the results sent before: the defaults fit, as words from
// 1.0 over 2.0 seconds end at 3.0.
inline std::string deepgram_utterance_end(double last_word_end = 3.0) {
    return nlohmann::json{{"type", "UtteranceEnd"}, {"channel", {0, 1}}, {"last_word_end", last_word_end}}.dump();
}
inline std::string deepgram_metadata(double duration = 3.0) {
    return nlohmann::json{{"type", "Metadata"},
                          {"transaction_key", "deprecated"},
                          {"request_id", "5a9e2d4c-0000-4000-8000-standin00001"},
                          {"sha256", std::string(64, '0')},
                          {"created", "2025-01-01T00:00:00.000Z"},
                          {"duration", duration},
                          {"channels", 1}}
        .dump();
}

}  // namespace app::test_peers
