#pragma once
// Passage retrieval: cut the documents into passages of about 1200 bytes,
// score them against the query with Okapi BM25 and keep the best that fit a
// budget of 12000 bytes. Computed afresh on every call; nothing is cached.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/library.h"
#include "docs/prompt_document.h"

namespace app {

inline constexpr size_t kPassageCutBytes = 1200;
inline constexpr size_t kExcerptBudgetBytes = 12000;
inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

// A slice of one document's text (at most 1203 bytes); views into the
// documents, valid while they are (under the library lock).
struct Passage {
    std::string_view name;
    std::string_view text;
    // The whole text the passage was cut from, when known: scoring may then
    // read a few bytes on either side of the passage that lie within it.
    std::string_view document{};
};

// The passages of one text, in order, appended to `out`.
void cut_passages(std::string_view name, std::string_view text, std::vector<Passage>& out);
// All passages of all documents: library order, then text order.
std::vector<Passage> passage_candidates(std::span<const StoredDocument> documents);

// Lower-cased alphanumeric words of at least two characters, minus the stop words.
std::vector<std::string> tokenize_terms(std::string_view text);
bool is_stop_word(std::string_view lowered);

// (passage index, score) for every passage scoring above 0, in index order.
// `query_terms` must be sorted and free of duplicates.
std::vector<std::pair<size_t, double>> bm25_scores(std::span<const Passage> passages,
                                                   std::span<const std::string> query_terms);
// Passage indices by score, highest first; ties by lower index.
std::vector<size_t> rank_scores(std::vector<std::pair<size_t, double>> scores);
// The ranked indices that fit `budget` bytes of passage text, stopping at the
// first that does not.
std::vector<size_t> take_within_budget(std::span<const Passage> passages, std::span<const size_t> ranked,
                                       size_t budget = kExcerptBudgetBytes);

// The selected passages in rank order, each with its document's name; empty
// when nothing matches. The caller holds the library lock.
std::vector<PromptDocument> retrieve_passages(std::span<const StoredDocument> documents, std::string_view query);

}  // namespace app
