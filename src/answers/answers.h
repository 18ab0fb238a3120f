#pragma once
// The answer request: `ask_ai` checks and cuts the conversation, chooses the
// document material, reads the key, numbers the answer, aborts the one still
// running, announces the new one and starts its task.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "answers/answer_task.h"
#include "docs/library.h"
#include "lib/dispatcher.h"
#include "lib/result.h"
#include "lib/states.h"
#include "platform/credentials.h"

namespace app {

inline constexpr size_t kConversationChars = 12000;
inline constexpr size_t kQuestionChars = 2000;
inline constexpr size_t kBlankQuestionQueryChars = 500;

// The last n Unicode characters of `text`, untrimmed; a shorter text whole.
std::string tail_chars(std::string_view text, size_t n);

// How an answer's task is started; tests take the job instead.
using AnswerSpawner = std::function<void(AnswerJob job, AbortHandle abort)>;

struct AskAiDeps {
    platform::CredentialStore* store = nullptr;  // the system's when null
    AnswerSpawner spawn;                         // run_answer_stream when empty
};

// The new answer's id, or the error the page shows.
Result<uint64_t> ask_ai(AppHandle& app, AnswersState& answers, DocumentLibrary& library, AiProvider provider,
                        std::string_view conversation, std::string_view question, bool web_search,
                        const AskAiDeps& deps = {});

// ask_ai.
Status register_answer_commands(Dispatcher& dispatcher);

}  // namespace app
