#pragma once
// One answer from request to end: the streamed request to the provider, the
// stream's events, the source tag, and exactly one "answer:done" or
// "answer:error" unless the answer is aborted first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/client/ai_error.h"
#include "ai/client/http_stream.h"
#include "ai/client/prompt.h"
#include "ai/client/provider_request.h"
#include "ai/client/sse.h"
#include "ai/client/stream_event.h"
#include "ai/source/source_tag.h"
#include "lib/app_handle.h"
#include "lib/args.h"
#include "lib/runtime.h"
#include "lib/service_urls.h"

namespace app {

// What the answer task receives; every field is its own copy.
struct AnswerJob {
    AppHandle* app = nullptr;
    uint64_t id = 0;
    AiProvider provider = AiProvider::Anthropic;
    std::string api_key;
    std::string notes;
    std::string conversation;
    std::string question;
    std::optional<ai::DocumentContext> documents;
    bool web_search = false;

    ai::PromptInput prompt_input() const {
        return {notes, conversation, question, documents ? &*documents : nullptr, web_search};
    }
};

// The provider's request for this answer.
ai::ProviderRequest build_provider_request(const AnswerJob& job);
// The provider's address with the request's path: on `origin` when given,
// else as the start-up's service addresses say.
std::string provider_url(AiProvider provider, std::string_view path,
                         const std::optional<ServiceOrigin>& origin = std::nullopt);

struct AnswerStats {
    std::optional<uint64_t> first_text_ms;
    uint64_t total_ms = 0;
    uint64_t input_tokens = 0;
    uint64_t cached_tokens = 0;
    uint64_t output_tokens = 0;
    bool truncated = false;
    bool web_searched = false;
    // The text reached AnswerStreamCore::kMaxAnswerBytes and the rest was not read.
    bool cut_short = false;
};
using AnswerOutcome = std::variant<AnswerStats, ai::AiError>;

// "answer {} via {}: first_text_ms=Some(n)|None total_ms=… …"
std::string answer_done_line(uint64_t id, AiProvider provider, const AnswerStats& stats);

// The per-answer logic between the HTTP client and the events, with no I/O:
// it is fed the status, the body chunks and the end, and gives the outcome.
class AnswerStreamCore {
public:
    using Clock = std::chrono::steady_clock;
    // An error body is read up to this many bytes.
    static constexpr size_t kMaxErrorBody = 64 * 1024;
    // The answer's text is taken up to this many bytes, then the answer ends
    // as cut short. 2000 output tokens come nowhere near it.
    static constexpr size_t kMaxAnswerBytes = 1024 * 1024;

    AnswerStreamCore(AiProvider provider, ai::SourceTagFilter::Sink sink, Clock::time_point start);

    void on_status(int status);
    // The outcome when a chunk ends the answer (an error event, or text past
    // kMaxAnswerBytes), else nothing.
    std::optional<AnswerOutcome> on_data(std::string_view chunk, Clock::time_point now);
    // The body ended without error.
    AnswerOutcome on_finished(Clock::time_point now);
    // Sending failed, or the body stopped partway.
    AnswerOutcome on_failed(std::string client_text);

private:
    std::optional<AnswerOutcome> handle(const ai::StreamEvent& event, Clock::time_point now);
    AnswerOutcome ended_well(Clock::time_point now);

    AiProvider provider_;
    ai::SourceTagFilter filter_;
    Clock::time_point start_;
    int status_ = 0;
    std::string error_body_;
    ai::SseReader reader_;
    std::optional<uint64_t> first_text_ms_;
    bool text_seen_ = false;
    size_t text_bytes_ = 0;
    bool cut_short_ = false;
    ai::StopReason stop_ = ai::StopReason::Other;
    uint64_t input_ = 0, cached_ = 0, output_ = 0;
};

// Sends "answer:delta" {id, text} or "answer:source" {id, source}. A failed
// send is logged; a text beyond what a page accepts goes out in pieces.
void emit_answer_event(AppHandle& app, uint64_t id, const ai::AnswerEvent& event);

struct AnswerStreamOptions {
    ai::StreamLimits limits;
    std::optional<ServiceOrigin> origin;  // in place of the provider's own
};

// Starts the answer on the runtime thread. Once `abort` is raised no further
// event or log line of this answer is sent, and its request is dropped.
void run_answer_stream(AnswerJob job, AbortHandle abort, AnswerStreamOptions options = {});

// The longest prefix, in bytes, of UTF-8 `text` with at most `units` UTF-16 code units.
size_t utf16_prefix_bytes(std::string_view text, size_t units);

}  // namespace app
