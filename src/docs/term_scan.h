#pragma once
// The reading of terms and the BM25 scoring of passage retrieval, compiled
// once for each x86-64 level (term_scan_kernel.inc), so that a processor
// that has wider vectors and newer bit instructions gets code that uses
// them. Every build gives the same results; retrieval takes the best one the
// processor runs.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/retrieve.h"

namespace app::term_scan {

inline constexpr std::array<std::string_view, 69> kStopWords{
    "a",     "about", "after", "all",   "also",  "an",    "and",   "any",  "are",   "as",    "at",    "be",
    "been",  "but",   "by",    "can",   "could", "did",   "do",    "does", "for",   "from",  "had",   "has",
    "have",  "how",   "if",    "in",    "into",  "is",    "it",    "its",  "just",  "me",    "more",  "my",
    "no",    "not",   "of",    "on",    "or",    "our",   "so",    "than", "that",  "the",   "their", "them",
    "then",  "there", "these", "they",  "this",  "to",    "us",    "was",  "we",    "were",  "what",  "when",
    "where", "which", "who",   "why",   "will",  "with",  "would", "you",  "your"};

struct Kernel {
    const char* name;
    std::vector<std::string> (*tokenize_terms)(std::string_view text);
    std::vector<std::pair<size_t, double>> (*bm25_scores)(std::span<const Passage> passages,
                                                          std::span<const std::string> query_terms);
};

// The builds this processor runs, best first; never empty.
std::span<const Kernel> kernels();

}  // namespace app::term_scan
