/*
 * Turns a question about the conversation into a running answer task. ask_ai cuts and checks its
 * input, picks document material and reads the key before it takes an id or touches the current
 * answer, so a refused request leaves that answer running. After that it aborts the previous task,
 * announces the new one and starts it, all under the task mutex. The command handler at the end
 * only gathers states and arguments for it.
 */
#include "answers/answers.h"

#include "docs_commands/answer_documents.h"
#include "lib/log.h"
#include "lib/text.h"
#include "secrets/secrets.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "app_lib::answers";

}  // namespace

// Walks backwards and counts only bytes that start a character, since UTF-8 continuation bytes
// look like 10xxxxxx; the cut therefore never splits one. For "aéb" (61 C3 A9 62) and n = 2, 'b'
// counts one, A9 is passed over, C3 counts two, and "éb" is returned.
std::string tail_chars(std::string_view text, size_t n) {
    // Without this, seen would never equal n and the whole text would come back.
    if (n == 0) return {};
    size_t seen = 0;
    for (size_t i = text.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80 && ++seen == n)
            return std::string(text.substr(i - 1));
    }
    return std::string(text);
}

Result<uint64_t> ask_ai(AppHandle& app, AnswersState& answers, DocumentLibrary& library, AiProvider provider,
                        std::string_view conversation, std::string_view question, bool web_search,
                        const AskAiDeps& deps) {
    if (trim_white_space(conversation).empty()) return err("Nothing has been said yet");

    std::string cut_conversation = tail_chars(conversation, kConversationChars);
    std::string cut_question = tail_chars(question, kQuestionChars);
    std::string query(trim_white_space(cut_question));
    // A blank question is allowed: the end of the conversation then selects the documents, while
    // the job still carries the question as typed.
    if (query.empty()) query = tail_chars(cut_conversation, kBlankQuestionQueryChars);

    std::optional<ai::DocumentContext> documents;
    {
        // Held only for the selection, so the library is free again before the credential store is
        // read.
        std::lock_guard lock(library.mutex);
        documents = document_context(library.documents, query);
    }

    platform::CredentialStore& store = deps.store ? *deps.store : platform::system_credential_store();
    std::optional<std::string> key = read_api_key(ai::ai_provider_key(provider), store);
    if (!key) return err(ai::AiError::make(ai::AiError::Kind::MissingKey, provider).text());

    AnswerJob job;
    job.app = &app;
    job.provider = provider;
    job.api_key = std::move(*key);
    job.notes = answers.notes_copy();
    job.conversation = std::move(cut_conversation);
    job.question = cut_question;
    job.documents = std::move(documents);
    job.web_search = web_search;

    // fetch_add returns the old value, so a counter at 4 yields id 5.
    const uint64_t id = answers.next_id.fetch_add(1) + 1;
    job.id = id;

    // Held until the new handle is stored, so two concurrent calls cannot abort the same
    // predecessor and leave one of their own tasks untracked.
    std::lock_guard lock(answers.task_mutex);
    if (AbortHandle previous = std::move(answers.task)) previous->abort();

    nlohmann::ordered_json start;
    start["id"] = id;
    // job.question was copied from this string above; moving it any earlier would empty the job's
    // question.
    start["question"] = std::move(cut_question);
    start["provider"] = std::string(to_text(provider));
    if (Status s = app.emit_all("answer:start", start); !s)
        log::error(kTarget, "emit {} failed: {}", "answer:start", s.error());

    AbortHandle abort = make_abort();
    if (deps.spawn)
        deps.spawn(std::move(job), abort);
    else
        run_answer_stream(std::move(job), abort);
    answers.task = std::move(abort);
    return id;
}

Status register_answer_commands(Dispatcher& dispatcher) {
    return dispatcher.add("ask_ai", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                         auto answers = c.state<AnswersState>("answers");
                                         if (!answers) return err(answers.error());
                                         auto docs = c.state<DocumentLibrary>("docs");
                                         if (!docs) return err(docs.error());
                                         auto provider = c.args().get<AiProvider>("provider");
                                         if (!provider) return err(provider.error());
                                         auto conversation = c.args().get<std::string>("conversation");
                                         if (!conversation) return err(conversation.error());
                                         auto question = c.args().get<std::string>("question");
                                         if (!question) return err(question.error());
                                         auto web = c.args().get<bool>("webSearch");
                                         // Tests whether the argument was read, not its value, so
                                         // webSearch = false passes.
                                         if (!web) return err(web.error());
                                         auto id = ask_ai(c.app(), **answers, **docs, *provider, *conversation,
                                                          *question, *web);
                                         if (!id) return err(id.error());
                                         return Json(*id);
                                     }});
}

}  // namespace app
