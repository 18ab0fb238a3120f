#include "answers/answer_task.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <QTimer>

#include "ai/anthropic/anthropic.h"
#include "ai/gemini/gemini.h"
#include "lib/json_input.h"
#include "lib/log.h"
#include "lib/service_urls.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "app_lib::answers";
// What the pages accept in one event.
constexpr size_t kMaxDeltaUnits = 10000;
constexpr size_t kMaxErrorUnits = 2000;

using nlohmann::json;

uint64_t ms_since(AnswerStreamCore::Clock::time_point start, AnswerStreamCore::Clock::time_point now) {
    if (now <= start) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void emit_logged(AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload) {
    if (Status s = app.emit_all(event, payload); !s) log::error(kTarget, "emit {} failed: {}", event, s.error());
}

}  // namespace

size_t utf16_prefix_bytes(std::string_view text, size_t units) {
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const size_t cost = len == 4 ? 2 : 1;
        if (used + cost > units) break;
        used += cost;
        i = std::min(text.size(), i + len);
    }
    return i;
}

std::string provider_url(AiProvider provider, std::string_view path, const std::optional<ServiceOrigin>& origin) {
    std::string builtin(provider == AiProvider::Anthropic ? ai::kAnthropicHost : ai::kGeminiHost);
    builtin.append(path);
    if (origin) return apply_service_origin(*origin, builtin);
    return service_url(provider == AiProvider::Anthropic ? Service::Anthropic : Service::Gemini, builtin);
}

ai::ProviderRequest build_provider_request(const AnswerJob& job) {
    const ai::PromptInput input = job.prompt_input();
    return job.provider == AiProvider::Anthropic ? ai::build_anthropic_request(input, job.api_key)
                                                 : ai::build_gemini_request(input, job.api_key);
}

std::string answer_done_line(uint64_t id, AiProvider provider, const AnswerStats& s) {
    const std::string first = s.first_text_ms ? "Some(" + std::to_string(*s.first_text_ms) + ")" : "None";
    return fmt::format(
        "answer {} via {}: first_text_ms={} total_ms={} input_tokens={} cached_tokens={} output_tokens={} "
        "truncated={} web_searched={}",
        id, ai::ai_provider_display(provider), first, s.total_ms, s.input_tokens, s.cached_tokens, s.output_tokens,
        s.truncated, s.web_searched);
}

// ---- the stream's logic --------------------------------------------------------

AnswerStreamCore::AnswerStreamCore(AiProvider provider, ai::SourceTagFilter::Sink sink, Clock::time_point start)
    : provider_(provider), filter_(std::move(sink)), start_(start) {}

void AnswerStreamCore::on_status(int status) { status_ = status; }

std::optional<AnswerOutcome> AnswerStreamCore::on_data(std::string_view chunk, Clock::time_point now) {
    if (status_ < 200 || status_ > 299) {
        const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, error_body_.size());
        error_body_.append(chunk.substr(0, room));
        return std::nullopt;
    }
    for (std::string& payload : reader_.push(chunk)) {
        // A lone surrogate escape reads as U+FFFD instead of losing the payload.
        repair_lone_surrogates(payload);
        auto bounded = parse_bounded<nlohmann::json>(payload);
        if (!bounded.value) continue;
        const nlohmann::json& parsed = *bounded.value;
        const auto events =
            provider_ == AiProvider::Anthropic ? ai::parse_anthropic_event(parsed) : ai::parse_gemini_payload(parsed);
        for (const auto& event : events)
            if (auto ended = handle(event, now)) return ended;
    }
    return std::nullopt;
}

std::optional<AnswerOutcome> AnswerStreamCore::handle(const ai::StreamEvent& event, Clock::time_point now) {
    if (const auto* text = std::get_if<ai::TextEvent>(&event)) {
        if (!first_text_ms_) first_text_ms_ = ms_since(start_, now);
        text_seen_ = true;
        const std::string_view piece = text->text;
        if (piece.size() > kMaxAnswerBytes - text_bytes_) {
            // Cut at a character boundary; the text came out of a JSON string, so it is UTF-8.
            size_t keep = kMaxAnswerBytes - text_bytes_;
            while (keep > 0 && (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80) --keep;
            filter_.push_text(piece.substr(0, keep));
            text_bytes_ = kMaxAnswerBytes;
            cut_short_ = true;
            return ended_well(now);
        }
        text_bytes_ += piece.size();
        filter_.push_text(piece);
    } else if (std::holds_alternative<ai::WebSearchEvent>(event)) {
        filter_.mark_web_search();
    } else if (const auto* usage = std::get_if<ai::UsageEvent>(&event)) {
        input_ = std::max(input_, usage->input);
        cached_ = std::max(cached_, usage->cached);
        output_ = std::max(output_, usage->output);
    } else if (const auto* stop = std::get_if<ai::StopEvent>(&event)) {
        stop_ = stop->reason;
        output_ = std::max(output_, stop->output);
    } else if (const auto* error = std::get_if<ai::ErrorEvent>(&event)) {
        // Text still held back is dropped with the answer.
        return ai::AiError::make(ai::AiError::Kind::Other, provider_, error->message);
    }
    return std::nullopt;
}

AnswerOutcome AnswerStreamCore::on_finished(Clock::time_point now) {
    if (status_ < 200 || status_ > 299) return ai::status_error(provider_, status_, error_body_);
    return ended_well(now);
}

AnswerOutcome AnswerStreamCore::ended_well(Clock::time_point now) {
    filter_.flush();
    if (stop_ == ai::StopReason::Refused && !text_seen_) return ai::AiError::make(ai::AiError::Kind::Refused, provider_);
    AnswerStats stats;
    stats.first_text_ms = first_text_ms_;
    stats.total_ms = ms_since(start_, now);
    stats.input_tokens = input_;
    stats.cached_tokens = cached_;
    stats.output_tokens = output_;
    stats.truncated = stop_ == ai::StopReason::MaxTokens || cut_short_;
    stats.web_searched = filter_.web_searched();
    stats.cut_short = cut_short_;
    return stats;
}

AnswerOutcome AnswerStreamCore::on_failed(std::string client_text) {
    // A status that is no success still names the failure; its body counts as empty.
    if (status_ != 0 && (status_ < 200 || status_ > 299)) return ai::status_error(provider_, status_, "");
    return ai::AiError::make(ai::AiError::Kind::Connect, provider_, std::move(client_text));
}

// ---- events ------------------------------------------------------------------

void emit_answer_event(AppHandle& app, uint64_t id, const ai::AnswerEvent& event) {
    if (const auto* source = std::get_if<ai::SourceEvent>(&event)) {
        nlohmann::ordered_json payload;
        payload["id"] = id;
        payload["source"] = std::string(ai::to_text(source->source));
        emit_logged(app, "answer:source", payload);
        return;
    }
    std::string_view text = std::get<ai::DeltaEvent>(event).text;
    while (!text.empty()) {
        const size_t take = utf16_prefix_bytes(text, kMaxDeltaUnits);
        nlohmann::ordered_json payload;
        payload["id"] = id;
        payload["text"] = std::string(text.substr(0, take));
        emit_logged(app, "answer:delta", payload);
        text.remove_prefix(take);
    }
}

// ---- the task ------------------------------------------------------------------

namespace {

// Zeroes a text that held a key before it is released.
void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// One running answer on the runtime thread.
class AnswerTask : public std::enable_shared_from_this<AnswerTask> {
public:
    AnswerTask(AnswerJob job, AbortHandle abort, AnswerStreamOptions options)
        : job_(std::move(job)), abort_(std::move(abort)), options_(std::move(options)) {}

    void start() {
        auto self = shared_from_this();
        // Closing the gate under its lock: once abort() returns, nothing more goes out.
        std::weak_ptr<AnswerTask> weak = self;
        abort_->on_abort([gate = gate_, weak] {
            {
                std::lock_guard lock(gate->mutex);
                gate->closed = true;
            }
            Runtime::get().post([weak] {
                if (auto task = weak.lock()) task->stop();
            });
        });
        if (is_closed()) return;

        ai::ProviderRequest request = build_provider_request(job_);
        // The request holds the key now; the job's copy is no longer needed.
        wipe(job_.api_key);
        ai::HttpStreamRequest http;
        http.url = provider_url(job_.provider, request.path, options_.origin);
        http.headers = std::move(request.headers);
        http.body = std::move(request.body);

        core_.emplace(
            job_.provider, [this](ai::AnswerEvent event) { send([&] { emit_answer_event(*job_.app, job_.id, event); }); },
            AnswerStreamCore::Clock::now());
        ai::HttpStreamHandlers handlers;
        handlers.on_status = [this](int status) { core_->on_status(status); };
        handlers.on_data = [this](std::string_view chunk) {
            guarded([&] {
                if (is_closed()) return;
                if (auto ended = core_->on_data(chunk, AnswerStreamCore::Clock::now())) end(std::move(*ended));
            });
        };
        handlers.on_finished = [this] {
            guarded([&] {
                if (is_closed()) return;
                end(core_->on_finished(AnswerStreamCore::Clock::now()));
            });
        };
        handlers.on_failed = [this](std::string text) {
            guarded([&] {
                if (is_closed()) return;
                end(core_->on_failed(std::move(text)));
            });
        };
        self_ = self;  // kept alive by its own stream until it ends
        stream_ = ai::start_http_stream(std::move(http), options_.limits, std::move(handlers));
    }

    // Runs a step of the task; one that throws ends the answer with an error
    // instead of reaching the event loop.
    template <class F>
    void guarded(F&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            fail_internal(e.what());
        } catch (...) {
            fail_internal("unknown failure");
        }
    }

private:
    void fail_internal(const char* what) {
        if (ended_) return;
        try {
            end(ai::AiError::make(ai::AiError::Kind::Other, job_.provider, std::string("internal error: ") + what));
        } catch (...) {
            stop();
        }
    }

    bool is_closed() {
        std::lock_guard lock(gate_->mutex);
        return gate_->closed;
    }

    template <class F>
    void send(F&& fn) {
        std::lock_guard lock(gate_->mutex);
        if (!gate_->closed) fn();
    }

    void end(AnswerOutcome outcome) {
        if (ended_) return;
        ended_ = true;
        send([&] {
            AppHandle& app = *job_.app;
            if (const auto* stats = std::get_if<AnswerStats>(&outcome)) {
                if (stats->cut_short)
                    log::warn(kTarget, "answer {} via {}: the text reached {} bytes; the rest was not read", job_.id,
                              ai::ai_provider_display(job_.provider), AnswerStreamCore::kMaxAnswerBytes);
                log::info(kTarget, "{}", answer_done_line(job_.id, job_.provider, *stats));
                nlohmann::ordered_json payload;
                payload["id"] = job_.id;
                payload["truncated"] = stats->truncated;
                emit_logged(app, "answer:done", payload);
            } else {
                const std::string text = std::get<ai::AiError>(outcome).text();
                log::warn(kTarget, "answer {} via {} failed: {}", job_.id, ai::ai_provider_display(job_.provider), text);
                nlohmann::ordered_json payload;
                payload["id"] = job_.id;
                payload["message"] = text.substr(0, utf16_prefix_bytes(text, kMaxErrorUnits));
                emit_logged(app, "answer:error", payload);
            }
        });
        stop();
    }

    // Drops the request; the task goes once the current callback has returned.
    void stop() {
        if (stream_) stream_->cancel();
        if (!self_) return;
        auto self = std::move(self_);
        QTimer::singleShot(0, Runtime::get().context(), [self] { self->stream_.reset(); });
    }

    AnswerJob job_;
    AbortHandle abort_;
    AnswerStreamOptions options_;
    struct Gate {
        std::mutex mutex;
        bool closed = false;  // guarded by mutex
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::optional<AnswerStreamCore> core_;
    std::unique_ptr<ai::HttpStream> stream_;
    std::shared_ptr<AnswerTask> self_;
    bool ended_ = false;
};

}  // namespace

void run_answer_stream(AnswerJob job, AbortHandle abort, AnswerStreamOptions options) {
    auto task = std::make_shared<AnswerTask>(std::move(job), std::move(abort), std::move(options));
    Runtime::get().post([task] { task->guarded([&] { task->start(); }); });
}

}  // namespace app
