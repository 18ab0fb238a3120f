// Native costs of an answer, as median and p99 over many runs:
//  - from SSE bytes arriving to the "answer:delta" event leaving the native side;
//  - ask_ai from the call to the request body ready to send, with a library
//    of 2,000,000 characters (retrieval, prompt assembly, JSON);
//  - the source-tag filter over answers of growing length, in pieces of plain
//    text and of white space alone (which it holds to the end): the time per
//    byte stays flat when the cost grows linearly with the input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "answers/answers.h"
#include "docs/retrieve.h"
#include "platform/fake/fake_platform.h"
#include "secrets/secrets.h"

using namespace app;
using Clock = std::chrono::steady_clock;

namespace {

class NullApp : public AppHandle {
public:
    void exit(int) override {}
    Status emit_all(const std::string&, const nlohmann::ordered_json& payload) override {
        last = Clock::now();
        sink += payload.size();
        return {};
    }
    ShellWindow* window(const std::string&) override { return nullptr; }
    StateRegistry& states() override { return registry; }
    void spawn(std::function<void()> task) override { task(); }
    void post_main(std::function<void()> fn) override { fn(); }
    Status create_tray(TrayConfig) override { return {}; }
    StateRegistry registry;
    Clock::time_point last;
    size_t sink = 0;
};

// Takes the vector by value, so sorting leaves the caller's copy alone. It must not be empty. With
// 20,000 runs the median is element 10,000 and p99 element 19,800; with 50 runs p99 is element 49,
// the slowest one.
void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    std::printf("%-48s median %9.3f us   p99 %9.3f us   (%zu runs)\n", what, median, p99, us.size());
}

void bench_delta() {
    NullApp app;
    std::vector<double> us;
    for (AiProvider provider : {AiProvider::Anthropic, AiProvider::Gemini}) {
        us.clear();
        AnswerStreamCore core(provider, [&](ai::AnswerEvent e) { emit_answer_event(app, 1, e); }, Clock::now());
        core.on_status(200);
        // Sent before the timed loop, so the first line of the answer is in no sample. A blank
        // line ends an SSE event; the two providers' samples differ in using LF or CRLF for it.
        core.on_data(provider == AiProvider::Anthropic
                         ? "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"[notes]\\n\"}}\n\n"
                         : "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"[notes]\\n\"}]}}]}\r\n\r\n",
                     Clock::now());
        // One complete event with its closing blank line, so a call to on_data never has to wait
        // for bytes of the next one.
        const std::string chunk =
            provider == AiProvider::Anthropic
                ? "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                  "\"text_delta\",\"text\":\"- We offer a 14-day trial \"}}\n\n"
                : "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"- We offer a 14-day trial \"}],\"role\":"
                  "\"model\"},\"index\":0}],\"usageMetadata\":{\"promptTokenCount\":1200,\"candidatesTokenCount\":40}}\r\n\r\n";
        for (int i = 0; i < 20000; ++i) {
            const auto t0 = Clock::now();
            core.on_data(chunk, t0);
            // Relies on on_data emitting before it returns: without an event, app.last would still
            // hold an earlier time and the difference would be negative.
            us.push_back(std::chrono::duration<double, std::micro>(app.last - t0).count());
        }
        report(provider == AiProvider::Anthropic ? "SSE bytes to answer:delta (Anthropic)" : "SSE bytes to answer:delta (Gemini)",
               us);
    }
}

void bench_ask_ai() {
    NullApp app;
    AnswersState answers;
    platform::fake::FakeCredentialStore store;
    (void)save_api_key(KeyProvider::Anthropic, "sk-bench-0000000000000000000", store);
    // 40 documents of 50,000 characters: varied prose with some shared words.
    std::vector<StoredDocument> docs;
    const char* words[] = {"pricing", "seat", "onboarding", "security", "contract", "renewal", "support",
                           "integration", "roadmap", "invoice", "discount", "migration", "latency", "region"};
    // The fixed start value gives the same library text on each run, which keeps timings
    // comparable; unsigned arithmetic wraps by definition.
    unsigned seed = 7;
    for (int d = 0; d < 40; ++d) {
        std::string text;
        while (text.size() < 50000) {
            seed = seed * 1103515245 + 12345;
            text += words[(seed >> 16) % 14];
            text += (seed >> 8) % 11 == 0 ? ".\n" : " ";
        }
        // The loop overshoots by up to a word. Cutting to 50,000 makes the 40 documents exactly
        // 2,000,000 characters, and as the text is plain ASCII, bytes and characters agree.
        text.resize(50000);
        docs.push_back({"d" + std::to_string(d), "doc" + std::to_string(d) + ".txt", 50000, std::move(text)});
    }
    DocumentLibrary library("/nonexistent", std::move(docs));
    std::string conversation;
    while (conversation.size() < 4000) conversation += "Them: tell me about the contract renewal and pricing.\n";

    std::vector<double> us;
    for (int i = 0; i < 200; ++i) {
        AskAiDeps deps;
        deps.store = &store;
        Clock::time_point sent;
        size_t body = 0;
        // Captures locals of this iteration by reference, so the hook has to run before ask_ai
        // returns. Building the body here puts JSON assembly inside the measured span.
        deps.spawn = [&](AnswerJob job, AbortHandle) {
            body = build_provider_request(job).body.size();
            sent = Clock::now();
        };
        const auto t0 = Clock::now();
        auto id = ask_ai(app, answers, library, AiProvider::Anthropic, conversation,
                         "What discount do we give on a three-year contract renewal?", false, deps);
        if (!id || body == 0) std::printf("ask_ai failed\n");
        us.push_back(std::chrono::duration<double, std::micro>(sent - t0).count());
    }
    report("ask_ai to request body (2,000,000 characters)", us);
    us.clear();
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        // Taken after t0, so the cost of locking the library counts as part of retrieval.
        std::lock_guard lock(library.mutex);
        auto found = retrieve_passages(library.documents, "What discount do we give on a three-year contract renewal?");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report("  of which passage retrieval", us);
}

// One answer through a fresh filter; the best of a few runs, in microseconds.
double filter_us(const std::string& piece, size_t pieces) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        size_t sent = 0;
        ai::SourceTagFilter filter([&](ai::AnswerEvent e) {
            if (auto* d = std::get_if<ai::DeltaEvent>(&e)) sent += d->text.size();
        });
        const auto t0 = Clock::now();
        for (size_t i = 0; i < pieces; ++i) filter.push_text(piece);
        filter.flush();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (sent != piece.size() * pieces) std::printf("the filter lost text\n");
    }
    return best;
}

void bench_source_tag() {
    struct Case {
        const char* name;
        std::string piece;
        std::vector<size_t> counts;
    };
    const Case cases[] = {
        {"plain text, 5-byte pieces", "word ", {10000, 20000, 40000, 80000}},
        {"white space only, \" \\n\" pieces", " \n", {10000, 20000, 40000, 80000}},
        {"white space only, 60,000-space pieces", std::string(60000, ' '), {50, 100, 200, 400}},
    };
    for (const auto& c : cases) {
        for (size_t n : c.counts) {
            const double us = filter_us(c.piece, n);
            const double bytes = static_cast<double>(c.piece.size() * n);
            std::printf("source tag: %-40s %6zu pieces %10.0f bytes %10.1f us %7.2f ns/byte\n", c.name, n, bytes, us,
                        us * 1000.0 / bytes);
        }
    }
}

}  // namespace

int main() {
    bench_delta();
    bench_ask_ai();
    bench_source_tag();
    return 0;
}
