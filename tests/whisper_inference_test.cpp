#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "support/qt_app.h"
#include "support/stand_in.h"
#include "whisper/http.h"
#include "whisper/inference.h"
#include "whisper/server.h"

namespace fs = std::filesystem;
using namespace app;
using namespace app::whisper;
using namespace app::test_support;
using namespace std::chrono_literals;

namespace {

// Reads four bytes, lowest first: 24 88 00 00 (hex) gives 0x8824 = 34852. The casts come before
// the shifts because a byte promotes to a signed int, which a shift by 24 could overflow. There is
// no bounds check, so `at + 3` must lie inside the vector.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Unsigned result; a test that wants a signed sample casts it to int16_t itself.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

TEST(Wav, HeaderAndSamples) {
    std::vector<float> samples(17408, 0.25f);
    const auto wav = encode_wav(samples);
    // 17408 samples of 2 bytes are 34816 bytes, and the header adds 44. This is an ASSERT because
    // the reads below index into the vector unchecked.
    ASSERT_EQ(wav.size(), 34860u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8-byte chunk head: 34860 - 8 = 34852.
    EXPECT_EQ(u32_at(wav, 4), 34852u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 16000u);
    // 16000 samples a second, one channel, 2 bytes a sample: hence the 32000 bytes a second and
    // the block size of 2 that follow.
    EXPECT_EQ(u32_at(wav, 28), 32000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32_at(wav, 40), 34816u);
    // 0.25 * 32767 = 8191.75, so 8192 shows that the sample is rounded; cutting it off would give
    // 8191.
    EXPECT_EQ(int16_t(u16_at(wav, 44)), 8192);

    // The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 is not reached. Input
    // beyond the range is held at the ends, infinity included. NaN has to become 0 explicitly,
    // since converting it to an integer is undefined.
    const std::pair<float, int16_t> cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
                                               {1.7f, 32767},  {-3.0f, -32767}, {0.0f, 0},     {NAN, 0},
                                               {INFINITY, 32767}};
    for (auto [in, out] : cases) EXPECT_EQ(wav_sample(in), out) << in;
}

TEST(InferenceResponse, AcceptsOneTextOnly) {
    // A member nested `levels` deep, the answer object counting as one.
    auto nested = [](int levels) {
        // The object is one level and the arrays add `levels - 1`: nested(128) has 127 opening
        // brackets and is still accepted, nested(129) is the first depth refused.
        return R"({"text":"a","x":)" + std::string(size_t(levels - 1), '[') + std::string(size_t(levels - 1), ']') + "}";
    };
    struct Case {
        std::string body;
        const char* text;  // nullptr: refused
    };
    const Case cases[] = {
        {R"({"text":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
        {R"(["\udc00\ud800"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"({"text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {nested(128), "a"},
        {nested(129), nullptr},
        {nested(200000), nullptr},
        {R"({"text":" Hello.","t0":1})", " Hello."},
        {R"({"other":[1,2],"text":"x"})", "x"},
        {R"(["one string"])", "one string"},
        {"{\"text\":\"a\"} \n\t", "a"},
        {R"({})", nullptr},
        {R"({"text":"a","text":"b"})", nullptr},
        {R"({"text":5})", nullptr},
        {R"({"nested":{"text":"a"}})", nullptr},
        {R"(["a","b"])", nullptr},
        {R"([])", nullptr},
        {R"({"text":"a"} x)", nullptr},
        {"", nullptr},
        {R"("just a string")", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_inference_response(c.body);
        if (c.text) {
            // Stops before the dereference below; the body is cut to 100 characters because one of
            // them runs to some 400,000.
            ASSERT_TRUE(r) << c.body.substr(0, 100);
            EXPECT_EQ(*r, c.text);
        } else {
            ASSERT_FALSE(r) << c.body.substr(0, 100);
            // Refusals share one text, whether the JSON is broken, too deep or merely of the wrong
            // shape.
            EXPECT_EQ(r.error(), "error decoding response body");
        }
    }
}

// Every registered status names its phrase; an unregistered one shows the code alone.
TEST(HttpStatusText, RegisteredPhrasesOrTheCodeAlone) {
    // The hundreds digit picks "client" or "server". Where no phrase is known, as for 418 or 599,
    // the brackets hold the code with no trailing space.
    const std::pair<int, const char*> cases[] = {
        {400, "HTTP status client error (400 Bad Request)"},
        {406, "HTTP status client error (406 Not Acceptable)"},
        {407, "HTTP status client error (407 Proxy Authentication Required)"},
        {409, "HTTP status client error (409 Conflict)"},
        {410, "HTTP status client error (410 Gone)"},
        {416, "HTTP status client error (416 Range Not Satisfiable)"},
        {421, "HTTP status client error (421 Misdirected Request)"},
        {431, "HTTP status client error (431 Request Header Fields Too Large)"},
        {451, "HTTP status client error (451 Unavailable For Legal Reasons)"},
        {418, "HTTP status client error (418)"},
        {499, "HTTP status client error (499)"},
        {500, "HTTP status server error (500 Internal Server Error)"},
        {505, "HTTP status server error (505 HTTP Version Not Supported)"},
        {507, "HTTP status server error (507 Insufficient Storage)"},
        {511, "HTTP status server error (511 Network Authentication Required)"},
        {509, "HTTP status server error (509)"},
        {599, "HTTP status server error (599)"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(status_error_text(status, "http://127.0.0.1:9/inference"),
                  std::string(text) + " for url (http://127.0.0.1:9/inference)");
    // Neither 203 nor 306 is an error status, so reason_phrase is asked directly; 306 yields an
    // empty phrase.
    EXPECT_EQ(reason_phrase(203), "Non-Authoritative Information");
    EXPECT_EQ(reason_phrase(306), "");
}

TEST(CleanTranscript, DropsSpansAndNoise) {
    // A span ends at the closer of its own kind: in "(outer [inner) still] out" the first ")" ends
    // it, and the later "]" stays as plain text. An opener that is never closed drops the rest, a
    // closer without an opener is kept. White space, Unicode spaces included, shrinks to single
    // blanks and is trimmed at the ends. What then holds no letter or number becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {"[BLANK_AUDIO]", ""},
        {" (music) Hello   there *laughs* ", "Hello there"},
        {"...", ""},
        {"Okay.", "Okay."},
        {"one [two", "one"},
        {"a ) b ] c", "a ) b ] c"},
        {"(outer [inner) still] out", "still] out"},
        {" [BLANK_AUDIO]\n", ""},
        {"\xe2\x80\x83wide\xc2\xa0space\n", "wide space"},  // em space, no-break space
        {"42", "42"},
        {"\xc2\xbd", "\xc2\xbd"},  // ½ is numeric
        {"- ? !", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(clean_transcript_text(in), out) << in;
}

// ---- the worker against the stand-in server ---------------------------------------

class InferenceWorkerTest : public ::testing::Test {
protected:
    // The order matters: the records folder and the mode travel as environment variables, which a
    // child process receives when it starts, so both are set before the server is started.
    void SetUp() override {
        qapp();
        root_ = make_temp_folder("whisper_inference");
        records_ = root_ / "records";
        install_stand_in(root_ / "engine", records_);
        set_stand_in_mode("serve");
        ServerStart start = start_whisper_server(root_ / "engine");
        // A failed ASSERT here makes GoogleTest skip the test body, so the tests may use server_
        // without checking it. The error is read only on that failure.
        ASSERT_TRUE(start.server) << start.error->display();
        server_ = start.server;
    }
    void TearDown() override {
        // Gives up the fixture's hold on the server before the folder it was installed in is
        // removed.
        server_.reset();
        fs::remove_all(root_);
    }

    struct Sent {
        TranscriptSource source;
        TranscriptSegment segment;
    };
    // Runs one whole session. The utterances are queued before a worker exists to take them, so
    // they must all fit in the queue. Closing the sender then tells the worker that no more will
    // come, which lets it finish after the last one.
    SessionOutcome run(std::vector<Utterance> utterances, std::function<std::chrono::steady_clock::time_point()> now = {}) {
        auto [tx, rx] = make_utterance_queue();
        for (auto& u : utterances) EXPECT_TRUE(tx.try_send(std::move(u)));
        tx.close();
        WorkerInput in;
        in.source = TranscriptSource::You;
        in.server = server_;
        in.queue = std::move(rx);
        in.send_event = [this](TranscriptSource s, const TranscriptEvent& e) {
            std::lock_guard lock(mu_);
            // Only segments are kept; other kinds of event pass unnoticed.
            if (auto* seg = std::get_if<TranscriptSegment>(&e)) sent_.push_back({s, *seg});
        };
        in.now = std::move(now);
        return run_inference_worker(std::move(in));
    }
    std::string request_body(int n) { return read_all(records_ / ("request-" + std::to_string(n) + ".body")); }
    // A file that is missing reads as an empty string, so a request that never came shows up in
    // the comparisons.
    static std::string read_all(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_, records_;
    SharedServer server_;
    std::mutex mu_;
    std::vector<Sent> sent_;
};

TEST_F(InferenceWorkerTest, TranscribesEveryQueuedUtteranceInOrder) {
    // Replies are tied to request numbers, so utterances sent in another order would get the wrong
    // texts and durations.
    set_stand_in_reply(records_, 200, R"({"text":" first","extra":true})", 0, 1);
    set_stand_in_reply(records_, 200, "{\"text\":\" [BLANK_AUDIO]\\n\"}", 0, 2);
    set_stand_in_reply(records_, 200, R"([" (noise) third  words "])", 0, 3);
    SessionOutcome out = run({Utterance(17408, 0.1f), Utterance(8192, 0.0f), Utterance(32000, -0.2f)});
    auto* summary = std::get_if<SessionSummary>(&out);
    // The message may call std::get on the error because it is evaluated only when the summary is
    // absent.
    ASSERT_TRUE(summary) << std::get<SessionError>(out).text;
    // The second answer is cleaned to nothing and yields no segment, hence 2 for three utterances,
    // while its 8192 samples still count below: 57600 / 16000 = 3.6 seconds.
    EXPECT_EQ(summary->segments, 2u);
    EXPECT_DOUBLE_EQ(summary->audio_sec, (17408 + 8192 + 32000) / 16000.0);  // the blank one counts too
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0].segment.text, "first");
    EXPECT_EQ(sent_[1].segment.text, "third words");
    EXPECT_EQ(sent_[0].source, TranscriptSource::You);
    EXPECT_TRUE(sent_[0].segment.is_final && sent_[0].segment.speech_final);
    EXPECT_DOUBLE_EQ(sent_[0].segment.duration, 1.088);
    // sent_[1] belongs to the third utterance: 32000 / 16000 = 2.0.
    EXPECT_DOUBLE_EQ(sent_[1].segment.duration, 2.0);

    // The form: file, response_format, temperature, in that order.
    const std::string type = read_all(records_ / "request-1.type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    std::string boundary = type.substr(std::strlen("multipart/form-data; boundary="));
    // The header may quote the boundary; the quotes are not part of the delimiter in the body.
    if (boundary.size() > 1 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string body = request_body(1);
    const size_t file = body.find("Content-Disposition: form-data; name=\"file\"; filename=\"utterance.wav\"");
    const size_t format = body.find("Content-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n");
    const size_t temperature = body.find("Content-Disposition: form-data; name=\"temperature\"\r\n\r\n0.0\r\n");
    ASSERT_NE(file, std::string::npos) << body.substr(0, 300);
    ASSERT_NE(format, std::string::npos);
    ASSERT_NE(temperature, std::string::npos);
    EXPECT_LT(file, format);
    EXPECT_LT(format, temperature);
    // Audio bytes could contain this sequence by chance, which does no harm: the part is used only
    // to check that the data follows its header directly.
    const size_t file_end = body.find("\r\n--", file);
    const std::string file_part = body.substr(file, file_end - file);
    EXPECT_NE(file_part.find("filename=\"utterance.wav\"\r\n\r\nRIFF"), std::string::npos);
    // Searches backwards from the disposition line, as the content type is written before it.
    EXPECT_NE(body.rfind("Content-Type: audio/wav\r\n", file), std::string::npos);
    auto wav = encode_wav(Utterance(17408, 0.1f));
    EXPECT_NE(body.find(std::string(wav.begin(), wav.end())), std::string::npos);
    EXPECT_NE(body.find("--" + boundary + "--"), std::string::npos);
}

TEST_F(InferenceWorkerTest, StartIsTheTimeSentLessTheDuration) {
    const auto t0 = std::chrono::steady_clock::now();
    struct Case {
        double sent_at, samples, start;
    };
    // Start is the time sent less the length: 12.0 - 32000 / 16000 = 10.0. In the last case 1.5 -
    // 2.5 would be negative, and the start is held at 0.
    const Case cases[] = {{12.0, 32000, 10.0}, {15.0, 32000, 13.0}, {1.5, 40000, 0.0}};
    for (const auto& c : cases) {
        sent_.clear();
        int calls = 0;
        // The first reading is the session's start, later ones the moment of sending. The counter
        // is captured by reference, so copies of the clock share it, and it starts again at 0 for
        // each case.
        auto clock = [&] {
            return calls++ == 0 ? t0 : t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(c.sent_at));
        };
        SessionOutcome out = run({Utterance(size_t(c.samples), 0.1f)}, clock);
        ASSERT_TRUE(std::holds_alternative<SessionSummary>(out));
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_DOUBLE_EQ(sent_[0].segment.start, c.start) << c.sent_at;
        EXPECT_DOUBLE_EQ(sent_[0].segment.duration, c.samples / 16000.0);
    }
}

TEST_F(InferenceWorkerTest, FirstFailureEndsTheWorkerAndClosesTheQueue) {
    const std::string url = server_->inference_url();
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"server error", 500, "{}",
         "Whisper transcription failed: HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
        {"client error", 404, "{}",
         "Whisper transcription failed: HTTP status client error (404 Not Found) for url (" + url + ")"},
        {"empty object", 200, "{}", "Whisper transcription failed: error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent_.clear();
        for (int n = 1; n <= 12; ++n) fs::remove(records_ / ("reply-" + std::to_string(n)));
        fs::remove(records_ / "reply");
        for (int n = 1; n <= 12; ++n) fs::remove(records_ / ("request-" + std::to_string(n) + ".body"));
        // The stand-in numbers requests across the whole run; the failure is
        // the second request of each case.
        static int base = 0;
        // Each case uses two requests, the good one and the failing one, so the cases take numbers
        // 1 and 2, 3 and 4, 5 and 6. This holds only because the worker sends nothing after a
        // failure.
        set_stand_in_reply(records_, 200, R"({"text":"ok"})", 0, base + 1);
        set_stand_in_reply(records_, c.status, c.body, 0, base + 2);
        auto [tx, rx] = make_utterance_queue();
        // Two of the four utterances are still waiting when the second one fails. The sender is
        // left open here, so the refusal checked at the end comes from the worker's side.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(Utterance(1024, 0.1f)));
        WorkerInput in;
        in.server = server_;
        in.queue = std::move(rx);
        in.send_event = [this](TranscriptSource s, const TranscriptEvent& e) { sent_.push_back({s, std::get<TranscriptSegment>(e)}); };
        SessionOutcome out = run_inference_worker(std::move(in));
        base += 2;
        auto* error = std::get_if<SessionError>(&out);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, SessionError::Kind::Other);
        EXPECT_EQ(error->text, c.message);
        EXPECT_EQ(sent_.size(), 1u);
        EXPECT_FALSE(tx.try_send(Utterance(512, 0.0f)));  // the queue is closed now
    }

    // With the server gone the request cannot be sent.
    const int pid = server_->child().pid();
    server_->child().terminate();
    // Signal 0 also succeeds for a child that has exited but was not waited for, so this shows
    // that terminate reaps it too.
    EXPECT_FALSE(process_alive(pid));
    sent_.clear();
    SessionOutcome out = run({Utterance(512, 0.1f)});
    ASSERT_TRUE(std::holds_alternative<SessionError>(out));
    EXPECT_EQ(std::get<SessionError>(out).text, "Whisper transcription failed: error sending request for url (" + url + ")");
}

// What the server sends is read within bounds, and its lone surrogates as U+FFFD.
TEST_F(InferenceWorkerTest, AnswersAreReadWithinBounds) {
    const std::string url = server_->inference_url();
    struct Case {
        const char* name;
        std::string body;
        std::string outcome;  // the segment's text, or the failure
    };
    // The nested body is about 400,000 bytes and gets as far as the parser, which refuses its
    // depth. The last one is 2^20 letters plus 19 bytes around them, just over 1 MiB, and fails
    // while being read, so its message names the body and the address and not the decoding.
    const Case cases[] = {
        {"a lone surrogate", R"({"text":" caf\ud800 ok"})", "caf\xEF\xBF\xBD ok"},
        {"nested past the bound", R"({"text":"x","t":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
         "Whisper transcription failed: error decoding response body"},
        {"longer than any answer", R"({"text":"x","t":")" + std::string(size_t(1) << 20, 't') + "\"}",
         "Whisper transcription failed: request or response body error for url (" + url + ")"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent_.clear();
        // One request per case, counted from 1 because the fixture started a new server for this
        // test.
        set_stand_in_reply(records_, 200, c.body, 0, ++n);
        SessionOutcome out = run({Utterance(1024, 0.1f)});
        // Both branches compare with the same field, so a segment where a failure was expected, or
        // the reverse, does not match.
        if (auto* error = std::get_if<SessionError>(&out)) {
            EXPECT_EQ(error->text, c.outcome);
        } else {
            ASSERT_EQ(sent_.size(), 1u);
            EXPECT_EQ(sent_[0].segment.text, c.outcome);
        }
    }
}

}  // namespace
