#pragma once
// The texts of an answer request: the system blocks and the user message.
// Both providers get the same texts; only the JSON around them differs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/prompt_document.h"

namespace app::ai {

using app::PromptDocument;

// The document material of one answer: whole documents, or retrieved passages
// (`excerpts`). An answer without material has no context at all.
struct DocumentContext {
    std::vector<PromptDocument> documents;
    bool excerpts = false;
};

// A read-only view of an answer's inputs.
struct PromptInput {
    std::string_view notes;
    std::string_view conversation;  // already cut to its tail
    std::string_view question;      // already cut to its tail; may be blank
    const DocumentContext* documents = nullptr;
    bool web_search = false;
};

// The fixed instructions: always the first system block.
extern const std::string_view kInstructions;
// Opens the user message when there are neither notes nor documents.
extern const std::string_view kNoMaterialCaveat;
// Opens the user message (after the caveat) when web search is offered.
extern const std::string_view kWebNote;

// Replaces each "</tag>" by "</ tag>", so material cannot close its own section.
std::string escape_closing_tag(std::string_view text, std::string_view tag);
// "<tag>\n<document name=\"…\">\n…\n</document>\n…\n</tag>"
std::string join_document_blocks(const std::vector<PromptDocument>& documents, std::string_view tag);
// One to three blocks: the instructions, the notes, the whole documents.
std::vector<std::string> build_system_prompt(const PromptInput& input);
std::string build_user_message(const PromptInput& input);

}  // namespace app::ai
