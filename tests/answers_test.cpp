// ask_ai: what it refuses, how it cuts its inputs, which document material it
// chooses, the key, the ids, and the answer it replaces.
#include <gtest/gtest.h>

#include "answers/answers.h"
#include "docs_commands/answer_documents.h"
#include "platform/fake/fake_platform.h"
#include "secrets/secrets.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"

using namespace app;
using test_support::EventRecorder;

namespace {

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

StoredDocument doc(std::string name, std::string text, uint64_t chars) {
    return StoredDocument{"ab", std::move(name), chars, std::move(text)};
}

class AskAi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(save_api_key(KeyProvider::Anthropic, "sk-ant-test-0000000000000", store_).has_value());
    }

    Result<uint64_t> ask(std::string_view conversation, std::string_view question,
                         AiProvider provider = AiProvider::Anthropic, bool web = false) {
        AskAiDeps deps;
        deps.store = &store_;
        deps.spawn = [this](AnswerJob job, AbortHandle abort) {
            jobs_.push_back(std::move(job));
            aborts_.push_back(std::move(abort));
        };
        return ask_ai(app_, answers_, library_, provider, conversation, question, web, deps);
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : app_.events()) out.push_back(e.name + " " + e.payload.dump());
        return out;
    }

    EventRecorder app_;
    AnswersState answers_;
    DocumentLibrary library_{"/nonexistent", {}};
    platform::fake::FakeCredentialStore store_;
    std::vector<AnswerJob> jobs_;
    std::vector<AbortHandle> aborts_;
};

}  // namespace

TEST(TailChars, CountsCharactersNotBytes) {
    struct Case {
        std::string text;
        size_t n;
        std::string tail;
    };
    const std::string e = "\xF0\x9F\x98\x80";  // one character, four bytes
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "bc"},
        {" a ", 2, "a "},
        {e + "xy", 2, "xy"},
        {"x" + e + "y", 2, e + "y"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"", 3, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tail_chars(c.text, c.n), c.tail) << c.text << " " << c.n;
}

TEST_F(AskAi, BlankConversationsAreRefusedAndTouchNothing) {
    ASSERT_TRUE(ask("Them: hi", "").ok());
    for (const char* blank : {"", " \n\t\r ", "\xC2\xA0", "\xE3\x80\x80 \xC2\xA0\n"}) {
        auto r = ask(blank, "a question?");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Nothing has been said yet");
    }
    EXPECT_EQ(event_names().size(), 1u);
    EXPECT_FALSE(aborts_[0]->aborted()) << "the running answer is left alone";
    EXPECT_EQ(*ask("Them: again", ""), 2u) << "no id was taken";
}

TEST_F(AskAi, InputsAreCutToTheirTailsUntrimmed) {
    const std::string e = "\xF0\x9F\x98\x80";
    // 12001 characters: the first is cut, the emoji behind it survives whole.
    const std::string conversation = "x" + e + repeat("a", 11998) + " ";
    const std::string question = "q" + e + repeat("b", 1998) + "\n";
    ASSERT_TRUE(ask(conversation, question).ok());
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(jobs_[0].conversation, conversation.substr(1));
    EXPECT_EQ(jobs_[0].question, question.substr(1));
    EXPECT_EQ(app_.events()[0].payload["question"], question.substr(1));

    // At the limit nothing is cut.
    const std::string whole = e + repeat("a", 11999);
    ASSERT_TRUE(ask(whole, e + repeat("b", 1999)).ok());
    EXPECT_EQ(jobs_[1].conversation, whole);
    EXPECT_EQ(jobs_[1].question, e + repeat("b", 1999));
}

TEST_F(AskAi, DocumentMaterialFollowsTheLibrarySize) {
    struct Case {
        const char* name;
        std::vector<StoredDocument> docs;
        const char* question;
        std::optional<std::vector<PromptDocument>> documents;
        bool excerpts;
    };
    const Case cases[] = {
        {"no documents", {}, "price?", std::nullopt, false},
        {"documents of 0 characters", {doc("e.txt", "", 0), doc("f.txt", "", 0)}, "price?", std::nullopt, false},
        {"exactly 60000 go whole, in library order",
         {doc("b.txt", "Beta", 30000), doc("a.txt", "Alpha", 30000)},
         "price?",
         std::vector<PromptDocument>{{"b.txt", "Beta"}, {"a.txt", "Alpha"}},
         false},
        // The stored counts decide, not the texts.
        {"60001 switch to retrieval",
         {doc("plan.txt", "The price is $49.\n\nSupport hours are nine to five.", 60001)},
         "What is the price?",
         std::vector<PromptDocument>{{"plan.txt", "The price is $49.\n\nSupport hours are nine to five."}},
         true},
        {"retrieval that finds nothing", {doc("plan.txt", "Support hours.", 60001)}, "What is the price?",
         std::nullopt, false},
        {"stop words only find nothing", {doc("plan.txt", "what is it", 70000)}, "What is it?", std::nullopt, false},
        {"a blank question searches the conversation's tail", {doc("plan.txt", "Onboarding takes two weeks.", 60001)},
         "  ", std::vector<PromptDocument>{{"plan.txt", "Onboarding takes two weeks."}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(library_.mutex);
            library_.documents = c.docs;
        }
        jobs_.clear();
        ASSERT_TRUE(ask("Them: tell me about onboarding", c.question).ok());
        const auto& got = jobs_.at(0).documents;
        ASSERT_EQ(got.has_value(), c.documents.has_value());
        if (!got) continue;
        EXPECT_EQ(got->excerpts, c.excerpts);
        ASSERT_EQ(got->documents.size(), c.documents->size());
        for (size_t i = 0; i < got->documents.size(); ++i) {
            EXPECT_EQ(got->documents[i].name, (*c.documents)[i].name);
            EXPECT_EQ(got->documents[i].text, (*c.documents)[i].text);
        }
    }
}

TEST_F(AskAi, TheKeyIsReadAfreshAndAMissingOneRefusesQuietly) {
    ASSERT_TRUE(ask("Them: hi", "", AiProvider::Anthropic).ok());
    ASSERT_FALSE(save_api_key(KeyProvider::Anthropic, "sk-ant-second-00000000000", store_).has_value());
    ASSERT_TRUE(ask("Them: hi", "", AiProvider::Anthropic).ok());
    EXPECT_EQ(jobs_[1].api_key, "sk-ant-second-00000000000");
    EXPECT_TRUE(aborts_[0]->aborted());

    auto gemini = ask("Them: hi", "", AiProvider::Gemini);
    ASSERT_FALSE(gemini.ok());
    EXPECT_EQ(gemini.error(), "Add your Google Gemini API key in Settings first");
    ASSERT_FALSE(delete_api_key(KeyProvider::Anthropic, store_).has_value());
    auto anthropic = ask("Them: hi", "", AiProvider::Anthropic);
    EXPECT_EQ(anthropic.error(), "Add your Anthropic API key in Settings first");
    EXPECT_FALSE(aborts_[1]->aborted()) << "the running answer keeps running";
    EXPECT_EQ(event_names().size(), 2u);
    for (const auto& e : event_names()) EXPECT_EQ(e.find("sk-ant"), std::string::npos);

    ASSERT_FALSE(save_api_key(KeyProvider::Google, "AIza-google-0000000000000", store_).has_value());
    ASSERT_EQ(*ask("Them: hi", "", AiProvider::Gemini, true), 3u);
    EXPECT_EQ(jobs_[2].api_key, "AIza-google-0000000000000");
    EXPECT_EQ(jobs_[2].provider, AiProvider::Gemini);
    EXPECT_TRUE(jobs_[2].web_search);
}

TEST_F(AskAi, EachAnswerAbortsThePreviousAndIsAnnounced) {
    ASSERT_TRUE(set_ai_notes(answers_, "Pricing: $49").ok());
    EXPECT_EQ(*ask("Them: one", " Q1 "), 1u);
    ASSERT_TRUE(set_ai_notes(answers_, "changed later").ok());
    EXPECT_EQ(*ask("Them: two", "Q2", AiProvider::Anthropic), 2u);
    EXPECT_EQ(jobs_[0].notes, "Pricing: $49");
    EXPECT_EQ(jobs_[1].notes, "changed later");
    EXPECT_TRUE(aborts_[0]->aborted());
    EXPECT_FALSE(aborts_[1]->aborted());
    EXPECT_EQ(answers_.task, aborts_[1]);
    EXPECT_EQ(event_names(), (std::vector<std::string>{
                                 R"(answer:start {"id":1,"provider":"anthropic","question":" Q1 "})",
                                 R"(answer:start {"id":2,"provider":"anthropic","question":"Q2"})",
                             }));
}

TEST_F(AskAi, AnAnnouncementThatCannotBeSentStillStartsTheAnswer) {
    test_support::LogCapture logs;
    app_.fail_emits = true;
    EXPECT_EQ(*ask("Them: one", "Q"), 1u);
    EXPECT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(logs.summary(), (std::vector<std::string>{
                                  "ERROR app_lib::answers emit answer:start failed: the event loop is not running"}));
}
