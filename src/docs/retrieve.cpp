#include "docs/retrieve.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "docs/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace app {

namespace {

// ---- characters ---------------------------------------------------------------

// Decodes the code point at `i`, advancing `i`; -1 for an invalid sequence.
inline UChar32 next_cp(std::string_view s, size_t& i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(pos);
    return c;
}

// Alphabetic, or a number of category Nd, Nl or No.
inline bool is_alnum_cp(UChar32 c) {
    if (c < 0) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

struct AsciiTable {
    std::array<bool, 128> alnum{};
    constexpr AsciiTable() {
        for (int c = '0'; c <= '9'; ++c) alnum[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) alnum[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) alnum[c] = true;
    }
};
constexpr AsciiTable kAscii;

// ---- stop words -----------------------------------------------------------------

constexpr std::array<std::string_view, 69> kStopWords{
    "a",     "about", "after", "all",   "also",  "an",    "and",   "any",  "are",   "as",    "at",    "be",
    "been",  "but",   "by",    "can",   "could", "did",   "do",    "does", "for",   "from",  "had",   "has",
    "have",  "how",   "if",    "in",    "into",  "is",    "it",    "its",  "just",  "me",    "more",  "my",
    "no",    "not",   "of",    "on",    "or",    "our",   "so",    "than", "that",  "the",   "their", "them",
    "then",  "there", "these", "they",  "this",  "to",    "us",    "was",  "we",    "were",  "what",  "when",
    "where", "which", "who",   "why",   "will",  "with",  "would", "you",  "your"};
constexpr size_t kLongestStopWord = 5;

// Up to 8 bytes packed big-endian with the length in the low byte's place:
// equal packs mean equal words for words of at most 7 bytes.
inline uint64_t pack_short(std::string_view w) {
    uint64_t v = 0;
    size_t n = std::min<size_t>(w.size(), 7);
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(w[i]);
    v <<= 8 * (7 - n);
    return (v << 8) | static_cast<uint64_t>(std::min<size_t>(w.size(), 255));
}

struct StopTable {
    std::array<uint64_t, kStopWords.size()> packed{};
    StopTable() {
        for (size_t i = 0; i < kStopWords.size(); ++i) packed[i] = pack_short(kStopWords[i]);
        std::sort(packed.begin(), packed.end());
    }
    bool contains(std::string_view w) const {
        if (w.size() > kLongestStopWord) return false;
        return std::binary_search(packed.begin(), packed.end(), pack_short(w));
    }
};
const StopTable& stop_table() {
    static const StopTable t;
    return t;
}

// ---- terms -------------------------------------------------------------------------

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Splits `text` into terms and calls fn(term) for each; the view is valid
// only during the call.
class TermReader {
public:
    TermReader() {
        UErrorCode status = U_ZERO_ERROR;
        map_.reset(ucasemap_open("root", 0, &status));
        if (U_FAILURE(status)) map_.reset();
    }

    template <class Fn>
    void each(std::string_view text, Fn&& fn) {
        const StopTable& stops = stop_table();
        size_t i = 0, n = text.size();
        while (i < n) {
            // Skip separators.
            size_t piece = i;
            bool found = false;
            while (i < n) {
                unsigned char b = static_cast<unsigned char>(text[i]);
                if (b < 0x80) {
                    if (kAscii.alnum[b]) {
                        piece = i;
                        found = true;
                        break;
                    }
                    ++i;
                    continue;
                }
                size_t at = i;
                if (is_alnum_cp(next_cp(text, i))) {
                    piece = at;
                    found = true;
                    i = at;
                    break;
                }
            }
            if (!found) break;
            // Take the word.
            bool ascii = true;
            size_t chars = 0;
            while (i < n) {
                unsigned char b = static_cast<unsigned char>(text[i]);
                if (b < 0x80) {
                    if (!kAscii.alnum[b]) break;
                    ++i;
                    ++chars;
                    continue;
                }
                size_t at = i;
                if (!is_alnum_cp(next_cp(text, i))) {
                    i = at;
                    break;
                }
                ascii = false;
                ++chars;
            }
            if (chars < 2) continue;
            std::string_view word = text.substr(piece, i - piece);
            std::string_view lowered = ascii ? lower_ascii(word) : lower_unicode(word);
            if (lowered.empty() || stops.contains(lowered)) continue;
            fn(lowered);
        }
    }

private:
    std::string_view lower_ascii(std::string_view w) {
        buf_.resize(w.size());
        for (size_t k = 0; k < w.size(); ++k) {
            char c = w[k];
            buf_[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        return buf_;
    }
    std::string_view lower_unicode(std::string_view w) {
        if (!map_) return lower_ascii(w);
        buf_.resize(w.size() * 3 + 16);
        UErrorCode status = U_ZERO_ERROR;
        int32_t len = ucasemap_utf8ToLower(map_.get(), buf_.data(), static_cast<int32_t>(buf_.size()), w.data(),
                                           static_cast<int32_t>(w.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            buf_.resize(static_cast<size_t>(len));
            status = U_ZERO_ERROR;
            len = ucasemap_utf8ToLower(map_.get(), buf_.data(), static_cast<int32_t>(buf_.size()), w.data(),
                                       static_cast<int32_t>(w.size()), &status);
        }
        if (U_FAILURE(status)) return {};
        buf_.resize(static_cast<size_t>(len));
        return buf_;
    }

    std::unique_ptr<UCaseMap, CaseMapCloser> map_;
    std::string buf_;
};

// The query terms, looked up by their short pack first.
class QueryTable {
public:
    explicit QueryTable(std::span<const std::string> terms) : terms_(terms) {
        for (size_t i = 0; i < terms.size(); ++i) keys_.push_back({pack_short(terms[i]), i});
        std::sort(keys_.begin(), keys_.end());
    }
    // The term's position in the query, or -1.
    long find(std::string_view w) const {
        uint64_t k = pack_short(w);
        auto it = std::lower_bound(keys_.begin(), keys_.end(), std::pair<uint64_t, size_t>{k, 0});
        for (; it != keys_.end() && it->first == k; ++it)
            if (w.size() <= 7 || terms_[it->second] == w) return static_cast<long>(it->second);
        return -1;
    }

private:
    std::span<const std::string> terms_;
    std::vector<std::pair<uint64_t, size_t>> keys_;
};

}  // namespace

bool is_stop_word(std::string_view lowered) {
    return std::find(kStopWords.begin(), kStopWords.end(), lowered) != kStopWords.end();
}

void cut_passages(std::string_view name, std::string_view text, std::vector<Passage>& out) {
    auto emit = [&](size_t from, size_t to) {
        std::string_view p = trim_unicode_white_space(text.substr(from, to - from));
        if (!p.empty()) out.push_back({name, p});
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
        while (pos < n && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        if (pos >= n) break;
        size_t cut = pos;
        // A line feed after start, up to and including the character at pos.
        size_t nl = text.substr(start + 1, pos - start).rfind('\n');
        if (nl != std::string_view::npos) {
            cut = start + 1 + nl;
        } else if (pos > start + 1) {
            size_t sp = text.substr(start + 1, pos - start - 1).rfind(' ');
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
    std::vector<std::string> out;
    TermReader reader;
    reader.each(text, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

std::vector<std::pair<size_t, double>> bm25_scores(std::span<const Passage> passages,
                                                   std::span<const std::string> query_terms) {
    std::vector<std::pair<size_t, double>> out;
    const size_t N = passages.size();
    const size_t Q = query_terms.size();
    if (N == 0 || Q == 0) return out;

    QueryTable query(query_terms);
    std::vector<uint32_t> tf(N * Q, 0);
    std::vector<uint64_t> dl(N, 0);
    std::vector<uint64_t> df(Q, 0);
    uint64_t total = 0;
    TermReader reader;
    for (size_t p = 0; p < N; ++p) {
        uint32_t* row = tf.data() + p * Q;
        uint64_t len = 0;
        reader.each(passages[p].text, [&](std::string_view t) {
            ++len;
            long q = query.find(t);
            if (q >= 0) ++row[q];
        });
        dl[p] = len;
        total += len;
        for (size_t q = 0; q < Q; ++q)
            if (row[q] > 0) ++df[q];
    }
    const double avgdl = std::max(1.0, static_cast<double>(total) / static_cast<double>(N));
    std::vector<double> idf(Q);
    for (size_t q = 0; q < Q; ++q) {
        double d = static_cast<double>(df[q]);
        idf[q] = std::log((static_cast<double>(N) - d + 0.5) / (d + 0.5) + 1.0);
    }
    for (size_t p = 0; p < N; ++p) {
        const uint32_t* row = tf.data() + p * Q;
        double score = 0.0;
        // k1 + 1 = 2.2 and 1 - b = 0.25, written out so the sums round as stated.
        const double norm = kBm25K1 * (0.25 + kBm25B * static_cast<double>(dl[p]) / avgdl);
        for (size_t q = 0; q < Q; ++q) {
            if (row[q] == 0) continue;
            double f = static_cast<double>(row[q]);
            score += idf[q] * f * 2.2 / (f + norm);
        }
        if (score > 0.0) out.emplace_back(p, score);
    }
    return out;
}

std::vector<size_t> rank_scores(std::vector<std::pair<size_t, double>> scores) {
    std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
        // Scores are finite here; a total order all the same, for safety.
        if (std::isnan(a.second) || std::isnan(b.second)) {
            if (std::isnan(a.second) != std::isnan(b.second)) return std::isnan(a.second);
        } else if (a.second != b.second) {
            return a.second > b.second;
        }
        return a.first < b.first;
    });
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

    std::vector<size_t> ranked = rank_scores(bm25_scores(passages, terms));
    for (size_t idx : take_within_budget(passages, ranked))
        out.push_back({std::string(passages[idx].name), std::string(passages[idx].text)});
    return out;
}

}  // namespace app
