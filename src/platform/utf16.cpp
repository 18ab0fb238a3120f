/*
 * Converts between UTF-8, UTF-16 code units and little-endian UTF-16 bytes. The lossy and strict
 * conversions to UTF-8 share one loop, whose flag decides whether an unpaired surrogate gives
 * U+FFFD or ends the conversion. The byte functions build on these through a temporary u16string,
 * which they zero before returning. Malformed UTF-8 is therefore replaced on the way to bytes,
 * while malformed UTF-16 bytes are refused.
 */
#include "platform/utf16.h"

namespace app::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Does not check cp itself: the caller passes a joined pair, a non-surrogate unit or U+FFFD.
// U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Returns false at the first unpaired surrogate when strict.
bool utf16_to_utf8(std::u16string_view in, std::string& out, bool strict) {
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t u = in[i];
        // The bounds test must precede the read of in[i + 1]; a high surrogate at the very end
        // counts as unpaired.
        if (is_high(u) && i + 1 < in.size() && is_low(in[i + 1])) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(in[i + 1]) - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (is_high(u) || is_low(u)) {
            if (strict) return false;
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return true;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    // No sequence yields more units than it has bytes, so the buffer never regrows and leaves no
    // stale copy of the text on the heap.
    out.reserve(s.size());
    size_t i = 0;
    auto cont = [&](size_t k) { return k < s.size() && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        // These defaults stand for a bad byte: one U+FFFD, one byte consumed. Only a complete,
        // valid sequence replaces them, so a cut-off E2 82 yields two U+FFFD.
        char32_t cp = kReplacement;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            cp = (char32_t(b & 0x1F) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
            char32_t c = (char32_t(b & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            // Refuses overlong forms such as E0 80 80 and encoded surrogates such as ED A0 80.
            if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
                cp = c;
                len = 3;
            }
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            char32_t c = (char32_t(b & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) |
                         (char32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            // Refuses overlong F0 80 80 80, and F4 90 80 80, which would be 0x110000.
            if (c >= 0x10000 && c <= 0x10FFFF) {
                cp = c;
                len = 4;
            }
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view in) {
    std::string out;
    utf16_to_utf8(in, out, false);
    return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view in) {
    std::string out;
    if (!utf16_to_utf8(in, out, true)) return std::nullopt;
    return out;
}

std::vector<uint8_t> utf8_to_utf16le_bytes(std::string_view utf8) {
    std::u16string units = utf8_to_utf16(utf8);
    std::vector<uint8_t> out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    // The intermediate copy may hold a key.
    volatile char16_t* p = units.data();
    // Writing through a volatile pointer keeps the compiler from dropping these stores as dead
    // just before units is destroyed.
    for (size_t i = 0; i < units.size(); ++i) p[i] = 0;
    return out;
}

std::optional<std::string> utf16le_bytes_to_utf8(const uint8_t* data, size_t size) {
    if (size % 2 != 0) return std::nullopt;
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    auto out = utf16_to_utf8_strict(units);
    volatile char16_t* p = units.data();
    // Runs after a failed conversion too, because the result waits in out until the units are
    // cleared.
    for (size_t i = 0; i < units.size(); ++i) p[i] = 0;
    return out;
}

}  // namespace app::platform
