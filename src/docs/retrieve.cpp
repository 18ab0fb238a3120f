#include "docs/retrieve.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "docs/text.h"
#include "lib/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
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

// Every BMP code point's class and lower case in one entry, so that text in
// any script costs a table load per character rather than ICU calls:
//   bits 0-23  the lower-cased character's UTF-8 bytes, in order
//   bits 24-25 their count
//   bit 26     alphanumeric
//   bit 27     lower-cased only in context or into more than one character
//              (U+0130, the final-sigma rule of U+03A3): the word goes to ICU
//   bit 28     an alphanumeric character that lower-casing changes, or bit 27
constexpr uint32_t kAlnumBit = 1u << 26;
constexpr uint32_t kSpecialBit = 1u << 27;
constexpr uint32_t kChangesBit = 1u << 28;

class BmpTable {
public:
    BmpTable() : entries_(0x10000) {
        for (UChar32 c = 0; c < 0x10000; ++c) entries_[static_cast<size_t>(c)] = entry(c);
    }
    const uint32_t* data() const { return entries_.data(); }

private:
    static uint32_t entry(UChar32 c) {
        uint32_t e = 0;
        if (c >= 0xD800 && c <= 0xDFFF) return e;
        if (is_alnum_cp(c)) e |= kAlnumBit;
        // Full lower case of the character alone, to compare with the simple one.
        UChar in[2] = {static_cast<UChar>(c), 0};
        UChar out[8];
        UErrorCode status = U_ZERO_ERROR;
        int32_t len = u_strToLower(out, 8, in, 1, "", &status);
        UChar32 lower = u_tolower(c);
        if (U_FAILURE(status) || len != 1 || out[0] != lower || lower >= 0x10000 || (lower >= 0xD800 && lower <= 0xDFFF) ||
            c == 0x03A3) {
            if (e & kAlnumBit) e |= kSpecialBit | kChangesBit;
            lower = c;
        }
        if ((e & kAlnumBit) && lower != c) e |= kChangesBit;
        uint8_t bytes[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(bytes, n, lower);
        for (int32_t i = 0; i < n; ++i) e |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        return e | (static_cast<uint32_t>(n) << 24);
    }
    std::vector<uint32_t> entries_;
};

const BmpTable& bmp_table() {
    static const BmpTable t;
    return t;
}

// The same classes a byte per character: bit 0 alphanumeric, bit 1 lower-
// casing changes it, bit 2 it goes to ICU.
const std::vector<uint8_t>& bmp_flags() {
    static const std::vector<uint8_t> flags = [] {
        std::vector<uint8_t> out(0x10000);
        const uint32_t* table = bmp_table().data();
        for (size_t c = 0; c < out.size(); ++c)
            out[c] = static_cast<uint8_t>(((table[c] & kAlnumBit) ? 1 : 0) | ((table[c] & kChangesBit) ? 2 : 0) |
                                          ((table[c] & kSpecialBit) ? 4 : 0));
        return out;
    }();
    return flags;
}

// ---- stop words -----------------------------------------------------------------

constexpr std::array<std::string_view, 69> kStopWords{
    "a",     "about", "after", "all",   "also",  "an",    "and",   "any",  "are",   "as",    "at",    "be",
    "been",  "but",   "by",    "can",   "could", "did",   "do",    "does", "for",   "from",  "had",   "has",
    "have",  "how",   "if",    "in",    "into",  "is",    "it",    "its",  "just",  "me",    "more",  "my",
    "no",    "not",   "of",    "on",    "or",    "our",   "so",    "than", "that",  "the",   "their", "them",
    "then",  "there", "these", "they",  "this",  "to",    "us",    "was",  "we",    "were",  "what",  "when",
    "where", "which", "who",   "why",   "will",  "with",  "would", "you",  "your"};
constexpr size_t kLongestStopWord = 5;

// The first 7 bytes of a word, big-endian, and its length in the low byte:
// equal keys mean equal words for words of at most 7 bytes.
inline uint64_t finish_key(uint64_t v, size_t n, size_t len) {
    v <<= 8 * (7 - n);
    return (v << 8) | static_cast<uint64_t>(std::min<size_t>(len, 255));
}
inline uint64_t key_of(std::string_view w) {
    uint64_t v = 0;
    size_t n = std::min<size_t>(w.size(), 7);
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(w[i]);
    return finish_key(v, n, w.size());
}
// The same for an ASCII alphanumeric word, lower-cased on the way (for these
// characters setting bit 5 lower-cases letters and leaves digits alone).
inline uint64_t key_of_ascii_lowered(const char* p, size_t len) {
    uint64_t v = 0;
    size_t n = std::min<size_t>(len, 7);
    for (size_t i = 0; i < n; ++i) v = (v << 8) | (static_cast<unsigned char>(p[i]) | 0x20u);
    return finish_key(v, n, len);
}

// A word as the tokenizer found it: lower-cased already, or ASCII that
// compares lower-cased.
struct TermRef {
    uint64_t key;
    const char* data;
    size_t len;
    bool ascii_unlowered;

    // For a word whose key matched: the first 7 bytes and the length agree,
    // so for up to 15 bytes the last 8 are all that is left to compare.
    bool equals_past_key(std::string_view lowered) const {
        if (len > 15) return equals(lowered);
        uint64_t a, b;
        std::memcpy(&a, data + len - 8, 8);
        std::memcpy(&b, lowered.data() + len - 8, 8);
        if (ascii_unlowered) a |= 0x2020202020202020ull;
        return a == b;
    }
    bool equals(std::string_view lowered) const {
        if (lowered.size() != len) return false;
        if (!ascii_unlowered) return std::string_view(data, len) == lowered;
        for (size_t i = 0; i < len; ++i)
            if (static_cast<char>(static_cast<unsigned char>(data[i]) | 0x20u) != lowered[i]) return false;
        return true;
    }
    std::string lowered() const {
        std::string out(data, len);
        if (ascii_unlowered)
            for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) | 0x20u);
        return out;
    }
};

// Open addressing over word keys; a probe that finds an empty slot misses.
// A bit per hash value in front of it answers most misses from a few
// kilobytes, so that the table may stay sparse.
class WordTable {
public:
    explicit WordTable(std::span<const std::string> words) : words_(words.begin(), words.end()) {
        size_t cap = 256;
        while (cap < words.size() * 2) cap *= 2;
        bits_ = 0;
        while ((size_t{1} << bits_) < cap) ++bits_;
        slots_.assign(cap, Slot{});
        for (size_t i = 0; i < words_.size(); ++i) {
            uint64_t k = key_of(words_[i]);
            const uint64_t h = hash(k);
            filter_[(h >> (64 - kFilterBits)) >> 6] |= 1ull << ((h >> (64 - kFilterBits)) & 63);
            size_t at = static_cast<size_t>(h >> (64 - bits_));
            while (slots_[at].index != 0) at = (at + 1) & (cap - 1);
            slots_[at] = {k, static_cast<uint32_t>(i + 1)};
        }
    }
    // False only for keys of no word of the list.
    [[gnu::always_inline]] bool may_hold(uint64_t key) const {
        const uint64_t f = hash(key) >> (64 - kFilterBits);
        return (filter_[f >> 6] >> (f & 63)) & 1;
    }
    // The word's position in the list, or -1.
    long find(const TermRef& t) const {
        const uint64_t h = hash(t.key);
        const size_t mask = slots_.size() - 1;
        for (size_t at = static_cast<size_t>(h >> (64 - bits_));; at = (at + 1) & mask) {
            const Slot& s = slots_[at];
            if (s.index == 0) return -1;
            if (s.key == t.key && (t.len <= 7 || t.equals_past_key(words_[s.index - 1]))) return static_cast<long>(s.index - 1);
        }
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t index = 0;  // position + 1; 0 for empty
    };
    static constexpr unsigned kFilterBits = 16;
    static uint64_t hash(uint64_t k) { return k * 0x9E3779B97F4A7C15ull; }

    std::vector<std::string> words_;
    std::vector<Slot> slots_;
    std::array<uint64_t, (size_t{1} << kFilterBits) / 64> filter_{};
    unsigned bits_ = 4;
};

// The stop words in a collision-free direct-mapped table, so that the test
// is one load and one compare, without a branch.
class StopTable {
public:
    StopTable() {
        uint64_t m = 0x9E3779B97F4A7C15ull;
        for (;;) {
            slots_.fill(0);
            bool clash = false;
            for (std::string_view w : kStopWords) {
                uint64_t k = key_of(w);
                uint64_t& slot = slots_[slot_of(k, m)];
                if (slot != 0) {
                    clash = true;
                    break;
                }
                slot = k;
            }
            if (!clash) break;
            m = m * 6364136223846793005ull + 1442695040888963407ull;
            m |= 1;
        }
        mult_ = m;
    }
    // Keys hold the length, so no longer word can match.
    bool contains(uint64_t key) const { return slots_[slot_of(key, mult_)] == key; }

private:
    static constexpr unsigned kBits = 10;
    static size_t slot_of(uint64_t k, uint64_t m) { return static_cast<size_t>((k * m) >> (64 - kBits)); }
    std::array<uint64_t, size_t{1} << kBits> slots_{};
    uint64_t mult_ = 0;
};

const StopTable& stop_table() {
    static const StopTable t;
    return t;
}

// ---- terms -------------------------------------------------------------------------

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Splits `text` into words and calls fn(const TermRef&, bool kept) for each;
// `kept` is false for stop words, which no query term can equal either.
// Words of one character may be left out or passed as not kept. The term
// stays valid until each() returns, so that words can be looked up later.
class TermReader {
public:
    TermReader() {
        UErrorCode status = U_ZERO_ERROR;
        map_.reset(ucasemap_open("root", 0, &status));
        if (U_FAILURE(status)) map_.reset();
    }

    template <class Fn>
    void each(std::string_view text, Fn&& fn) {
        held_.clear();
        if (!has_non_ascii(text.data(), text.size())) {
            each_ascii(text, fn);
        } else if (!each_mapped(text, fn)) {
            each_unicode(text, fn);
        }
    }

private:
    // ASCII text works from a bitmap of the bytes that are letters or digits,
    // built 16 bytes at a time, so that the per-word work is a few bit scans
    // and two table probes.
    template <class Fn>
    void each_ascii(std::string_view text, Fn& fn) {
        const StopTable& stops = stop_table();
        const char* s = text.data();
        const size_t n = text.size();
        const size_t words = n / 64 + 2;  // at least one zero word after the text
        alnum_.assign(words, 0);
        classify_ascii(s, n);
        const uint64_t* bm = alnum_.data();
        size_t pos = 0;
        for (;;) {
            size_t w = pos >> 6;
            uint64_t bits = bm[w] & (~0ull << (pos & 63));
            while (!bits) {
                if (++w >= words) return;
                bits = bm[w];
            }
            const size_t start = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
            uint64_t gaps = ~bm[w] & (~0ull << (start & 63));
            while (!gaps) gaps = ~bm[++w];
            const size_t end = w * 64 + static_cast<size_t>(__builtin_ctzll(gaps));
            pos = end;

            const size_t bytes = end - start;
            // No branch on the outcome: the caller adds `kept` as a count.
            TermRef t{ascii_key(s, n, start, bytes), s + start, bytes, true};
            fn(t, (bytes >= 2) & !stops.contains(t.key));
        }
    }

    // Every text goes through bitmaps of its bytes, built 64 bytes at a time:
    // ASCII letters and digits, upper-case ASCII, continuation bytes and
    // lead bytes. Only the lead bytes then go through a table, so words are
    // found by bit scans in every script and no branch depends on where
    // ASCII and other characters meet. The words' bounds are listed first,
    // so that each word's work does not wait for the previous one. False,
    // having called nothing, for invalid UTF-8 and characters beyond the BMP.
    template <class Fn>
    bool each_mapped(std::string_view text, Fn& fn) {
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        const size_t n = text.size();
        const size_t words = n / 64 + 2;  // a zero word or more after the text
        if (!classify(s, n, words)) return false;
        const size_t count = list_words(words);
        // Lower-cased words follow one another: at most 1.5 times the text,
        // and slack for the 4-byte stores and the 8-byte key loads.
        if (word_.size() < n + n / 2 + 16) word_.resize(n + n / 2 + 16);
        // Text with nothing to lower-case (caseless scripts, lower-case
        // prose) needs neither map per word.
        uint64_t cased = 0;
        const uint64_t* const low = map(kLower, words);
        for (size_t w = 0; w < words; ++w) cased |= low[w];
        if (cased)
            read_words<true>(text, words, count, fn);
        else
            read_words<false>(text, words, count, fn);
        return true;
    }

    template <bool kCased, class Fn>
    void read_words(std::string_view text, size_t words, size_t count, Fn& fn) {
        const StopTable& stops = *stops_;
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        const size_t n = text.size();
        const uint64_t* const cont = map(kCont, words);
        const uint64_t* const lead = map(kLead, words);
        const uint64_t* const low = map(kLower, words);
        const uint64_t* const sp = map(kSpecial, words);
        const uint32_t* const table = bmp_table().data();
        const char* const chars = text.data();
        size_t used = 0;
        for (size_t k = 0; k < count; ++k) {
            const size_t start = starts_[k], end = ends_[k];
            const size_t len = end - start;
            uint64_t in_cont, in_lead, in_low = 0, in_sp = 0;
            if (len <= kWindowBits) [[likely]] {
                const uint64_t mask = ~0ull >> (64 - len);
                in_cont = window(cont, start) & mask;
                in_lead = window(lead, start) & mask;
                if constexpr (kCased) {
                    in_low = window(low, start) & mask;
                    in_sp = window(sp, start) & mask;
                }
            } else {
                in_cont = 0;  // more than one character, surely
                in_lead = any_between(lead, start, end);
                if constexpr (kCased) {
                    in_low = any_between(low, start, end);
                    in_sp = any_between(sp, start, end);
                }
            }
            // A second character starts inside the word.
            const bool two = (~in_cont & ~1ull & (len > kWindowBits ? ~0ull : ~0ull >> (64 - len))) != 0;
            TermRef t;
            if (!in_lead) {
                t = {ascii_key(chars, n, start, len), chars + start, len, true};
            } else if (!in_low) {
                t = {raw_key(chars, n, start, len), chars + start, len, false};
            } else if (in_sp) {
                std::string_view lowered = lower_unicode(text.substr(start, len));
                if (lowered.empty()) continue;
                t = {key_of(lowered), lowered.data(), lowered.size(), false};
            } else {
                char* const at = word_.data() + used;
                const size_t lowered = lower_with(table, s, start, end, at);
                used += lowered;
                t = {word_key(at, lowered), at, lowered, false};
            }
            // Stop words are ASCII.
            fn(t, two & !(!in_lead && stops.contains(t.key)));
        }
    }

    // The bounds of the runs of bytes of alphanumeric characters into
    // starts_ and ends_; their number.
    size_t list_words(size_t words) {
        const uint64_t* const al = map(kAlnum, words);
        const uint64_t* const lead = map(kLead, words);
        const uint64_t* const lead3 = map(kLead3, words);
        // At most one word per two bytes.
        const size_t most = words * 32 + 8;
        if (starts_.size() < most) {
            starts_.resize(most);
            ends_.resize(most);
        }
        uint32_t* out_s = starts_.data();
        uint32_t* out_e = ends_.data();
        size_t ns = 0, ne = 0;
        uint64_t carry1 = 0, carry2 = 0, last = 0;
        for (size_t w = 0; w < words; ++w) {
            const uint64_t two = al[w] & lead[w], three = al[w] & lead3[w];
            const uint64_t in = al[w] | (two << 1) | carry1 | (three << 2) | carry2;
            carry1 = two >> 63;
            carry2 = three >> 62;
            const uint64_t before = (in << 1) | last;
            last = in >> 63;
            const auto base = static_cast<uint32_t>(w * 64);
            ns += flatten(in & ~before, base, out_s + ns);
            ne += flatten(~in & before, base, out_e + ne);
        }
        return ns;  // equal to ne: the last word of the maps is clear
    }

    // The positions of the set bits.
    static size_t flatten(uint64_t m, uint32_t base, uint32_t* out) {
        size_t count = 0;
        for (; m; m &= m - 1) out[count++] = base + static_cast<uint32_t>(std::countr_zero(m));
        return count;
    }

    // Marks the alphanumeric characters of more than one byte and those that
    // lower-casing changes, from the code points of every position of each
    // 64-byte block that holds one; false for overlong forms and surrogates.
    [[gnu::noinline]] bool mark_leads(const unsigned char* s, size_t n, size_t words) {
        uint64_t* const al = map(kAlnum, words);
        uint64_t* const low = map(kLower, words);
        uint64_t* const sp = map(kSpecial, words);
        const uint64_t* const lead = map(kLead, words);
        const uint64_t* const lead3 = map(kLead3, words);
        const uint8_t* const flags = bmp_flags().data();
        uint16_t points[64];
        uint8_t found[64];
        bool wrong = false;
        for (size_t w = 0; w < words; ++w) {
            uint64_t m = lead[w];
            if (!m) continue;
            const size_t at = w * 64;
            // Blocks of two-byte characters skip the three-byte arithmetic.
            wrong |= lead3[w] ? decode_block<true>(s, n, at, points) : decode_block<false>(s, n, at, points);
            std::memset(found, 0, sizeof found);
            do {
                const auto i = static_cast<size_t>(std::countr_zero(m));
                found[i] = flags[points[i]];
                m &= m - 1;
            } while (m);
            uint64_t a = 0, f = 0, x = 0;
#ifdef __SSE2__
            for (unsigned k = 0; k < 64; k += 16) {
                // Each flag bit moved to the top of its byte.
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(found + k));
                a |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)))) << k;
                f |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 6)))) << k;
                x |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 5)))) << k;
            }
#else
            for (size_t i = 0; i < 64; ++i) {
                a |= static_cast<uint64_t>(found[i] & 1) << i;
                f |= static_cast<uint64_t>((found[i] >> 1) & 1) << i;
                x |= static_cast<uint64_t>((found[i] >> 2) & 1) << i;
            }
#endif
            al[w] |= a;
            low[w] |= f;
            sp[w] |= x;
        }
        return !wrong;
    }

    // The BMP code point that a character starting at each position of the
    // block at `at` would have; true if an overlong form or a surrogate
    // starts there.
    template <bool kThree>
    static bool decode_block(const unsigned char* s, size_t n, size_t at, uint16_t* points) {
        size_t k = 0;
        bool wrong = false;
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        const __m128i low6 = _mm_set1_epi16(0x3F), mid5 = _mm_set1_epi16(0x7C0), lead3 = _mm_set1_epi16(0xDF);
        __m128i bad = zero;
        for (; k < 64 && at + k + 18 <= n; k += 16) {
            const unsigned char* p = s + at + k;
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
            // C0 and C1 start overlong forms; E0 with less than A0 next too;
            // ED with A0 or more next starts a surrogate. F0 and above, from
            // a character beyond the BMP or not, are left to the careful path.
            bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpgt_epi8(v0, _mm_set1_epi8(-17)), _mm_cmplt_epi8(v0, zero)));
            bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_and_si128(v0, _mm_set1_epi8(static_cast<char>(0xFE))),
                                                   _mm_set1_epi8(static_cast<char>(0xC0))));
            bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8(static_cast<char>(0xE0))),
                                                  _mm_cmplt_epi8(v1, _mm_set1_epi8(-96))));
            bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8(static_cast<char>(0xED))),
                                                  _mm_cmpgt_epi8(v1, _mm_set1_epi8(-97))));
            for (int half = 0; half < 2; ++half) {
                const __m128i a = half ? _mm_unpackhi_epi8(v0, zero) : _mm_unpacklo_epi8(v0, zero);
                const __m128i b = _mm_and_si128(half ? _mm_unpackhi_epi8(v1, zero) : _mm_unpacklo_epi8(v1, zero), low6);
                const __m128i c2 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(a, 6), mid5), b);
                if constexpr (kThree) {
                    const __m128i c =
                        _mm_and_si128(half ? _mm_unpackhi_epi8(v2, zero) : _mm_unpacklo_epi8(v2, zero), low6);
                    const __m128i c3 = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(a, 12), _mm_slli_epi16(b, 6)), c);
                    const __m128i three = _mm_cmpgt_epi16(a, lead3);
                    const __m128i cp = _mm_or_si128(_mm_and_si128(three, c3), _mm_andnot_si128(three, c2));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(points + k + 8 * half), cp);
                } else {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(points + k + 8 * half), c2);
                }
            }
        }
        wrong = _mm_movemask_epi8(bad) != 0;
#endif
        for (; k < 64; ++k) {
            const size_t i = at + k;
            if (i >= n) {
                points[k] = 0;
                continue;
            }
            const uint32_t b0 = s[i];
            const uint32_t b1 = i + 1 < n ? s[i + 1] : 0, b2 = i + 2 < n ? s[i + 2] : 0;
            uint32_t c = b0;
            if (b0 >= 0xE0) {
                c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
                wrong |= b0 >= 0xF0 || c < 0x800 || (c >= 0xD800 && c <= 0xDFFF);
            } else if (b0 >= 0xC0) {
                c = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
                wrong |= c < 0x80;
            }
            points[k] = static_cast<uint16_t>(c);
        }
        return wrong;
    }

    enum Map : size_t { kAlnum, kLower, kSpecial, kCont, kLead, kLead3, kMaps };
    uint64_t* map(Map m, size_t words) { return maps_.data() + m * words; }

    // Bits from `at` on; at least kWindowBits of them are the map's.
    static constexpr size_t kWindowBits = 56;
    static uint64_t window(const uint64_t* map, size_t at) {
        uint64_t x;
        std::memcpy(&x, reinterpret_cast<const unsigned char*>(map) + (at >> 3), 8);
        return x >> (at & 7);
    }
    static uint64_t any_between(const uint64_t* map, size_t from, size_t to) {
        uint64_t any = 0;
        for (size_t i = from; i < to; ++i) any |= (map[i >> 6] >> (i & 63)) & 1;
        return any;
    }

    // The lower case of a valid word of BMP characters, through the table.
    static size_t lower_with(const uint32_t* table, const unsigned char* s, size_t from, size_t to, char* out) {
        char* o = out;
        for (size_t i = from; i < to;) {
            const uint32_t b0 = s[i];
            uint32_t e;
            if (b0 < 0x80) {
                e = table[b0];
                i += 1;
            } else if (b0 < 0xE0) {
                e = table[((b0 & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu)];
                i += 2;
            } else {
                e = table[((b0 & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu)];
                i += 3;
            }
            std::memcpy(o, &e, 4);
            o += (e >> 24) & 3;
        }
        return static_cast<size_t>(o - out);
    }

    // Fills the maps; bits past the text stay clear. False for text that is
    // not UTF-8 of BMP characters.
    bool classify(const unsigned char* s, size_t n, size_t words) {
        maps_.assign(words * kMaps, 0);
        uint64_t* const al = map(kAlnum, words);
        uint64_t* const up = map(kLower, words);
        uint64_t* const cont = map(kCont, words);
        uint64_t* const lead = map(kLead, words);
        uint64_t* const lead3 = map(kLead3, words);
        size_t i = 0;
#ifdef __SSE2__
        const __m128i before0 = _mm_set1_epi8('0' - 1), after9 = _mm_set1_epi8('9' + 1);
        const __m128i beforea = _mm_set1_epi8('a' - 1), afterz = _mm_set1_epi8('z' + 1);
        const __m128i beforeA = _mm_set1_epi8('A' - 1), afterZ = _mm_set1_epi8('Z' + 1);
        const __m128i bit5 = _mm_set1_epi8(0x20);
        // As signed bytes, continuation bytes are below -64 and three-byte
        // leads above -33.
        const __m128i cont_top = _mm_set1_epi8(-64), lead3_bottom = _mm_set1_epi8(-33);
        for (; i + 64 <= n; i += 64) {
            uint64_t a = 0, u = 0, high = 0, c = 0, l3 = 0;
            for (unsigned k = 0; k < 64; k += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k));
                const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, before0), _mm_cmplt_epi8(v, after9));
                const __m128i lower = _mm_or_si128(v, bit5);
                const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, beforea), _mm_cmplt_epi8(lower, afterz));
                const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmplt_epi8(v, afterZ));
                a |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)))) << k;
                u |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(upper))) << k;
                const uint32_t h = static_cast<uint32_t>(_mm_movemask_epi8(v));
                if (h) {
                    high |= static_cast<uint64_t>(h) << k;
                    c |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, cont_top)))) << k;
                    l3 |= static_cast<uint64_t>(
                              static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, lead3_bottom))) & h)
                          << k;
                }
            }
            al[i >> 6] = a;
            up[i >> 6] = u;
            cont[i >> 6] = c;
            lead[i >> 6] = high & ~c;
            lead3[i >> 6] = l3;
        }
#endif
        for (; i < n; ++i) {
            const unsigned b = s[i];
            const uint64_t bit = 1ull << (i & 63);
            const size_t w = i >> 6;
            if (b < 0x80 && kAscii.alnum[b]) al[w] |= bit;
            if (b >= 'A' && b <= 'Z') up[w] |= bit;
            if (b >= 0x80 && b < 0xC0) cont[w] |= bit;
            if (b >= 0xC0) lead[w] |= bit;
            if (b >= 0xE0) lead3[w] |= bit;
        }
        // Each lead byte is followed by exactly its continuation bytes, as if
        // at most three bytes long; leads of four go to the careful path later.
        uint64_t wrong = 0, carry = 0;
        for (size_t w = 0; w < words; ++w) {
            wrong |= ((lead[w] << 1) | (lead3[w] << 2) | carry) ^ cont[w];
            carry = (lead[w] >> 63) | (lead3[w] >> 62);
        }
        return !wrong && mark_leads(s, n, words);
    }

    // Other text goes character by character through the BMP table, which
    // gives class and lower case at once; a word lower-cases as it is read.
    // Characters beyond the BMP, invalid bytes and the few characters whose
    // lower case depends on context go to ICU.
    template <class Fn>
    void each_unicode(std::string_view text, Fn& fn) {
        static_assert(std::endian::native == std::endian::little, "table entries are stored as bytes");
        const uint32_t* const table = bmp_table().data();
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        const size_t n = text.size();
        // A character lower-cases to at most 1.5 times its bytes; 8 bytes of
        // slack for the 4-byte stores and the 8-byte key load.
        if (word_.size() < n + n / 2 + 16) word_.resize(n + n / 2 + 16);
        char* word = word_.data();
        char* out = word;
        size_t start = 0, chars = 0;
        uint32_t special = 0;
        size_t i = 0;
        while (i < n) {
            const uint32_t b = s[i];
            uint32_t e;
            size_t len;
            if (b < 0x80) {
                e = table[b];
                len = 1;
            } else if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
                e = table[((b & 0x1F) << 6) | (s[i + 1] & 0x3Fu)];
                len = 2;
            } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && (s[i + 2] & 0xC0) == 0x80 &&
                       s[i + 1] >= (b == 0xE0 ? 0xA0 : 0x80) && s[i + 1] <= (b == 0xED ? 0x9F : 0xBF)) {
                e = table[((b & 0x0F) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu)];
                len = 3;
            } else {
                e = slow_entry(text, i, len);
            }
            if (e & kAlnumBit) {
                ++chars;
                special |= e;
                std::memcpy(out, &e, 4);
                out += (e >> 24) & 3;
            } else {
                if (chars) emit(text, start, i, word, static_cast<size_t>(out - word), chars, special & kSpecialBit, fn);
                chars = 0;
                special = 0;
                word = out;
                start = i + len;
            }
            i += len;
        }
        if (chars) emit(text, start, n, word, static_cast<size_t>(out - word), chars, special & kSpecialBit, fn);
    }

    // One character through ICU's decoder, for the cases the fast path leaves.
    uint32_t slow_entry(std::string_view text, size_t i, size_t& len) const {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            len = 1;
            return bmp_table().data()[b];
        }
        size_t at = i;
        UChar32 c = next_cp(text, at);
        if (at == i) at = i + 1;
        len = at - i;
        if (c >= 0 && c < 0x10000) return bmp_table().data()[c];
        return is_alnum_cp(c) ? (kAlnumBit | kSpecialBit) : 0;
    }

    // A word read by each_unicode: its lower case is at `word`, unless a
    // character asked for ICU.
    template <class Fn>
    void emit(std::string_view text, size_t start, size_t end, const char* word, size_t lowered_len, size_t chars,
              uint32_t special, Fn& fn) {
        if (chars < 2) return;
        const StopTable& stops = *stops_;
        if (special) {
            std::string_view lowered = lower_unicode(text.substr(start, end - start));
            if (lowered.empty()) return;
            TermRef t{key_of(lowered), lowered.data(), lowered.size(), false};
            fn(t, !stops.contains(t.key));
            return;
        }
        TermRef t{word_key(word, lowered_len), word, lowered_len, false};
        fn(t, !stops.contains(t.key));
    }

    static bool has_non_ascii(const char* s, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ull) return true;
        }
        for (; i < n; ++i)
            if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
        return false;
    }

    std::string_view lower_unicode(std::string_view w) {
        if (!map_) return {};
        icu_.resize(w.size() * 3 + 16);
        UErrorCode status = U_ZERO_ERROR;
        int32_t len = ucasemap_utf8ToLower(map_.get(), icu_.data(), static_cast<int32_t>(icu_.size()), w.data(),
                                           static_cast<int32_t>(w.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            icu_.resize(static_cast<size_t>(len));
            status = U_ZERO_ERROR;
            len = ucasemap_utf8ToLower(map_.get(), icu_.data(), static_cast<int32_t>(icu_.size()), w.data(),
                                       static_cast<int32_t>(w.size()), &status);
        }
        if (U_FAILURE(status)) return {};
        icu_.resize(static_cast<size_t>(len));
        return held_.emplace_back(icu_);
    }

    // key_of for a word followed by at least 8 readable bytes.
    static uint64_t word_key(const char* p, size_t len) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        x = __builtin_bswap64(x);
        const size_t keep = std::min<size_t>(len, 7);
        const uint64_t mask = ~0ull << (8 * (8 - keep));
        return (x & mask) | static_cast<uint64_t>(std::min<size_t>(len, 255));
    }

    static uint64_t raw_key(const char* s, size_t n, size_t start, size_t len) {
        if (start + 8 > n) return key_of(std::string_view(s + start, len));
        return word_key(s + start, len);
    }

    static uint64_t ascii_key(const char* s, size_t n, size_t start, size_t len) {
        if (start + 8 > n) return key_of_ascii_lowered(s + start, len);
        uint64_t x;
        std::memcpy(&x, s + start, 8);
        x = __builtin_bswap64(x);
        const size_t keep = std::min<size_t>(len, 7);
        const uint64_t mask = ~0ull << (8 * (8 - keep));
        return ((x | 0x2020202020202020ull) & mask) | static_cast<uint64_t>(std::min<size_t>(len, 255));
    }

    // Marks ASCII letters and digits.
    void classify_ascii(const char* s, size_t n) {
        size_t i = 0;
#ifdef __SSE2__
        const __m128i before0 = _mm_set1_epi8('0' - 1), after9 = _mm_set1_epi8('9' + 1);
        const __m128i beforea = _mm_set1_epi8('a' - 1), afterz = _mm_set1_epi8('z' + 1);
        const __m128i bit5 = _mm_set1_epi8(0x20);
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, before0), _mm_cmplt_epi8(v, after9));
            __m128i lower = _mm_or_si128(v, bit5);
            __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, beforea), _mm_cmplt_epi8(lower, afterz));
            uint64_t m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
            alnum_[i >> 6] |= m << (i & 63);
        }
#endif
        for (; i < n; ++i) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            if (b < 0x80 && kAscii.alnum[b]) alnum_[i >> 6] |= 1ull << (i & 63);
        }
    }

    const StopTable* stops_ = &stop_table();
    std::unique_ptr<UCaseMap, CaseMapCloser> map_;
    std::string icu_;
    std::deque<std::string> held_;  // ICU's words, until each() returns
    std::string word_;
    std::vector<uint64_t> alnum_;
    std::vector<uint64_t> maps_;
    std::vector<uint32_t> starts_, ends_;
};

}  // namespace

bool is_stop_word(std::string_view lowered) {
    return std::find(kStopWords.begin(), kStopWords.end(), lowered) != kStopWords.end();
}

namespace {

// The offset of the last `c` in `s`, or npos; 16 bytes at a time.
size_t last_of(std::string_view s, char c) {
    size_t end = s.size();
#ifdef __SSE2__
    const __m128i want = _mm_set1_epi8(c);
    while (end >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + end - 16));
        const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
        if (m) return end - 16 + static_cast<size_t>(31 - __builtin_clz(m));
        end -= 16;
    }
#endif
    while (end > 0)
        if (s[--end] == c) return end;
    return std::string_view::npos;
}

}  // namespace

void cut_passages(std::string_view name, std::string_view text, std::vector<Passage>& out) {
    auto emit = [&](size_t from, size_t to) {
        std::string_view p = trim_white_space(text.substr(from, to - from));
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
    std::vector<std::string> out;
    TermReader reader;
    reader.each(text, [&](const TermRef& t, bool kept) {
        if (kept) out.push_back(t.lowered());
    });
    return out;
}

std::vector<std::pair<size_t, double>> bm25_scores(std::span<const Passage> passages,
                                                   std::span<const std::string> query_terms) {
    std::vector<std::pair<size_t, double>> out;
    const size_t N = passages.size();
    const size_t Q = query_terms.size();
    if (N == 0 || Q == 0) return out;

    WordTable query(query_terms);
    // Each passage's term table holds only the query terms it has: (term,
    // count) pairs in term order, passage after passage.
    struct Hit {
        uint32_t term;
        uint32_t tf;
    };
    std::vector<Hit> hits;
    std::vector<size_t> first_hit(N + 1, 0);
    std::vector<uint64_t> dl(N, 0);
    std::vector<uint64_t> df(Q, 0);
    std::vector<uint32_t> count(Q, 0);
    std::vector<uint32_t> seen;
    uint64_t total = 0;
    std::vector<TermRef> maybe;
    TermReader reader;
    for (size_t p = 0; p < N; ++p) {
        uint64_t len = 0;
        const std::string_view text = passages[p].text;
        if (maybe.size() < text.size() / 2 + 2) maybe.resize(text.size() / 2 + 2);
        size_t held = 0;
        // Words the filter lets through are kept aside without a branch and
        // looked up after, so that most words cost no mispredicted jump.
        reader.each(text, [&](const TermRef& t, bool kept) __attribute__((always_inline)) {
            len += kept;
            maybe[held] = t;
            held += kept & query.may_hold(t.key);
        });
        for (size_t i = 0; i < held; ++i) {
            const long q = query.find(maybe[i]);
            if (q >= 0 && count[static_cast<size_t>(q)]++ == 0) seen.push_back(static_cast<uint32_t>(q));
        }
        dl[p] = len;
        total += len;
        std::sort(seen.begin(), seen.end());
        for (uint32_t q : seen) {
            hits.push_back({q, count[q]});
            ++df[q];
            count[q] = 0;
        }
        seen.clear();
        first_hit[p + 1] = hits.size();
    }
    const double avgdl = std::max(1.0, static_cast<double>(total) / static_cast<double>(N));
    std::vector<double> idf(Q);
    for (size_t q = 0; q < Q; ++q) {
        double d = static_cast<double>(df[q]);
        idf[q] = std::log((static_cast<double>(N) - d + 0.5) / (d + 0.5) + 1.0);
    }
    for (size_t p = 0; p < N; ++p) {
        if (first_hit[p] == first_hit[p + 1]) continue;
        double score = 0.0;
        // k1 + 1 = 2.2 and 1 - b = 0.25, written out so the sums round as stated.
        // Absent terms would add exactly 0.0, so leaving them out keeps the sum.
        const double norm = kBm25K1 * (0.25 + kBm25B * static_cast<double>(dl[p]) / avgdl);
        for (size_t h = first_hit[p]; h < first_hit[p + 1]; ++h) {
            double f = static_cast<double>(hits[h].tf);
            score += idf[hits[h].term] * f * 2.2 / (f + norm);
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
