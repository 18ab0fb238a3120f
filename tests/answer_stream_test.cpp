// The answer task against local HTTPS peers speaking both providers' formats:
// what it sends, what it makes of the stream, its failures, abort and limits.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSslConfiguration>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ai/anthropic/anthropic.h"
#include "ai/gemini/gemini.h"
#include "answers/answer_task.h"
#include "peers/service_streams.h"
#include "answers/answers.h"
#include "platform/fake/fake_platform.h"
#include "secrets/secrets.h"
#include "peers/sse_peer.h"
#include "platform/utf16.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/process_stats.h"

using namespace app;
using namespace std::chrono_literals;
using test_peers::PeerChunk;
using test_peers::PeerScript;
using test_peers::SsePeer;
using test_support::EventRecorder;
using test_support::SentEvent;

namespace {

int argc_ = 1;
char arg0_[] = "answer_stream_test";
char* argv_[] = {arg0_, nullptr};

struct Cert {
    QByteArray cert, key;
};

// A self-signed certificate for 127.0.0.1, made with openssl for this run.
Cert make_cert(const std::filesystem::path& dir, const std::string& name) {
    const auto c = dir / (name + ".pem"), k = dir / (name + ".key");
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            k.string() + "' -out '" + c.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    QFile cf(QString::fromStdString(c.string())), kf(QString::fromStdString(k.string()));
    cf.open(QIODevice::ReadOnly);
    kf.open(QIODevice::ReadOnly);
    return {cf.readAll(), kf.readAll()};
}

class AnswerStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static auto* qapp = new QCoreApplication(argc_, argv_);
        (void)qapp;
        dir_ = std::filesystem::temp_directory_path() / ("answer-stream-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        trusted_ = make_cert(dir_, "trusted");
        untrusted_ = make_cert(dir_, "untrusted");
        // The test set-up trusts its own certificate, with verification on.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificates(QSslCertificate::fromData(trusted_.cert));
        QSslConfiguration::setDefaultConfiguration(conf);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    void SetUp() override {
        ASSERT_FALSE(trusted_.cert.isEmpty()) << "openssl could not make a certificate";
        peer_ = std::make_unique<SsePeer>(trusted_.cert, trusted_.key);
    }

    AnswerJob job(AiProvider provider, uint64_t id, std::string key = "sk-peer-test-key-0001") {
        AnswerJob j;
        j.app = &app_;
        j.id = id;
        j.provider = provider;
        j.api_key = std::move(key);
        j.notes = "Price: $49 per seat";
        j.conversation = "Them: How much is it?";
        j.question = "How much is it?";
        return j;
    }
    AnswerStreamOptions options(ai::StreamLimits limits = {}) {
        return {limits, ServiceOrigin{"https", "127.0.0.1", peer_->port()}};
    }
    // The answer events of `id`, as "name payload" lines.
    std::vector<std::string> events_of(uint64_t id) {
        std::vector<std::string> out;
        for (const auto& e : app_.events())
            if (e.payload.value("id", uint64_t{0}) == id) out.push_back(e.name + " " + e.payload.dump());
        return out;
    }
    std::string run(AnswerJob j, AnswerStreamOptions opts) {
        const uint64_t id = j.id;
        run_answer_stream(std::move(j), make_abort(), std::move(opts));
        if (!app_.wait_end(id)) return "(no end)";
        auto ev = events_of(id);
        return ev.empty() ? "" : ev.back();
    }

    static inline std::filesystem::path dir_;
    static inline Cert trusted_, untrusted_;
    EventRecorder app_;
    std::unique_ptr<SsePeer> peer_;
};

using namespace app::test_peers;

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

}  // namespace

TEST_F(AnswerStream, AnthropicRequestAndStreamEndToEvents) {
    test_support::LogCapture logs;
    AnthropicStream stream;
    stream.texts = {"[no", "tes]\n- We charge $49 \xE2\x80\x94 per seat"};
    stream.input = 10;
    stream.cache_read = 90;
    stream.output_tokens = 12;
    const std::string body = joined(anthropic_stream(stream));
    // Chunks cut at awkward places: inside a line and inside the em dash.
    const size_t dash = body.find("\xE2\x80\x94");
    PeerScript script;
    script.chunks = {{body.substr(0, 7)}, {body.substr(7, dash + 1 - 7), 20}, {body.substr(dash + 1), 20}};
    peer_->push(script);

    AnswerJob j = job(AiProvider::Anthropic, 3);
    const std::string expected_body = build_provider_request(j).body;
    EXPECT_EQ(run(std::move(j), options()), R"(answer:done {"id":3,"truncated":false})");
    EXPECT_EQ(events_of(3), (std::vector<std::string>{
                                R"(answer:source {"id":3,"source":"notes"})",
                                "answer:delta {\"id\":3,\"text\":\"- We charge $49 \xE2\x80\x94 per seat\"}",
                                R"(answer:done {"id":3,"truncated":false})",
                            }));

    auto reqs = peer_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/messages");
    EXPECT_EQ(reqs[0].headers["x-api-key"], "sk-peer-test-key-0001");
    EXPECT_EQ(reqs[0].headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].body, expected_body);

    const std::string log = logs.text();
    EXPECT_NE(log.find("answer 3 via Anthropic: first_text_ms=Some("), std::string::npos) << log;
    EXPECT_NE(log.find("input_tokens=100 cached_tokens=90 output_tokens=12 truncated=false web_searched=false"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("sk-peer-test-key"), std::string::npos);
}

TEST_F(AnswerStream, GeminiWebSearchLocksTheSourceAndMaxTokensTruncates) {
    PeerScript script;
    script.chunks = {
        {gemini_text("[general]\n- A")},
        {gemini_chunk({" b"}, "", std::nullopt, {"x"}), 10},
        {gemini_chunk({}, "MAX_TOKENS", GeminiUsage(5, 2000)), 10},
    };
    peer_->push(script);
    AnswerJob j = job(AiProvider::Gemini, 4, "AIza-peer-test-key-00001");
    j.web_search = true;
    EXPECT_EQ(run(std::move(j), options()), R"(answer:done {"id":4,"truncated":true})");
    EXPECT_EQ(events_of(4), (std::vector<std::string>{
                                R"(answer:source {"id":4,"source":"general"})",
                                R"(answer:delta {"id":4,"text":"- A"})",
                                R"(answer:delta {"id":4,"text":" b"})",
                                R"(answer:source {"id":4,"source":"web"})",
                                R"(answer:done {"id":4,"truncated":true})",
                            }));
    auto reqs = peer_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-3.5-flash-lite:streamGenerateContent?alt=sse");
    EXPECT_EQ(reqs[0].headers["x-goog-api-key"], "AIza-peer-test-key-00001");
    EXPECT_EQ(reqs[0].headers.count("x-api-key"), 0u);
    EXPECT_NE(reqs[0].body.find(R"("tools":[{"google_search":{}}])"), std::string::npos);
}

TEST_F(AnswerStream, AGeminiStreamThatFailsPartWayEndsInAnError) {
    test_support::LogCapture logs;
    PeerScript script;
    script.chunks = {
        {gemini_sse(nlohmann::json::parse(R"({"candidates":[{"content":{"parts":[{"text":"[general]\n- We can"}]}}]})"))},
        {gemini_sse(nlohmann::json::parse(R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})")) +
             gemini_sse(nlohmann::json::parse(R"({"candidates":[{"content":{"parts":[{"text":" never seen"}]},"finishReason":"STOP"}]})")),
         10},
    };
    peer_->push(script);
    EXPECT_EQ(run(job(AiProvider::Gemini, 5), options()),
              R"(answer:error {"id":5,"message":"Google Gemini error: The model is overloaded. Please try again later."})");
    EXPECT_EQ(events_of(5), (std::vector<std::string>{
                                R"(answer:source {"id":5,"source":"general"})",
                                R"(answer:delta {"id":5,"text":"- We can"})",
                                R"(answer:error {"id":5,"message":"Google Gemini error: The model is overloaded. Please try again later."})",
                            }));
    EXPECT_NE(logs.text().find("answer 5 via Gemini failed: Google Gemini error: The model is overloaded."),
              std::string::npos)
        << logs.text();
}

// The search's call and result blocks come before the text, so the source is web from the start.
TEST_F(AnswerStream, AnthropicWebSearchBlocksMakeTheSourceWeb) {
    test_support::LogCapture logs;
    AnthropicStream stream;
    stream.texts = {"[notes]\n- Rates rose", " in May"};
    stream.web_search = true;
    stream.input = 40;
    PeerScript script;
    for (const auto& piece : anthropic_stream(stream)) script.chunks.push_back({piece, 5});
    peer_->push(script);
    AnswerJob j = job(AiProvider::Anthropic, 5);
    j.web_search = true;
    EXPECT_EQ(run(std::move(j), options()), R"(answer:done {"id":5,"truncated":false})");
    EXPECT_EQ(events_of(5), (std::vector<std::string>{
                                R"(answer:source {"id":5,"source":"web"})",
                                R"(answer:delta {"id":5,"text":"- Rates rose"})",
                                R"(answer:delta {"id":5,"text":" in May"})",
                                R"(answer:done {"id":5,"truncated":false})",
                            }));
    EXPECT_NE(logs.text().find("input_tokens=40 cached_tokens=0 output_tokens=20 truncated=false web_searched=true"),
              std::string::npos)
        << logs.text();
}

// Statuses other than 2xx over the wire, with their bodies, and a redirect that is not followed.
TEST_F(AnswerStream, FailingStatusesAndRefusalsGiveTheirTexts) {
    struct Case {
        AiProvider provider;
        PeerScript script;
        std::string message;
    };
    auto status = [](int code, std::string body, std::vector<std::pair<std::string, std::string>> headers = {
                                                      {"Content-Type", "application/json"}}) {
        PeerScript s;
        s.status = code;
        s.headers = std::move(headers);
        if (!body.empty()) s.chunks = {{std::move(body)}};
        return s;
    };
    PeerScript refused;
    refused.chunks = {{gemini_sse({{"promptFeedback", {{"blockReason", "SAFETY"}}},
                                   {"usageMetadata", {{"promptTokenCount", 9}, {"totalTokenCount", 9}}},
                                   {"modelVersion", "gemini-3.5-flash-lite"},
                                   {"responseId", "StandInResponse"}})}};
    PeerScript stream_error;
    stream_error.chunks = {{anthropic_message_start(10) + anthropic_text_start() + anthropic_text("[notes") +
                            anthropic_error("Overloaded")}};
    const Case cases[] = {
        {AiProvider::Anthropic, status(401, R"({"type":"error","error":{"message":"invalid x-api-key"}})"),
         "Anthropic rejected the API key \u2014 check it in Settings"},
        {AiProvider::Gemini, status(429, ""), "Google Gemini rate limit reached \u2014 try again in a moment"},
        {AiProvider::Anthropic, status(529, "overloaded"), "Anthropic is busy right now \u2014 try again"},
        {AiProvider::Gemini, status(400, R"({"error":{"message":"API key not valid.","details":[{"reason":"API_KEY_INVALID"}]}})"),
         "Google Gemini rejected the API key \u2014 check it in Settings"},
        {AiProvider::Anthropic, status(400, R"({"error":{"message":"messages: field required"}})"),
         "Anthropic error: 400 \u2014 messages: field required"},
        {AiProvider::Anthropic, status(307, "", {{"Location", "https://127.0.0.1:1/v1/messages"}}),
         "Anthropic error: 307 \u2014 "},
        {AiProvider::Gemini, refused, "The AI declined to answer this one"},
        {AiProvider::Anthropic, stream_error, "Anthropic error: Overloaded"},
    };
    uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        peer_->push(c.script);
        nlohmann::json expected;
        expected["id"] = ++id;
        expected["message"] = c.message;
        EXPECT_EQ(run(job(c.provider, id), options()), "answer:error " + expected.dump());
        EXPECT_EQ(events_of(id).size(), 1u) << "held-back text is dropped with a failure";
    }
    EXPECT_EQ(peer_->requests().size(), std::size(cases)) << "no redirect was followed";
}

TEST_F(AnswerStream, ConnectionFailuresAreConnectErrors) {
    // A body that stops partway.
    PeerScript cut;
    cut.chunks = {{anthropic_message_start(10) + anthropic_text_start() + anthropic_text("- a")}};
    cut.close_mid_body = true;
    peer_->push(cut);
    const std::string mid = run(job(AiProvider::Anthropic, 20), options());
    EXPECT_EQ(mid.rfind("answer:error {\"id\":20,\"message\":\"Could not reach Anthropic: ", 0), 0u) << mid;

    // Nobody listening.
    AnswerStreamOptions closed = options();
    {
        SsePeer gone(trusted_.cert, trusted_.key);
        closed.origin->port = gone.port();
    }
    const std::string refused = run(job(AiProvider::Gemini, 21), closed);
    EXPECT_EQ(refused.rfind("answer:error {\"id\":21,\"message\":\"Could not reach Google Gemini: ", 0), 0u) << refused;

    // A certificate nobody vouches for: verification stays on.
    SsePeer impostor(untrusted_.cert, untrusted_.key);
    AnswerStreamOptions bad = options();
    bad.origin->port = impostor.port();
    const std::string tls = run(job(AiProvider::Anthropic, 22), bad);
    EXPECT_EQ(tls.rfind("answer:error {\"id\":22,\"message\":\"Could not reach Anthropic: ", 0), 0u) << tls;
    EXPECT_TRUE(impostor.requests().empty());

    // A key that cannot go into a header is refused before anything is sent.
    const char* bad_keys[] = {"sk-bad\x01key-000000000000", "sk-bad\tkey-000000000000", "\tsk-key-000000000000",
                              "sk-bad\r\nx-evil: 1", "sk-bad\x7Fkey-000000000000"};
    int id = 23;
    for (const char* bad_key : bad_keys) {
        const std::string key = run(job(AiProvider::Anthropic, id, bad_key), options());
        EXPECT_EQ(key, "answer:error {\"id\":" + std::to_string(id) +
                           ",\"message\":\"Could not reach Anthropic: a header value holds a control "
                           "character, so the request was not sent\"}")
            << "key #" << id - 23;
        ++id;
    }
    EXPECT_EQ(peer_->requests().size(), 1u);
}

TEST_F(AnswerStream, TheConnectLimitEndsAHandshakeThatNeverCompletes) {
    // The kernel accepts the connection; nobody ever answers the TLS hello.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    AnswerStreamOptions silent = options({300ms, 5000ms});
    silent.origin->port = ntohs(addr.sin_port);
    EXPECT_EQ(run(job(AiProvider::Anthropic, 29), silent),
              R"(answer:error {"id":29,"message":"Could not reach Anthropic: the connection timed out"})");
    ::close(fd);
}

TEST_F(AnswerStream, TheTotalLimitEndsASlowStream) {
    PeerScript slow;
    slow.chunks = {{gemini_text("- one")}, {gemini_text(" two"), 2000}};
    peer_->push(slow);
    const std::string end = run(job(AiProvider::Gemini, 30), options({std::chrono::milliseconds(10000), 400ms}));
    EXPECT_EQ(end, R"(answer:error {"id":30,"message":"Could not reach Google Gemini: the request timed out"})");
    EXPECT_EQ(events_of(30).front(), R"(answer:delta {"id":30,"text":"- one"})");
}

TEST_F(AnswerStream, AnAbortedAnswerSendsNothingMoreAndDropsItsRequest) {
    test_support::LogCapture logs;
    PeerScript slow;
    slow.chunks = {{anthropic_message_start(10) + anthropic_text_start() + anthropic_text("- first")}};
    for (int i = 0; i < 20; ++i) slow.chunks.push_back({anthropic_text(" more"), 50});
    peer_->push(slow);
    AbortHandle abort = make_abort();
    run_answer_stream(job(AiProvider::Anthropic, 40), abort, options());
    ASSERT_TRUE(app_.wait_for("answer:delta", 40));
    abort->abort();
    const size_t seen = events_of(40).size();
    EXPECT_TRUE(peer_->wait_closed_early(1)) << "the request is dropped";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_of(40).size(), seen);
    for (const auto& e : events_of(40)) EXPECT_EQ(e.rfind("answer:delta", 0), 0u) << e;
    EXPECT_EQ(logs.text().find("answer 40"), std::string::npos) << "no log line either";

    // Aborted before it even started: nothing is sent at all.
    peer_->push(slow);
    AbortHandle early = make_abort();
    early->abort();
    run_answer_stream(job(AiProvider::Anthropic, 41), early, options());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events_of(41).empty());
    EXPECT_EQ(peer_->requests().size(), 1u);
}

TEST_F(AnswerStream, LongTextsAreCutToWhatThePagesAccept) {
    // 10001 UTF-16 units in one text piece, with an emoji across the 10000 boundary.
    std::string long_text = std::string(9999, 'a') + "\xF0\x9F\x98\x80" + "b";
    PeerScript script;
    script.chunks = {{gemini_text(long_text)}};
    peer_->push(script);
    EXPECT_EQ(run(job(AiProvider::Gemini, 50), options()), R"(answer:done {"id":50,"truncated":false})");
    auto all = app_.events();
    std::vector<std::string> texts;
    for (const auto& e : all)
        if (e.name == "answer:delta") texts.push_back(e.payload["text"].get<std::string>());
    EXPECT_EQ(texts, (std::vector<std::string>{std::string(9999, 'a'), "\xF0\x9F\x98\x80" "b"}));

    PeerScript error;
    error.status = 400;
    error.chunks = {{nlohmann::json{{"error", {{"message", std::string(5000, 'e')}}}}.dump()}};
    peer_->push(error);
    run(job(AiProvider::Gemini, 51), options());
    const auto last = app_.events().back();
    EXPECT_EQ(last.name, "answer:error");
    EXPECT_EQ(platform::utf8_to_utf16(last.payload["message"].get<std::string>()).size(), 2000u);
}

TEST_F(AnswerStream, AGigabyteAnswerIsCutShortAndTheRestIsNeverRead) {
    test_support::LogCapture logs;
    // About 1.06 GB of text deltas, sent only as fast as the client reads them.
    PeerScript endless;
    endless.chunks = {{anthropic_message_start() + anthropic_text_start() + anthropic_text("[notes]\n")}};
    endless.repeat = anthropic_text(std::string(1000, 'w'));
    endless.repeat_times = 1'060'000;
    peer_->push(endless);
    ASSERT_TRUE(test_support::reset_peak_rss());
    const uint64_t before = test_support::peak_rss_bytes();

    EXPECT_EQ(run(job(AiProvider::Anthropic, 60), options({10000ms, 60000ms})),
              R"(answer:done {"id":60,"truncated":true})");
    EXPECT_TRUE(peer_->wait_closed_early(1)) << "the request is dropped at the limit";
    size_t text = 0;
    for (const auto& e : app_.events())
        if (e.name == "answer:delta") text += e.payload["text"].get<std::string>().size();
    EXPECT_EQ(text + std::string("[notes]\n").size(), AnswerStreamCore::kMaxAnswerBytes) << "the tag counts too";
    const uint64_t peak = test_support::peak_rss_bytes();
    EXPECT_LT(peak, 256ull << 20) << "peak " << (peak >> 20) << " MiB, " << (before >> 20) << " MiB before";
    const std::string log = logs.text();
    EXPECT_NE(log.find("answer 60 via Anthropic: the text reached 1048576 bytes; the rest was not read"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("truncated=true"), std::string::npos) << log;
}

// Through ask_ai: a second question aborts the first answer mid-stream; from
// then on only the second id is heard of, and it ends normally.
TEST_F(AnswerStream, ASecondQuestionSilencesTheFirstAnswer) {
    PeerScript slow;
    slow.chunks = {{anthropic_message_start(10) + anthropic_text_start() + anthropic_text("- first")}};
    for (int i = 0; i < 10; ++i) slow.chunks.push_back({anthropic_text(" more"), 60});
    PeerScript quick;
    AnthropicStream quick_stream;
    quick_stream.texts = {"[general]\n- second"};
    quick.chunks = {{joined(anthropic_stream(quick_stream))}};
    peer_->push(slow);
    peer_->push(quick);

    platform::fake::FakeCredentialStore store;
    ASSERT_FALSE(save_api_key(KeyProvider::Anthropic, "sk-ant-peer-000000000000", store).has_value());
    AnswersState answers;
    DocumentLibrary library("/nonexistent", {});
    AskAiDeps deps;
    deps.store = &store;
    deps.spawn = [this](AnswerJob j, AbortHandle abort) { run_answer_stream(std::move(j), std::move(abort), options()); };

    auto first = ask_ai(app_, answers, library, AiProvider::Anthropic, "Them: one?", "one?", false, deps);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(app_.wait_for("answer:delta", *first));
    auto second = ask_ai(app_, answers, library, AiProvider::Anthropic, "Them: two?", "two?", false, deps);
    ASSERT_TRUE(second.ok());
    const size_t first_events = events_of(*first).size();
    ASSERT_TRUE(app_.wait_end(*second));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_of(*first).size(), first_events);
    for (const auto& e : events_of(*first))
        EXPECT_TRUE(e.rfind("answer:start", 0) == 0 || e.rfind("answer:delta", 0) == 0) << e;
    EXPECT_EQ(events_of(*second), (std::vector<std::string>{
                                      R"(answer:start {"id":2,"provider":"anthropic","question":"two?"})",
                                      R"(answer:source {"id":2,"source":"general"})",
                                      R"(answer:delta {"id":2,"text":"- second"})",
                                      R"(answer:done {"id":2,"truncated":false})",
                                  }));
}
