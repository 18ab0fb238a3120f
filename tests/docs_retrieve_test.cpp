#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <map>
#include <set>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "docs/retrieve.h"
#include "docs/term_scan.h"
#include "lib/text.h"

using namespace app;

namespace {

// Every build of the term scan this processor runs, so that the tests that
// hold terms and scores to a plain reading check each of them.
std::span<const term_scan::Kernel> builds() { return term_scan::kernels(); }

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Keeps only the passage texts, as strings of their own; the document name plays no part in these
// cases.
std::vector<std::string> cut(const std::string& text) {
    std::vector<Passage> ps;
    cut_passages("doc", text, ps);
    std::vector<std::string> out;
    for (const Passage& p : ps) out.emplace_back(p.text);
    return out;
}

std::vector<size_t> sizes(const std::vector<std::string>& parts) {
    std::vector<size_t> out;
    for (const auto& p : parts) out.push_back(p.size());
    return out;
}

TEST(PassageCutting, Table) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<size_t> sizes;
    };
    std::string lines;
    // Makes 30 lines of 100 bytes each, counting the line break.
    for (int i = 0; i < 30; ++i) lines += repeat("x", 99) + "\n";
    std::string words = repeat("word ", 250);  // 1250 bytes, a space every 5
    // A passage aims at 1200 bytes, ends at white space where it can, and is then trimmed. Twelve
    // 100-byte lines fill 1200 bytes and lose the final line break, giving 1199; the last six give
    // 599. With "a" before two-byte letters, byte 1200 falls inside the letter that starts at
    // 1199, so the cut moves forward to 1201 and leaves 200.
    const Case cases[] = {
        {"1200 bytes stay whole", repeat("a", 1200), {1200}},
        {"1201 bytes are cut", repeat("a", 1201), {1200, 1}},
        {"1300 letters cut hard at 1200", repeat("b", 1300), {1200, 100}},
        {"100-byte lines end at line breaks", lines, {1199, 1199, 599}},
        {"cut at the last space", words, {1199, 49}},
        {"two-byte letters from an even start", repeat("\xC3\xA9", 700), {1200, 200}},
        {"no cut inside a character", "a" + repeat("\xC3\xA9", 700), {1201, 200}},
        {"tabs are no cut points", repeat("ab\t", 450), {1199, 149}},  // hard cuts, then trimmed
        {"blank passages are dropped", "A" + repeat(" ", 1300) + "B", {1, 1}},
        {"white space only", "  \n\t ", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        auto parts = cut(c.text);
        EXPECT_EQ(sizes(parts), c.sizes) << c.what;
    }
    // Every line passage ends where the text has a line break.
    for (const auto& p : cut(lines)) EXPECT_EQ(p.back(), 'x');
    // Multi-byte passages are whole characters.
    for (const auto& p : cut("a" + repeat("\xC3\xA9", 700)))
        EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80u);
}

TEST(PassageCutting, DocumentsInLibraryOrder) {
    // The 1300 letters become passages of 1200 and 100 bytes, both carrying the document's name,
    // and come before the passage of the next document.
    std::vector<StoredDocument> docs{{"1", "one", 0, repeat("a", 1300)}, {"2", "two", 0, "short"}};
    auto ps = passage_candidates(docs);
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0].name, "one");
    EXPECT_EQ(ps[1].name, "one");
    EXPECT_EQ(ps[2].name, "two");
    EXPECT_EQ(ps[2].text, "short");
}

TEST(Terms, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> terms;
    };
    // A term is a run of letters and numbers, lower-cased, at least two characters long and not a
    // stop word. "don't" splits into "don" and "t", and the "t" is too short. Length is counted in
    // characters, not bytes, which is why a single three-byte ideograph is dropped.
    const Case cases[] = {
        {"What is the price?", {"price"}},
        {"don't", {"don"}},
        {"A b cd 7 42", {"cd", "42"}},
        {"THE And YOUR Would", {}},
        {"hello_world-again", {"hello", "world", "again"}},
        {"\xC3\x89""COLE Stra\xC3\x9F""e na\xC3\xAFve", {"\xC3\xA9""cole", "stra\xC3\x9F""e", "na\xC3\xAFve"}},
        {"x\xC2\xB2y \xC2\xAA""1", {"x\xC2\xB2y", "\xC2\xAA""1"}},          // ² is a number, ª a letter
        {"\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",      // ΣΊΣΥΦΟΣ: final sigma
         {"\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82"}},
        {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},                          // İ lower-cases to i + dot
        {"\xE6\x9D\xB1\xE4\xBA\xAC \xE6\x9D\xB1", {"\xE6\x9D\xB1\xE4\xBA\xAC"}},  // 東京 kept, 東 too short
        {"caf\xC3\xA9\xF0\x9F\x98\x80tea", {"caf\xC3\xA9", "tea"}},        // an emoji splits
        {"ab\xFF" "cd", {"ab", "cd"}},                                      // invalid UTF-8 splits
    };
    for (const Case& c : cases) EXPECT_EQ(tokenize_terms(c.text), c.terms) << c.text;
    // Listed as a stop word although its length alone already keeps it from being a term.
    EXPECT_TRUE(is_stop_word("a"));
    EXPECT_TRUE(is_stop_word("which"));
    EXPECT_FALSE(is_stop_word("price"));
}

// A plain, slow tokenizer, character by character, to hold the fast one to.
std::vector<std::string> reference_terms(const std::string& text) {
    // Has to agree with the words is_stop_word knows, or the comparison tests below fail. Entries
    // are in lower case because the lookup happens after lower-casing.
    static const std::set<std::string> stops{
        "a", "about", "after", "all", "also", "an", "and", "any", "are", "as", "at", "be", "been", "but",
        "by", "can", "could", "did", "do", "does", "for", "from", "had", "has", "have", "how", "if", "in",
        "into", "is", "it", "its", "just", "me", "more", "my", "no", "not", "of", "on", "or", "our",
        "so", "than", "that", "the", "their", "them", "then", "there", "these", "they", "this", "to", "us",
        "was", "we", "were", "what", "when", "where", "which", "who", "why", "will", "with", "would", "you",
        "your"};
    std::vector<std::string> out;
    std::string piece;
    // Counts code points, while piece holds their UTF-8 bytes.
    int chars = 0;
    // Ends the current word. Length is judged before lower-casing, which can add characters. The
    // word is lowered as a whole because a capital sigma becomes a different letter at the end of
    // a word, and with the root locale so that the machine's language settings have no influence.
    auto flush = [&] {
        if (chars >= 2) {
            std::string lowered;
            icu::UnicodeString::fromUTF8(piece).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
            if (!stops.count(lowered)) out.push_back(lowered);
        }
        piece.clear();
        chars = 0;
    };
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
        // U8_NEXT moves i past the character, so its start is remembered for copying the bytes.
        int32_t at = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // An invalid sequence gives a negative c, which has no character type and acts as a
        // separator.
        int8_t t = c < 0 ? 0 : u_charType(c);
        // The alphabetic property does not cover digits, so the number types are tested
        // separately. Superscript two, for instance, counts through U_OTHER_NUMBER.
        bool alnum = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || t == U_DECIMAL_DIGIT_NUMBER ||
                                t == U_LETTER_NUMBER || t == U_OTHER_NUMBER);
        if (alnum) {
            piece.append(text, static_cast<size_t>(at), static_cast<size_t>(i - at));
            ++chars;
        } else {
            flush();
        }
    }
    // A word that runs to the end of the text has no separator after it to trigger the flush.
    flush();
    return out;
}

// Mixed text: words across 64-byte boundaries, non-ASCII inside and at the
// ends of words, one-letter words, stop words, digits, invalid bytes.
std::string mixed_text(uint32_t seed, size_t bytes) {
    // Some pieces end in a space and others do not, so neighbours can fuse: "price" followed by
    // "42" makes the single word "price42".
    static const char* pieces[] = {
        "The ", "price", " ", "\n", "  ", "-", "a", "I ", "don't ", "\xC3\x89""COLE", "na\xC3\xAFve", "x\xC2\xB2", "42",
        "7 ", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xF0\x9F\x98\x80", "\xC4\xB0s", "caf\xC3\xA9", "Internationalization",
        "supercalifragilistic", "WHICH ", "would", ", ", ".", "\t", "_", "\xFF", "\xC2\xA0", "ab", "Z", "\xCE\xA3\xCE\xA3 "};
    std::string out;
    uint32_t x = seed;
    // Whole pieces are added, so the result can be somewhat longer than asked for, but never ends
    // inside a character that was valid.
    while (out.size() < bytes) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same text on every
        // platform. The pick below uses the upper bits, as the lowest bits of such a generator
        // repeat after short cycles.
        x = x * 1664525u + 1013904223u;
        out += pieces[(x >> 16) % (sizeof pieces / sizeof *pieces)];
    }
    return out;
}

TEST(Terms, MatchAPlainTokenizer) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::string text = mixed_text(seed, 50 + seed * 97);
        for (const auto& k : builds()) {
            EXPECT_EQ(k.tokenize_terms(text), reference_terms(text)) << k.name << " seed " << seed;
            // The same words at every alignment of the end of the text.
            for (size_t cut = text.size() - 20; cut < text.size(); ++cut)
                ASSERT_EQ(k.tokenize_terms(text.substr(0, cut)), reference_terms(text.substr(0, cut)))
                    << k.name << " " << seed << "/" << cut;
        }
    }
}

// BM25 scores from the plain tokenizer's counts.
std::vector<std::pair<size_t, double>> reference_scores(const std::vector<Passage>& ps, const std::vector<std::string>& q) {
    std::vector<std::map<std::string, int>> tf;
    std::vector<double> dl;
    for (auto& p : ps) {
        auto terms = reference_terms(std::string(p.text));
        std::map<std::string, int> m;
        for (auto& t : terms) ++m[t];
        tf.push_back(m);
        dl.push_back(static_cast<double>(terms.size()));
    }
    double avgdl = 0;
    for (double v : dl) avgdl += v;
    avgdl = std::max(1.0, avgdl / static_cast<double>(ps.size()));
    std::vector<std::pair<size_t, double>> want;
    for (size_t i = 0; i < ps.size(); ++i) {
        double score = 0;
        for (auto& term : q) {
            double df = 0;
            for (auto& m : tf) df += m.count(term) ? 1 : 0;
            double idf = std::log((static_cast<double>(ps.size()) - df + 0.5) / (df + 0.5) + 1);
            double f = tf[i].count(term) ? tf[i].at(term) : 0;
            score += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * dl[i] / avgdl));
        }
        if (score > 0) want.emplace_back(i, score);
    }
    return want;
}

std::vector<std::string> query_terms_of(std::string_view query) {
    std::vector<std::string> q = tokenize_terms(query);
    std::sort(q.begin(), q.end());
    q.erase(std::unique(q.begin(), q.end()), q.end());
    return q;
}

void expect_scores(const std::vector<std::pair<size_t, double>>& got, const std::vector<std::pair<size_t, double>>& want,
                   const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << what;
        EXPECT_DOUBLE_EQ(got[i].second, want[i].second) << what;
    }
}

TEST(Bm25, MatchesCountsFromTheTerms) {
    std::vector<StoredDocument> docs;
    for (uint32_t d = 0; d < 6; ++d) docs.push_back({std::to_string(d), "d", 0, mixed_text(100 + d, 3000)});
    auto ps = passage_candidates(docs);
    auto q = query_terms_of("price naïve internationalization café ab");
    for (const auto& k : builds()) expect_scores(k.bm25_scores(ps, q), reference_scores(ps, q), std::string("mixed ") + k.name);
}

// A query of more distinct terms than the scan keeps a bit for, each
// passage's terms then found in order another way.
TEST(Bm25, AQueryOfThousandsOfTerms) {
    auto word = [](uint32_t i) {
        std::string w = "w";
        for (; i; i /= 26) w += static_cast<char>('a' + i % 26);
        return w;
    };
    std::string query;
    for (uint32_t i = 0; i < 5000; ++i) query += word(i * 7 + 1) + " ";
    std::vector<StoredDocument> docs;
    uint32_t x = 3;
    for (int d = 0; d < 3; ++d) {
        std::string text;
        while (text.size() < 4000) {
            x = x * 1664525u + 1013904223u;
            text += word((x >> 8) % 40000) + ((x >> 4) % 9 ? " " : "\n");
        }
        docs.push_back({std::to_string(d), "d", 0, text});
    }
    auto ps = passage_candidates(docs);
    auto q = query_terms_of(query);
    ASSERT_GT(q.size(), 4096u);
    const auto want = reference_scores(ps, q);
    ASSERT_FALSE(want.empty());
    for (const auto& k : builds()) expect_scores(k.bm25_scores(ps, q), want, std::string("long query ") + k.name);
}

// Three passages, scored by hand: avgdl = (2 + 3 + 1) / 3 = 2.
//   apple:  df 2, idf ln((3-2+.5)/(2+.5)+1) = ln 1.6
//   durian: df 1, idf ln((3-1+.5)/(1+.5)+1) = ln(8/3)
//   P0 apple tf 1, dl 2: 2.2 / (1 + 1.2·(.25+.75·1))     = 2.2/2.2
//   P1 apple tf 2, dl 3: 4.4 / (2 + 1.2·(.25+.75·1.5))   = 4.4/3.65
//   P2 durian tf 1, dl 1: 2.2 / (1 + 1.2·(.25+.75·0.5)) = 2.2/1.75
TEST(Bm25, WorkedByHand) {
    std::vector<StoredDocument> docs{{"1", "p0", 0, "apple banana"},
                                     {"2", "p1", 0, "Apple, apple, cherry!"},
                                     {"3", "p2", 0, "durian"}};
    auto ps = passage_candidates(docs);
    std::vector<std::string> q{"apple", "durian"};
    auto scores = bm25_scores(ps, q);
    ASSERT_EQ(scores.size(), 3u);
    const double a = std::log(1.6), d = std::log(8.0 / 3.0);
    EXPECT_EQ(scores[0].first, 0u);
    EXPECT_NEAR(scores[0].second, a * 2.2 / 2.2, 1e-12);
    EXPECT_NEAR(scores[1].second, a * 4.4 / 3.65, 1e-12);
    EXPECT_NEAR(scores[2].second, d * 2.2 / 1.75, 1e-12);
    // The scores are about 0.470, 0.567 and 1.233, so the rare term wins, and the doubled "apple"
    // beats the single one despite the longer passage.
    EXPECT_EQ(rank_scores(scores), (std::vector<size_t>{2, 1, 0}));

    // A term in every passage still counts, a little: ln(1 + .5/3.5).
    std::vector<StoredDocument> same{{"1", "x", 0, "zeta one"}, {"2", "y", 0, "zeta two"}, {"3", "z", 0, "zeta"}};
    // Lengths are 2, 2 and 1, so the average is 5/3. The third passage scores about 0.1335 · 2.2 /
    // 1.84 = 0.160.
    auto everywhere = bm25_scores(passage_candidates(same), std::vector<std::string>{"zeta"});
    ASSERT_EQ(everywhere.size(), 3u);
    EXPECT_GT(everywhere[0].second, 0.0);
    EXPECT_NEAR(everywhere[2].second, std::log(1.0 + 0.5 / 3.5) * 2.2 / (1 + 1.2 * (0.25 + 0.75 / (5.0 / 3.0))), 1e-12);

    // Passages without a query term are left out.
    EXPECT_TRUE(bm25_scores(ps, std::vector<std::string>{"mango"}).empty());
}

TEST(Retrieval, TiesGoByPassageOrderAndRepeatsCountOnce) {
    std::vector<StoredDocument> docs{{"1", "first", 0, "other words"},
                                     {"2", "second", 0, "pricing guide"},
                                     {"3", "third", 0, "pricing guide"}};
    // The query reduces to the one term "pricing". The two matching passages have equal text and
    // so equal scores, and the earlier one comes first.
    auto got = retrieve_passages(docs, "pricing pricing PRICING?");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "second");
    EXPECT_EQ(got[1].name, "third");
    EXPECT_EQ(got[0].text, "pricing guide");
}

TEST(Retrieval, NothingWithoutMatchesOrTerms) {
    std::vector<StoredDocument> docs{{"1", "a", 0, "alpha beta"}};
    // Three ways to end up with nothing: a term no passage holds, a query made up of stop words,
    // and no documents at all.
    EXPECT_TRUE(retrieve_passages(docs, "gamma").empty());
    EXPECT_TRUE(retrieve_passages(docs, "what is the").empty());
    EXPECT_TRUE(retrieve_passages({}, "alpha").empty());
}

TEST(Budget, StopsAtTheFirstThatDoesNotFit) {
    std::vector<std::string> texts{std::string(5000, 'a'), std::string(5000, 'b'), std::string(2500, 'c'),
                                   std::string(100, 'd')};
    std::vector<Passage> ps;
    // The ranked lists below hold positions in ps, so the order here fixes what each number means.
    for (auto& t : texts) ps.push_back({"n", t});
    std::vector<size_t> ranked{0, 1, 2, 3};
    // After 10000 bytes the 2500-byte passage does not fit, and selection ends there: the 100-byte
    // one behind it is not taken, although it would fit.
    EXPECT_EQ(take_within_budget(ps, ranked), (std::vector<size_t>{0, 1}));
    // Here 100 + 2500 + 5000 = 7600 bytes fit, and another 5000 would make 12600. The result keeps
    // the ranked order.
    std::vector<size_t> small_first{3, 2, 0, 1};
    EXPECT_EQ(take_within_budget(ps, small_first), (std::vector<size_t>{3, 2, 0}));
    std::vector<size_t> exact{0, 1, 3};
    // The limit is inclusive: 5000 + 5000 + 100 is exactly 10100.
    EXPECT_EQ(take_within_budget(ps, exact, 10100), (std::vector<size_t>{0, 1, 3}));
}

TEST(Retrieval, AtLeastNineFullPassagesFit) {
    // One document of many ~1200-byte passages, each holding the term once.
    std::string text;
    // Each line is 7 + 297 · 4 + 1 = 1196 bytes, so a passage holds one line, and 1194 bytes
    // remain of it after trimming.
    for (int i = 0; i < 15; ++i) text += "needle " + repeat("hay ", 297) + "\n";
    std::vector<StoredDocument> docs{{"1", "big", 0, text}};
    auto got = retrieve_passages(docs, "needle");
    size_t total = 0;
    for (auto& p : got) total += p.text.size();
    EXPECT_GE(got.size(), 9u);
    EXPECT_LE(total, kExcerptBudgetBytes);
    // Less than one more passage of room may be left. With 15 passages matching, the budget must
    // be what ended the selection, not a lack of matches.
    EXPECT_GT(total + 1200, kExcerptBudgetBytes);
}

// ---- the whole retrieval against a plain reading of its rules -------------------

// Cutting, character by character, as the rules say it.
std::vector<std::pair<std::string, std::string>> reference_passages(const std::vector<StoredDocument>& docs) {
    std::vector<std::pair<std::string, std::string>> out;
    auto trimmed = [](std::string_view t) {
        // Unicode White_Space at both ends.
        auto white = [](std::string_view t, int32_t at, UChar32& c, int32_t& next) {
            next = at;
            U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), next, static_cast<int32_t>(t.size()), c);
            return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
        };
        int32_t from = 0, to = static_cast<int32_t>(t.size()), next;
        UChar32 c;
        while (from < to && white(t, from, c, next)) from = next;
        while (to > from) {
            int32_t at = to - 1;
            while (at > from && (static_cast<unsigned char>(t[static_cast<size_t>(at)]) & 0xC0) == 0x80) --at;
            if (!white(t.substr(0, static_cast<size_t>(to)), at, c, next)) break;
            to = at;
        }
        return std::string(t.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
    };
    for (const auto& d : docs) {
        const std::string& text = d.text;
        size_t start = 0, last_break = 0;
        bool seen_break = false;
        size_t pos = 0;
        while (pos < text.size()) {
            if (text[pos] == '\n') {
                seen_break = true;
                last_break = pos;
            }
            if (pos - start >= 1200) {
                size_t cut = pos;
                if (seen_break && last_break > start) {
                    cut = last_break;
                } else {
                    size_t sp = text.substr(start, pos - start).rfind(' ');
                    if (sp != std::string::npos && start + sp > start) cut = start + sp;
                }
                std::string p = trimmed(std::string_view(text).substr(start, cut - start));
                if (!p.empty()) out.emplace_back(d.name, p);
                start = cut;
                seen_break = false;
            }
            ++pos;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        }
        std::string p = trimmed(std::string_view(text).substr(start));
        if (!p.empty()) out.emplace_back(d.name, p);
    }
    return out;
}

std::vector<PromptDocument> reference_retrieve(const std::vector<StoredDocument>& docs, const std::string& query) {
    auto passages = reference_passages(docs);
    auto q = reference_terms(query);
    std::sort(q.begin(), q.end());
    q.erase(std::unique(q.begin(), q.end()), q.end());
    if (passages.empty() || q.empty()) return {};
    std::vector<std::map<std::string, int>> tf;
    double total = 0;
    std::vector<double> dl;
    for (auto& p : passages) {
        auto terms = reference_terms(p.second);
        std::map<std::string, int> m;
        for (auto& t : terms) ++m[t];
        tf.push_back(m);
        dl.push_back(static_cast<double>(terms.size()));
        total += static_cast<double>(terms.size());
    }
    const double N = static_cast<double>(passages.size());
    const double avgdl = std::max(1.0, total / N);
    std::vector<std::pair<double, size_t>> ranked;
    for (size_t i = 0; i < passages.size(); ++i) {
        double score = 0;
        for (auto& term : q) {
            double df = 0;
            for (auto& m : tf) df += m.count(term) ? 1 : 0;
            double idf = std::log((N - df + 0.5) / (df + 0.5) + 1);
            double f = tf[i].count(term) ? tf[i].at(term) : 0;
            score += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * dl[i] / avgdl));
        }
        if (score > 0) ranked.emplace_back(score, i);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<PromptDocument> out;
    size_t budget = 12000;
    for (auto& r : ranked) {
        const auto& p = passages[r.second];
        if (p.second.size() > budget) break;
        budget -= p.second.size();
        out.push_back({p.first, p.second});
    }
    return out;
}

// Random prose in one script: words from a small vocabulary (so that terms
// repeat), capitals, punctuation, line breaks, and now and then a character
// with special lower-casing, one beyond the BMP, or an invalid byte.
// Without `rare`, no character beyond the BMP and no invalid byte, so that
// whole passages take the tokenizer's common path.
std::string script_text(const std::vector<std::string>& letters, uint32_t& x, size_t bytes, bool rare = true) {
    static const char* all_extras[] = {"\xCE\xA3", "\xC4\xB0", "\xE2\x84\xAA", "7", "\xC2\xB2", "'", "\xCC\x81",
                                       "\xC2\xA0", "\xE3\x80\x82", "\xF0\x90\x90\x80", "\xFF"};
    const size_t extras_count = rare ? 11 : 9;
    const char* const* extras = all_extras;
    auto next = [&](uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    std::string out;
    while (out.size() < bytes) {
        uint32_t word = next(60);  // the word's letters follow from its number
        uint32_t y = word * 2654435761u + 1;
        size_t len = 1 + word % 7;
        for (size_t i = 0; i < len; ++i) {
            y = y * 1664525u + 1013904223u;
            out += letters[(y >> 8) % letters.size()];
            if (next(40) == 0) out += extras[next(static_cast<uint32_t>(extras_count))];
        }
        uint32_t sep = next(30);
        out += sep == 0 ? "\n" : sep == 1 ? ", " : sep == 2 ? ".\n\n" : " ";
    }
    return out;
}

// Passages are trimmed of white space as ICU has it, every code point of it.
TEST(PassageCutting, WhiteSpaceAsICUHasIt) {
    for (UChar32 c = -1; c <= 0x10FFFF; ++c)
        ASSERT_EQ(is_white_space(c), c >= 0 && u_isUWhiteSpace(c) != 0) << std::hex << c;
}

TEST(Retrieval, MatchesAPlainReadingInEveryScript) {
    auto range = [](char32_t from, char32_t to) {
        std::vector<std::string> out;
        for (char32_t c = from; c <= to; ++c) {
            std::string u;
            icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(u);
            out.push_back(u);
        }
        return out;
    };
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> scripts = {
        {"ascii", join(range('a', 'z'), range('A', 'Z'))},
        {"cyrillic", join(range(0x430, 0x44F), range(0x400, 0x42F))},
        {"greek", join(range(0x3B1, 0x3C9), range(0x386, 0x3A9))},
        {"cjk", join(range(0x4E00, 0x4E40), range(0x3041, 0x3060))},
        {"accented latin", join(range('a', 'z'), range(0xC0, 0x17F))},
    };
    for (const auto& [name, letters] : scripts) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            // Odd seeds with the rare characters in every passage, even ones without.
            const bool rare = seed % 2 == 1;
            uint32_t x = seed * 7919u;
            std::vector<StoredDocument> docs;
            for (int d = 0; d < 4; ++d)
                docs.push_back(
                    {std::to_string(d), "doc" + std::to_string(d), 0, script_text(letters, x, 1500 + 2500 * d, rare)});
            std::string query = script_text(letters, x, 60 + seed * 30, rare);
            auto got = retrieve_passages(docs, query);
            auto want = reference_retrieve(docs, query);
            ASSERT_EQ(got.size(), want.size()) << name << " seed " << seed;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].name, want[i].name) << name << " seed " << seed << " #" << i;
                EXPECT_EQ(got[i].text, want[i].text) << name << " seed " << seed << " #" << i;
            }
            auto passages = passage_candidates(docs);
            const auto q = query_terms_of(query);
            const auto scores = reference_scores(passages, q);
            for (const auto& k : builds()) {
                for (const auto& p : passages)
                    ASSERT_EQ(k.tokenize_terms(p.text), reference_terms(std::string(p.text)))
                        << name << " seed " << seed << " " << k.name;
                expect_scores(k.bm25_scores(passages, q), scores, std::string(name) + " " + k.name);
            }
        }
    }
}

// Words that agree in length and in their first bytes and differ later, in
// case or in one character, are told apart both as terms of the query and
// in the passages.
TEST(Retrieval, WordsAlikeInTheirFirstBytes) {
    const std::vector<std::string> words = {
        "abcdefgh", "abcdefgi", "ABCDEFGH", "abcdefghijklmnop", "abcdefghijklmnoq", "ABCDEFGHIJKLMNOP",
        "abcdefghijklmnopqrstuvwxyz01", "abcdefghijklmnopqrstuvwxyz02",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // привет
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD0\xBD",  // привен
        "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",  // ПРИВЕТ
        "\xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\xA7\xE5\xAD\xA6",  // 東京大学
        "\xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\xA7\xE5\xAD\x97",  // 東京大字
        "stra\xC3\x9F" "e", "STRASSE", "strasse"};
    uint32_t x = 17;
    auto next = [&](uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    auto prose = [&](size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i) out += words[next(static_cast<uint32_t>(words.size()))] + (next(9) ? " " : "\n");
        return out;
    };
    std::vector<StoredDocument> docs;
    for (int d = 0; d < 3; ++d) docs.push_back({std::to_string(d), "doc" + std::to_string(d), 0, prose(300 + 200 * d)});
    for (const std::string& query :
         {words[0], words[3], words[6], words[9], words[12], words[13], words[14] + " " + words[5]}) {
        auto got = retrieve_passages(docs, query);
        auto want = reference_retrieve(docs, query);
        ASSERT_EQ(got.size(), want.size()) << query;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, want[i].text) << query << " #" << i;
    }
}

// Text with no ASCII letters, whose words the scan filters by their first
// and last bytes: words alike at both ends and apart in the middle, words
// shorter than four bytes, and a short word first in a passage, each told
// apart from the others.
TEST(Bm25, WordsAlikeAtBothEnds) {
    const std::vector<std::string> words = {
        "\xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\xA7\xE5\xAD\xA6",  // 東京大学
        "\xE6\x9D\xB1\xE4\xBA\xB0\xE5\xA4\xA7\xE5\xAD\xA6",  // 東亰大学: the same four bytes at either end
        "\xE6\x9D\xB1\xE5\xAD\xA6",                          // 東学
        "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4",          // абвгд
        "\xD0\xB0\xD0\xB1\xD0\xB6\xD0\xB3\xD0\xB4",          // абжгд
        "\xD0\x90\xD0\x91\xD0\x96\xD0\x93\xD0\x94",          // АБЖГД
        "\xD1\x8F", "\xD1\x8F\xD1\x8F", "\xD0\xB0\xD1\x8F", "\xD1\x8F\xD0\xB0",  // я яя ая яа
        "\xE4\xB8\x80",                                         // 一
    };
    uint32_t x = 5;
    auto next = [&](uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    auto prose = [&](size_t count) {
        std::string out = words[6] + " ";
        for (size_t i = 0; i < count; ++i) out += words[next(static_cast<uint32_t>(words.size()))] + (next(7) ? " " : "\n");
        return out;
    };
    std::vector<StoredDocument> docs;
    for (int d = 0; d < 3; ++d) docs.push_back({std::to_string(d), "doc" + std::to_string(d), 0, prose(400 + 300 * d)});
    const auto ps = passage_candidates(docs);
    for (const std::string& query : {words[0], words[1] + " " + words[2], words[3], words[5] + " " + words[7],
                                    words[8] + " " + words[9] + " " + words[10]}) {
        const auto q = query_terms_of(query);
        for (const auto& k : builds()) expect_scores(k.bm25_scores(ps, q), reference_scores(ps, q), query + " " + k.name);
    }
}

// Spellings that lower-case alike, in every way the tokenizer lower-cases,
// counted together; caseless characters next to cased ones; many such words
// in one passage, so that each must keep its own lower case until counted.
TEST(Bm25, CaseVariantsCountAsOneTerm) {
    const std::vector<std::string> words = {
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // привет
        "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",  // ПРИВЕТ
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // Привет
        "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3",  // ΣΟΦΟΣ: final sigma
        "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82",  // σοφος
        "\xC4\xB0STANBUL", "istanbul", "I\xCC\x87stanbul",  // İ lower-cases to i and a dot
        "\xE2\x84\xAA" "elvin", "KELVIN", "kelvin",  // Kelvin sign
        "\xC3\x89" "COLE", "\xC3\xA9" "cole",  // École
        "\xE6\x9D\xB1\xE4\xBA\xAC" "ABC", "\xE6\x9D\xB1\xE4\xBA\xAC" "abc",  // 東京ABC
        "\xE6\x9D\xB1\xE4\xBA\xAC\xD0\x9F\xD0\xA0", "\xE6\x9D\xB1\xE4\xBA\xAC\xD0\xBF\xD1\x80",  // 東京ПР
        "\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82",  // fullwidth AB, ab
        "\xD9\xA3\xD9\xA4",  // Arabic-Indic digits
        "\xE0\xB9\x91\xE0\xB9\x92",  // Thai digits
        "\xE3\x82\xAB\xE3\x83\x8A",  // カナ
        "\xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\xA7\xE5\xAD\xA6",  // 東京大学
        "The", "THE", "Price", "PRICE", "price"};
    uint32_t x = 5;
    auto next = [&](uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    // With `beyond`, a character beyond the BMP sends the text down the careful path.
    auto prose = [&](size_t count, bool beyond) {
        std::string out;
        for (size_t i = 0; i < count; ++i) {
            out += words[next(static_cast<uint32_t>(words.size()))];
            if (beyond && next(20) == 0) out += "\xF0\x90\x90\x80";  // Deseret capital, a letter
            out += next(9) ? " " : next(2) ? "\n" : ", ";
        }
        return out;
    };
    for (bool beyond : {false, true}) {
        std::vector<StoredDocument> docs;
        for (int d = 0; d < 3; ++d)
            docs.push_back({std::to_string(d), "doc" + std::to_string(d), 0, prose(200 + 150 * d, beyond)});
        auto ps = passage_candidates(docs);
        for (const std::string& query : {words[1] + " " + words[3] + " " + words[5] + " " + words[8],
                                        words[11] + " " + words[13] + " " + words[15] + " " + words[17],
                                        words[18] + " " + words[19] + " " + words[20] + " " + words[21] + " " + words[22] + " " + words[23],
                                        words[24] + " " + words[6] + " " + words[7] + " " + words[25]}) {
            const std::string what = query + (beyond ? " (beyond the BMP)" : "");
            auto q = query_terms_of(query);
            for (const auto& k : builds()) expect_scores(k.bm25_scores(ps, q), reference_scores(ps, q), what + " " + k.name);
            auto got = retrieve_passages(docs, query);
            auto want = reference_retrieve(docs, query);
            ASSERT_EQ(got.size(), want.size()) << what;
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, want[i].text) << what << " #" << i;
        }
    }
}

// Every alphanumeric character, alone and inside a word, lower-cases and
// classifies as ICU says.
// The BMP and the planes beyond apart, as one character beyond the BMP sends
// the whole text down the careful path; and a block at a time, so that most
// of the BMP's blocks are valid text of that block alone.
TEST(Terms, EveryCharacterAsICUHasIt) {
    std::string bmp, beyond, block;
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string u;
        icu::UnicodeString(c).toUTF8String(u);
        std::string piece = u + u + " a" + u + "b " + u + "\xCE\xA3 A" + u + u + " ";
        (c < 0x10000 ? bmp : beyond) += piece;
        if (c < 0x10000) block += piece;
        if (c < 0x10000 && (c & 0xFF) == 0xFF) {
            for (const auto& k : builds())
                ASSERT_EQ(k.tokenize_terms(block), reference_terms(block)) << k.name << " block ending at " << c;
            block.clear();
        }
    }
    for (const auto& k : builds()) {
        EXPECT_EQ(k.tokenize_terms(bmp), reference_terms(bmp)) << k.name;
        EXPECT_EQ(k.tokenize_terms(beyond), reference_terms(beyond)) << k.name;
    }
}

// Malformed sequences inside otherwise valid text of several scripts split
// words as ICU's decoder reads them.
TEST(Terms, MalformedSequencesAsICUReadsThem) {
    const char* bad[] = {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                         "\xD0",      "\xE6\x9D", "\x80",         "\xBF\xBF",     "\xF0\x90\x80", "\xF8\x88\x80\x80\x80",
                         "\xFE"};
    const std::string around[] = {"\xD0\x9F\xD1\x80\xD0\xB8", "\xE6\x9D\xB1\xE4\xBA\xAC", "Caf\xC3\xA9", "word"};
    for (const char* b : bad) {
        for (const std::string& w : around) {
            // Long enough for whole 64-byte blocks, and the bad bytes at the very end too.
            std::string text = repeat(w + " ", 12) + w + b + w + " " + repeat(w + " ", 12) + w + b;
            for (const auto& k : builds())
                EXPECT_EQ(k.tokenize_terms(text), reference_terms(text)) << k.name << " " << testing::PrintToString(std::string(b));
        }
    }
}

}  // namespace
