/*
 * Chooses the document text that accompanies a query: whole documents up to the character limit,
 * the best-matching passages above it. The recorded character counts make the choice, and only the
 * passage route sets `excerpts`.
 */
#include "docs_commands/answer_documents.h"

#include "ai/client/stream_event.h"
#include "docs/retrieve.h"

namespace app {

std::optional<ai::DocumentContext> document_context(std::span<const StoredDocument> documents,
                                                    std::string_view query) {
    uint64_t total = 0;
    for (const auto& doc : documents) total = ai::saturating_add(total, doc.chars);
    if (total == 0) return std::nullopt;
    ai::DocumentContext context;
    // Exactly 60000 characters still go whole; 60001 switch to passages.
    if (total <= kWholeDocumentsChars) {
        context.documents.reserve(documents.size());
        for (const auto& doc : documents) context.documents.push_back({doc.name, doc.text});
        return context;
    }
    context.documents = retrieve_passages(documents, query);
    if (context.documents.empty()) return std::nullopt;
    context.excerpts = true;
    return context;
}

}  // namespace app
