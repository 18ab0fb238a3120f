#include "docs/retrieve.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "docs/term_scan.h"
#include "docs/text.h"
#include "lib/text.h"

namespace app {

bool is_stop_word(std::string_view lowered) {
    return std::find(term_scan::kStopWords.begin(), term_scan::kStopWords.end(), lowered) != term_scan::kStopWords.end();
}

namespace {

// The offset of the last `c` in `s`, or npos.
size_t last_of(std::string_view s, char c) {
#ifdef __GLIBC__
    // glibc's is vectorised for the processor it runs on.
    const void* at = memrchr(s.data(), c, s.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - s.data()) : std::string_view::npos;
#else
    size_t end = s.size();
    while (end > 0)
        if (s[--end] == c) return end;
    return std::string_view::npos;
#endif
}

}  // namespace

void cut_passages(std::string_view name, std::string_view text, std::vector<Passage>& out) {
    auto emit = [&](size_t from, size_t to) {
        std::string_view p = trim_white_space(text.substr(from, to - from));
        if (!p.empty()) out.push_back({name, p, text});
    };
    const size_t n = text.size();
    auto char_len = [&](size_t at) {
        size_t k = at + 1;
        while (k < n && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) ++k;
        return k - at;
    };
    size_t start = 0;
    size_t next = 0;  // the next character to look at
    for (;;) {
        // The first character at or after start + 1200 that has not been looked at.
        size_t pos = std::max(start + kPassageCutBytes, next);
        // The next window is asked of memory while this one is searched,
        // which goes backwards, where the processor does not look ahead.
        for (size_t at = pos; at < std::min(n, pos + kPassageCutBytes + 64); at += 64) __builtin_prefetch(text.data() + at);
        while (pos < n && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        if (pos >= n) break;
        size_t cut = pos;
        // A line feed after start, up to and including the character at pos.
        size_t nl = last_of(text.substr(start + 1, pos - start), '\n');
        if (nl != std::string_view::npos) {
            cut = start + 1 + nl;
        } else if (pos > start + 1) {
            size_t sp = last_of(text.substr(start + 1, pos - start - 1), ' ');
            if (sp != std::string_view::npos) cut = start + 1 + sp;
        }
        emit(start, cut);
        start = cut;
        next = pos + char_len(pos);
    }
    emit(start, n);
}

std::vector<Passage> passage_candidates(std::span<const StoredDocument> documents) {
    std::vector<Passage> out;
    size_t bytes = 0;
    for (const StoredDocument& d : documents) bytes += d.text.size();
    out.reserve(bytes / kPassageCutBytes + documents.size() + 1);
    for (const StoredDocument& d : documents) cut_passages(d.name, d.text, out);
    return out;
}

std::vector<std::string> tokenize_terms(std::string_view text) {
    return term_scan::kernels().front().tokenize_terms(text);
}

std::vector<std::pair<size_t, double>> bm25_scores(std::span<const Passage> passages,
                                                   std::span<const std::string> query_terms) {
    return term_scan::kernels().front().bm25_scores(passages, query_terms);
}

namespace {

// Higher score first, then lower index: a total order, as no two entries
// share an index. Scores are finite here; NaN goes first all the same.
bool ranks_before(const std::pair<size_t, double>& a, const std::pair<size_t, double>& b) {
    if (std::isnan(a.second) || std::isnan(b.second)) {
        if (std::isnan(a.second) != std::isnan(b.second)) return std::isnan(a.second);
    } else if (a.second != b.second) {
        return a.second > b.second;
    }
    return a.first < b.first;
}

// rank_scores then take_within_budget, without ordering the passages that
// come after the budget runs out: a heap yields the ranking lazily.
std::vector<size_t> best_within_budget(std::span<const Passage> passages, std::vector<std::pair<size_t, double>> scores,
                                       size_t budget) {
    // ranks_before for scores above 0, as bm25_scores keeps: none is NaN.
    auto after = [](const std::pair<size_t, double>& a, const std::pair<size_t, double>& b) {
        return a.second != b.second ? a.second < b.second : a.first > b.first;
    };
    std::make_heap(scores.begin(), scores.end(), after);
    std::vector<size_t> out;
    for (auto end = scores.end(); end != scores.begin(); --end) {
        std::pop_heap(scores.begin(), end, after);
        const size_t idx = (end - 1)->first;
        const size_t len = passages[idx].text.size();
        if (len > budget) break;
        out.push_back(idx);
        budget -= len;
    }
    return out;
}

}  // namespace

std::vector<size_t> rank_scores(std::vector<std::pair<size_t, double>> scores) {
    std::sort(scores.begin(), scores.end(), ranks_before);
    std::vector<size_t> out;
    out.reserve(scores.size());
    for (const auto& s : scores) out.push_back(s.first);
    return out;
}

std::vector<size_t> take_within_budget(std::span<const Passage> passages, std::span<const size_t> ranked,
                                       size_t budget) {
    std::vector<size_t> out;
    for (size_t idx : ranked) {
        size_t len = passages[idx].text.size();
        if (len > budget) break;
        out.push_back(idx);
        budget -= len;
    }
    return out;
}

std::vector<PromptDocument> retrieve_passages(std::span<const StoredDocument> documents, std::string_view query) {
    std::vector<PromptDocument> out;
    std::vector<Passage> passages = passage_candidates(documents);
    std::vector<std::string> terms = tokenize_terms(query);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    if (passages.empty() || terms.empty()) return out;

    for (size_t idx : best_within_budget(passages, bm25_scores(passages, terms), kExcerptBudgetBytes))
        out.push_back({std::string(passages[idx].name), std::string(passages[idx].text)});
    return out;
}

}  // namespace app
