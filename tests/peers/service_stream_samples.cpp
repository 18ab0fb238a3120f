// Prints, as one JSON object, sample streams and messages made by the C++
// tests' service builders, for the end-to-end check that reads them through
// the services' official client libraries. Each sample says what a client
// should make of it.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/service_streams.h"

using namespace app::test_peers;
using nlohmann::json;

namespace {
// The pieces are glued with nothing between them, because each one already ends in the blank line
// that closes its event.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}
}  // namespace

int main() {
    AnthropicStream plain;
    // The tag is cut across two deltas, "[no" and "tes]", so a client finds it only after joining
    // them. The three escaped bytes are one UTF-8 dash; they must stay in one string, since dump()
    // throws on broken UTF-8.
    plain.texts = {"[no", "tes]\n- We charge $49 \xE2\x80\x94 per seat"};
    plain.input = 10;
    plain.cache_read = 90;
    plain.output_tokens = 12;
    AnthropicStream searched;
    searched.texts = {"[web]\n- Rates rose"};
    searched.web_search = true;
    searched.stop_reason = "max_tokens";
    AnthropicStream refused;
    // No texts: the stream still opens and closes a text block, and the expected text is empty.
    refused.stop_reason = "refusal";

    json anthropic = json::array();
    // Body and expected values come from the same struct, so a changed sample cannot disagree with
    // its own expectations.
    auto add_anthropic = [&](const char* name, const AnthropicStream& s) {
        anthropic.push_back({{"name", name},
                             {"body", joined(anthropic_stream(s))},
                             {"text", [&] {
                                  std::string t;
                                  for (const auto& x : s.texts) t += x;
                                  return t;
                              }()},
                             {"stop_reason", s.stop_reason},
                             {"web_search", s.web_search},
                             {"input_tokens", s.input},
                             {"cache_read_input_tokens", s.cache_read},
                             {"output_tokens", s.output_tokens}});
    };
    add_anthropic("text", plain);
    add_anthropic("web search", searched);
    add_anthropic("refusal", refused);
    // The body breaks off at the error, with its text block still open and no closing message
    // events.
    json anthropic_errors = json::array(
        {{{"name", "error mid-stream"},
          {"body", anthropic_message_start(10) + anthropic_text_start() + anthropic_text("[notes") +
                       anthropic_error("Overloaded")},
          {"error_type", "overloaded_error"}}});

    json gemini = json::array();
    // The three chunks carry text, then text with a query, then only the finish reason and usage.
    // The text expected is the first two joined.
    gemini.push_back({{"name", "text, search and max tokens"},
                      {"body", gemini_text("[general]\n- A") + gemini_chunk({" b"}, "", std::nullopt, {"x"}) +
                                   gemini_chunk({}, "MAX_TOKENS", GeminiUsage(5, 2000))},
                      {"text", "[general]\n- A b"},
                      {"finish_reason", "MAX_TOKENS"},
                      {"web_search_queries", {"x"}},
                      {"prompt_tokens", 5},
                      {"candidates_tokens", 2000}});
    // Thought tokens stay out of the expected candidate count: 120, not 127.
    gemini.push_back({{"name", "usage with cached and thought tokens"},
                      {"body", gemini_chunk({"[notes]\n- a"}, "STOP", GeminiUsage(50, 120, 18, 7))},
                      {"text", "[notes]\n- a"},
                      {"finish_reason", "STOP"},
                      {"prompt_tokens", 50},
                      {"candidates_tokens", 120}});

    // The builders return text; parsing it back nests real objects in the output instead of quoted
    // strings. The second sample is a blank interim result, which has a transcript of spaces but
    // no words.
    json deepgram = json::array({json::parse(deepgram_results("  hello there ", true, false, 1.5, 2)),
                                 json::parse(deepgram_results("   ", false, false, 3.5, 0.5)),
                                 json::parse(deepgram_utterance_end(2.1)), json::parse(deepgram_metadata())});

    const json out = {{"anthropic", anthropic},
                      {"anthropic_errors", anthropic_errors},
                      {"gemini", gemini},
                      {"deepgram", deepgram}};
    std::fputs((out.dump() + "\n").c_str(), stdout);
    return 0;
}
