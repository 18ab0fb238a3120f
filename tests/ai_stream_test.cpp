// Reading an answer's stream: lines and data payloads, the status mapping,
// the end rules, and the leading source tag.
#include <gtest/gtest.h>

#include "ai/client/ai_error.h"
#include "ai/client/sse.h"
#include "ai/source/source_tag.h"
#include "answers/answer_task.h"
#include "peers/service_streams.h"

using namespace app;
using namespace app::ai;

// ---- server-sent events --------------------------------------------------------

TEST(SseReader, SplitsAndLineFormsGiveTheSamePayloads) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> payloads;
    };
    const Case cases[] = {
        {"one line", {"data: {\"a\":1}\n"}, {"{\"a\":1}"}},
        {"split mid-line", {"da", "ta: {\"a\"", ":1}\n"}, {"{\"a\":1}"}},
        {"split inside a multi-byte character", {"data: \"\xC3", "\xA9\xF0\x9F", "\x98\x80\"\n"}, {"\"é😀\""}},
        {"CRLF", {"data: x\r\n\r\ndata: y\r\n"}, {"x", "y"}},
        {"no space after the colon", {"data:x\n"}, {"x"}},
        {"only one space removed", {"data:  x\n"}, {" x"}},
        {"bare data line", {"data:\n"}, {""}},
        {"too short to be data", {"data\n"}, {}},
        {"event lines, comments, empty lines", {"event: message_start\n: keep-alive\n\nid: 4\ndata: z\n"}, {"z"}},
        {"data lines are never joined", {"data: a\ndata: b\n"}, {"a", "b"}},
        {"tail without line feed waits forever", {"data: a\ndata: b"}, {"a"}},
        {"invalid UTF-8 replaced", {"data: \xFF\xC3(\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD("}},
        {"only one carriage return removed", {"data: x\r\r\n"}, {"x\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SseReader reader;
        std::vector<std::string> got;
        for (const auto& chunk : c.chunks)
            for (auto& p : reader.push(chunk)) got.push_back(p);
        EXPECT_EQ(got, c.payloads);
    }
}

TEST(SseReader, AnOverlongUnterminatedLineIsDroppedAndReadingGoesOn) {
    SseReader reader(16);
    EXPECT_TRUE(reader.push("data: " + std::string(40, 'x')).empty());
    EXPECT_TRUE(reader.push(std::string(40, 'y')).empty());
    EXPECT_EQ(reader.push("yy\ndata: after\n"), std::vector<std::string>{"after"});
    EXPECT_EQ(reader.push("data: ok\n"), std::vector<std::string>{"ok"});
}

// ---- status and error texts ----------------------------------------------------

TEST(StatusErrors, StatusAndBodyChooseTheError) {
    struct Case {
        AiProvider provider;
        int status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {AiProvider::Anthropic, 401, "", "Anthropic rejected the API key \u2014 check it in Settings"},
        {AiProvider::Gemini, 403, "{}", "Google Gemini rejected the API key \u2014 check it in Settings"},
        {AiProvider::Anthropic, 429, "API key not valid", "Anthropic rate limit reached \u2014 try again in a moment"},
        {AiProvider::Gemini, 503, "API_KEY_INVALID", "Google Gemini is busy right now \u2014 try again"},
        {AiProvider::Anthropic, 529, "", "Anthropic is busy right now \u2014 try again"},
        {AiProvider::Gemini, 400, R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}})",
         "Google Gemini rejected the API key \u2014 check it in Settings"},
        {AiProvider::Anthropic, 400, "api_key_invalid", "Anthropic error: 400 \u2014 api_key_invalid"},
        {AiProvider::Anthropic, 400, R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too big"}})",
         "Anthropic error: 400 \u2014 max_tokens: too big"},
        {AiProvider::Gemini, 404, R"({"error":{"message":5}})", "Google Gemini error: 404 \u2014 {\"error\":{\"message\":5}}"},
        {AiProvider::Anthropic, 302, "", "Anthropic error: 302 \u2014 "},
        {AiProvider::Anthropic, 418, std::string(299, 'a') + "\xC3\xA9" + "tail", "Anthropic error: 418 \u2014 " + std::string(299, 'a') + "\xC3\xA9"},
        {AiProvider::Anthropic, 400, "bad \xFF byte", "Anthropic error: 400 \u2014 bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_error(c.provider, c.status, c.body).text(), c.text) << c.status;
}

TEST(StatusErrors, OtherTextsNameTheProvider) {
    EXPECT_EQ(AiError::make(AiError::Kind::MissingKey, AiProvider::Gemini).text(),
              "Add your Google Gemini API key in Settings first");
    EXPECT_EQ(AiError::make(AiError::Kind::Connect, AiProvider::Anthropic, "Connection refused").text(),
              "Could not reach Anthropic: Connection refused");
    EXPECT_EQ(AiError::make(AiError::Kind::Refused, AiProvider::Gemini).text(), "The AI declined to answer this one");
}

// ---- the stream's end rules ----------------------------------------------------

namespace {

struct Fed {
    std::vector<AnswerEvent> events;
    AnswerOutcome outcome = AnswerStats{};
};

// Feeds a whole response to the stream logic; `fail` ends it with a read error.
Fed feed(AiProvider provider, int status, const std::vector<std::string>& chunks, bool fail = false) {
    Fed fed;
    auto t0 = AnswerStreamCore::Clock::now();
    AnswerStreamCore core(provider, [&](AnswerEvent e) { fed.events.push_back(std::move(e)); }, t0);
    core.on_status(status);
    for (const auto& c : chunks) {
        if (auto ended = core.on_data(c, t0 + std::chrono::milliseconds(5))) {
            fed.outcome = *ended;
            return fed;
        }
    }
    fed.outcome = fail ? core.on_failed("Remote host closed") : core.on_finished(t0 + std::chrono::milliseconds(9));
    return fed;
}

using test_peers::anthropic_text;
using test_peers::gemini_chunk;
std::string anthropic_stop(const std::string& reason, uint64_t out = 0) {
    return test_peers::anthropic_message_delta(reason, out);
}
std::string error_text(const AnswerOutcome& o) {
    return std::holds_alternative<AiError>(o) ? std::get<AiError>(o).text() : std::string("(done)");
}

}  // namespace

TEST(StreamEnd, EndingsByStopReasonTextAndErrors) {
    constexpr size_t kLimit = AnswerStreamCore::kMaxAnswerBytes;
    auto D = [](std::string t) -> AnswerEvent { return DeltaEvent{std::move(t)}; };
    struct Case {
        const char* name;
        AiProvider provider;
        std::vector<std::string> chunks;
        bool fail;
        std::string error;  // empty: ends well
        bool truncated;
        std::vector<AnswerEvent> events;
    };
    const Case cases[] = {
        {"normal end", AiProvider::Anthropic, {anthropic_text("- Yes"), anthropic_stop("end_turn")}, false, "", false,
         {DeltaEvent{"- Yes"}}},
        {"max tokens keeps the text", AiProvider::Anthropic, {anthropic_text("- Cut"), anthropic_stop("max_tokens")},
         false, "", true, {DeltaEvent{"- Cut"}}},
        {"no stop reason ends well", AiProvider::Gemini,
         {gemini_chunk({"- a"})}, false, "", false, {DeltaEvent{"- a"}}},
        {"refusal without text", AiProvider::Anthropic, {anthropic_stop("refusal")}, false,
         "The AI declined to answer this one", false, {}},
        {"refusal after an empty text still counts as text", AiProvider::Anthropic,
         {anthropic_text(""), anthropic_stop("refusal")}, false, "", false, {}},
        {"refusal after text ends well", AiProvider::Anthropic, {anthropic_text("- Part"), anthropic_stop("refusal")},
         false, "", false, {DeltaEvent{"- Part"}}},
        {"prompt blocked", AiProvider::Gemini,
         {test_peers::gemini_sse({{"promptFeedback", {{"blockReason", "OTHER"}}},
                                  {"usageMetadata", {{"promptTokenCount", 9}, {"totalTokenCount", 9}}},
                                  {"modelVersion", "gemini-3.5-flash-lite"},
                                  {"responseId", "StandInResponse"}})},
         false,
         "The AI declined to answer this one", false, {}},
        {"a later stop replaces an earlier refusal", AiProvider::Anthropic,
         {anthropic_stop("refusal"), anthropic_stop("end_turn")}, false, "", false, {}},
        {"error in the stream drops held text", AiProvider::Anthropic,
         {anthropic_text("[no"), test_peers::anthropic_error("Overloaded"), anthropic_text("late")},
         false, "Anthropic error: Overloaded", false, {}},
        {"close mid-body drops held text", AiProvider::Gemini,
         {gemini_chunk({"[gen"})}, true,
         "Could not reach Google Gemini: Remote host closed", false, {}},
        {"text up to the limit is whole", AiProvider::Anthropic,
         {anthropic_text(std::string(kLimit - 1, 'a')), anthropic_text("b"), anthropic_stop("end_turn")}, false, "",
         false, {D(std::string(kLimit - 1, 'a')), D("b")}},
        {"text past the limit is cut at a character and ends the answer", AiProvider::Gemini,
         {test_peers::gemini_text(std::string(kLimit - 1, 'a') + "\xC3\xA9 more"), test_peers::gemini_text("never read")},
         false, "", true, {D(std::string(kLimit - 1, 'a'))}},
        {"held text goes out when the limit is reached", AiProvider::Anthropic,
         {anthropic_text("[gen"), anthropic_text(std::string(kLimit, 'x'))}, false, "", true,
         {D("[gen" + std::string(kLimit - 4, 'x'))}},
        {"lone surrogate escapes read as U+FFFD", AiProvider::Anthropic,
         {test_peers::anthropic_raw_event(
             "content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"- a\ud800b \ud83d\ude00"}})")},
         false, "", false, {D("- a\xEF\xBF\xBD" "b \xF0\x9F\x98\x80")}},
        {"non-JSON payloads are skipped", AiProvider::Anthropic,
         {"data: not json\n", "data:\n", anthropic_text("- ok"), "data: [DONE]\n"}, false, "", false,
         {DeltaEvent{"- ok"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fed fed = feed(c.provider, 200, c.chunks, c.fail);
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<AnswerStats>(fed.outcome)) << error_text(fed.outcome);
            EXPECT_EQ(std::get<AnswerStats>(fed.outcome).truncated, c.truncated);
        } else {
            EXPECT_EQ(error_text(fed.outcome), c.error);
        }
        EXPECT_EQ(fed.events, c.events);
    }
}

TEST(StreamEnd, StatusFailuresReadTheBodyAndFailingReadsCountAsEmpty) {
    Fed fed = feed(AiProvider::Gemini, 400, {R"({"error":{"message":"bad )", R"(request"}})"});
    EXPECT_EQ(error_text(fed.outcome), "Google Gemini error: 400 \u2014 bad request");
    EXPECT_TRUE(fed.events.empty());
    fed = feed(AiProvider::Gemini, 400, {R"({"error":{"message":"bad)"}, true);
    EXPECT_EQ(error_text(fed.outcome), "Google Gemini error: 400 \u2014 ");
    fed = feed(AiProvider::Anthropic, 200, {}, true);
    EXPECT_EQ(error_text(fed.outcome), "Could not reach Anthropic: Remote host closed");
}

TEST(StreamEnd, CountersKeepTheHighestReportAndTheLineShowsThem) {
    Fed fed = feed(AiProvider::Gemini, 200,
                   {gemini_chunk({"[web]\n- a"}, "", test_peers::GeminiUsage(50, 120)),
                    gemini_chunk({}, "STOP", test_peers::GeminiUsage(50, 480, UINT64_MAX), {"q"}),
                    test_peers::gemini_sse({{"usageMetadata", {{"promptTokenCount", 7}, {"candidatesTokenCount", 3}}},
                                            {"modelVersion", "gemini-3.5-flash-lite"}})});
    ASSERT_TRUE(std::holds_alternative<AnswerStats>(fed.outcome));
    const auto& stats = std::get<AnswerStats>(fed.outcome);
    EXPECT_EQ(answer_done_line(7, AiProvider::Gemini, stats),
              "answer 7 via Gemini: first_text_ms=Some(5) total_ms=9 input_tokens=50 "
              "cached_tokens=18446744073709551615 output_tokens=480 truncated=false web_searched=true");
    fed = feed(AiProvider::Anthropic, 200, {anthropic_stop("end_turn", 12)});
    EXPECT_EQ(answer_done_line(8, AiProvider::Anthropic, std::get<AnswerStats>(fed.outcome)),
              "answer 8 via Anthropic: first_text_ms=None total_ms=9 input_tokens=0 cached_tokens=0 output_tokens=12 "
              "truncated=false web_searched=false");
}

// ---- the source tag ------------------------------------------------------------

namespace {

struct Step {
    enum Kind { Text, Web, Flush } kind;
    std::string text;
};
Step T(std::string t) { return {Step::Text, std::move(t)}; }
const Step kWeb{Step::Web, ""};
const Step kFlush{Step::Flush, ""};

// The events after each step.
std::vector<std::vector<AnswerEvent>> run_filter(const std::vector<Step>& steps) {
    std::vector<std::vector<AnswerEvent>> out;
    std::vector<AnswerEvent> now;
    SourceTagFilter filter([&](AnswerEvent e) { now.push_back(std::move(e)); });
    for (const auto& s : steps) {
        now.clear();
        if (s.kind == Step::Text) filter.push_text(s.text);
        if (s.kind == Step::Web) filter.mark_web_search();
        if (s.kind == Step::Flush) filter.flush();
        out.push_back(now);
    }
    return out;
}

AnswerEvent D(std::string t) { return DeltaEvent{std::move(t)}; }
AnswerEvent S(AnswerSource s) { return SourceEvent{s}; }

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(SourceTag, SequencesGiveTheirEvents) {
    using A = AnswerSource;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::vector<AnswerEvent>> events;
    };
    const Case cases[] = {
        {"one piece", {T("[notes]\n- Yes")}, {{S(A::Notes), D("- Yes")}}},
        {"three pieces", {T("[no"), T("tes]"), T("\n- Yes")}, {{}, {S(A::Notes)}, {D("\n- Yes")}}},
        {"capitals", {T("[GENERAL KNOWLEDGE]\n- x")}, {{S(A::General), D("- x")}}},
        {"spaces inside", {T("[ web ] - x")}, {{S(A::Web), D("- x")}}},
        {"ai and docs words", {T("[Ai]")}, {{S(A::General)}}},
        {"not a tag word", {T("[Note: x]\n- a")}, {{D("[Note: x]\n- a")}}},
        {"double inner space", {T("[web  search]")}, {{D("[web  search]")}}},
        {"digit", {T("[1] first")}, {{D("[1] first")}}},
        {"empty tag", {T("[ ]x")}, {{D("[ ]x")}}},
        {"no tag at all", {T("- Direct")}, {{D("- Direct")}}},
        {"line breaks before a tag", {T("\n\n"), T("[notes]\n"), T("- a")}, {{}, {S(A::Notes)}, {D("- a")}}},
        {"line breaks go out with a flushed start", {T("\n "), T("Hi")}, {{}, {D("\n Hi")}}},
        {"24 characters held, the next piece flushes", {T("[" + repeat("\xC3\xA9", 23)), T("x")},
         {{}, {D("[" + repeat("\xC3\xA9", 23) + "x")}}},
        {"25 characters at once flush", {T("[" + repeat("a", 24))}, {{D("[" + repeat("a", 24))}}},
        {"white space only is held until the end", {T("  \n"), T("\t"), kFlush}, {{}, {}, {D("  \n\t")}}},
        {"held white space of many kinds, then a tag", {T("\xE3\x80\x80"), T(" \n"), T("\xC2\xA0"), T("[notes]\n- a")},
         {{}, {}, {}, {S(A::Notes), D("- a")}}},
        {"held white space, then a tag in pieces", {T(" \n"), T("\n[we"), T("b]"), T(" x")},
         {{}, {}, {S(A::Web)}, {D(" x")}}},
        {"held white space, then text that is no tag", {T("\n"), T(" "), T("[x] y")}, {{}, {}, {D("\n [x] y")}}},
        {"flush sends what is held", {T("[gen"), kFlush}, {{}, {D("[gen")}}},
        {"a later tag is plain text", {T("- a "), T("[web]")}, {{D("- a ")}, {D("[web]")}}},
        {"web before the tag locks it", {kWeb, T("[notes]\n- a")}, {{S(A::Web)}, {D("- a")}}},
        {"web after a general tag", {T("[general]\n"), kWeb, kWeb}, {{S(A::General)}, {S(A::Web)}, {}}},
        {"web tag then reported search", {T("[web]"), kWeb}, {{S(A::Web)}, {}}},
        {"empty pieces send nothing", {T(""), T("[notes]"), T("")}, {{}, {S(A::Notes)}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_filter(c.steps), c.events);
    }
}
