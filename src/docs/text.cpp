/*
 * Checks, repairs and counts UTF-8 text byte by byte. Validation and lossy decoding share one
 * decoder that classifies the sequence at an index, so they agree on what is well formed; counting
 * does no checking and relies on valid input.
 */
#include "docs/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace app {

namespace {

// The length of the valid sequence at `i`, or 0 with `bad` the number of
// bytes to replace by one U+FFFD.
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong two-byte forms, so they fall through to the one-byte
    // error along with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    // k counts the matching bytes including the lead, so `bad` is at least 1 and the lossy decoder
    // keeps moving forward. E2 82 41 gives bad = 2: one U+FFFD, then the 'A' is read afresh.
    size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) break;
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) break;
    }
    if (k == len) return len;
    bad = k;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t bad = 0;
        size_t n = sequence_at(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t run = i;
        // Copy valid runs whole.
        while (i < s.size()) {
            size_t bad = 0;
            size_t n = sequence_at(s, i, bad);
            if (n == 0) break;
            i += n;
        }
        out.append(s.substr(run, i - run));
        if (i < s.size()) {
            size_t bad = 0;
            sequence_at(s, i, bad);
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

uint64_t count_chars(std::string_view s) {
    uint64_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace app
