#pragma once
// The document material of one answer: every document whole while the
// library is small, else the passages that best match the query.
#include <optional>
#include <span>
#include <string_view>

#include "ai/client/prompt.h"
#include "docs/library.h"

namespace app {

// Up to this many characters in all, the documents go whole.
inline constexpr uint64_t kWholeDocumentsChars = 60000;

// No context for an empty library (or one of 0 characters), nor when no
// passage matches. Uses each document's recorded `chars`. The caller holds
// the library lock.
std::optional<ai::DocumentContext> document_context(std::span<const StoredDocument> documents,
                                                    std::string_view query);

}  // namespace app
