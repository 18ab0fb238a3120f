#include "modules/docx_xml.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace app {

namespace {

constexpr size_t kChunk = 64 * 1024;
// A text run without markup is handed out in pieces of about this size, so
// the buffer need not hold it whole.
constexpr size_t kTextPiece = 1024 * 1024;

constexpr size_t npos = std::string::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name for an error text: at most 40 bytes, cut before a character.
std::string shown(std::string_view name) {
    if (name.size() <= 40) return std::string(name);
    size_t cut = 40;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut)) + "\u2026";
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;       // no overlong forms
            if (b == 0xED) hi = 0x9F;       // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;       // nothing past U+10FFFF
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

void append_utf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The character of "#65" or "#x41", or -1 when it is not an XML character.
long char_reference(std::string_view ref) {
    ref.remove_prefix(1);
    int base = 10;
    if (!ref.empty() && ref[0] == 'x') {
        base = 16;
        ref.remove_prefix(1);
    }
    if (ref.empty()) return -1;
    long v = 0;
    for (char c : ref) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return -1;
        }
        v = v * base + d;
        if (v > 0x10FFFF) return -1;
    }
    const bool xml_char = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                          (v >= 0xE000 && v <= 0xFFFD) || v >= 0x10000;
    return xml_char ? v : -1;
}

// Where a reference that starts at `amp` ends (at its ';'), or npos. A name
// stops at white space, '&' and '<', so a stray '&' cannot swallow the text
// that follows it.
size_t reference_end(std::string_view raw, size_t amp) {
    for (size_t i = amp + 1; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == ';') return i;
        if (c == '&' || c == '<' || is_space(c)) return npos;
    }
    return npos;
}

}  // namespace

Status append_xml_text(std::string_view raw, std::string& out) {
    size_t i = 0;
    while (i < raw.size()) {
        size_t amp = raw.find('&', i);
        std::string_view run = raw.substr(i, amp == npos ? npos : amp - i);
        if (!valid_utf8(run)) return err("the document text is not valid UTF-8");
        out.append(run);
        if (amp == npos) break;
        size_t semi = reference_end(raw, amp);
        if (semi == npos) return err("the document text has an '&' that begins no reference");
        std::string_view name = raw.substr(amp + 1, semi - amp - 1);
        if (!name.empty() && name[0] == '#') {
            long c = char_reference(name);
            if (c < 0) return err("the document text has an invalid character reference &" + shown(name) + ";");
            append_utf8(static_cast<uint32_t>(c), out);
        } else if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "apos") {
            out += '\'';
        } else if (name == "quot") {
            out += '"';
        }
        // Any other entity adds nothing: declared ones are never expanded.
        i = semi + 1;
    }
    return Status::success();
}

XmlPullReader::XmlPullReader(Source source) : source_(std::move(source)) {}

bool XmlPullReader::have(size_t end) {
    while (buf_.size() < end && !eof_) {
        const size_t old = buf_.size();
        buf_.resize(old + kChunk);
        Result<size_t> n = source_(buf_.data() + old, kChunk);
        if (!n || *n > kChunk) {
            buf_.resize(old);
            eof_ = true;
            if (error_.empty()) error_ = n ? std::string("the XML source gave more than it was asked for") : n.error();
            break;
        }
        buf_.resize(old + *n);
        if (*n == 0) eof_ = true;
    }
    return buf_.size() >= end;
}

size_t XmlPullReader::find(std::string_view what, size_t from) {
    for (;;) {
        size_t at = buf_.find(what, from);
        if (at != npos) return at;
        if (eof_) return npos;
        const size_t size = buf_.size();
        // A match may begin in the bytes already held.
        from = std::max(from, size >= what.size() ? size - what.size() + 1 : 0);
        have(size + 1);
    }
}

Result<XmlEvent> XmlPullReader::fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return err(error_);
}

void XmlPullReader::push_name(std::string_view name) {
    open_.append(name);
    size_t len = name.size();
    char groups[10];
    int k = 0;
    do {
        groups[k++] = static_cast<char>(len & 0x7F);
        len >>= 7;
    } while (len);
    // The last group written is the lowest; each but the first written says
    // that more come before it.
    for (int g = k - 1; g >= 0; --g) open_ += static_cast<char>(groups[g] | (g < k - 1 ? 0x80 : 0));
    ++depth_;
}

std::string_view XmlPullReader::top_name() const {
    size_t len = 0;
    int shift = 0;
    size_t at = open_.size();
    for (;;) {
        unsigned char b = static_cast<unsigned char>(open_[--at]);
        len |= static_cast<size_t>(b & 0x7F) << shift;
        shift += 7;
        if (!(b & 0x80)) break;
    }
    return std::string_view(open_).substr(at - len, len);
}

void XmlPullReader::pop_name() {
    std::string_view name = top_name();
    open_.resize(static_cast<size_t>(name.data() - open_.data()));
    --depth_;
}

Result<XmlEvent> XmlPullReader::next() {
    if (!error_.empty()) return err(error_);
    // Drop what has been read once it is most of the buffer.
    if (pos_ >= 4 * kChunk && pos_ * 2 >= buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    if (!started_) {
        started_ = true;
        if (have(3) && buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    }
    for (;;) {
        if (!have(pos_ + 1)) {
            if (!error_.empty()) return err(error_);
            if (depth_ > 0) return fail("the document XML ends before </" + shown(top_name()) + ">");
            return XmlEvent{};
        }
        if (buf_[pos_] != '<') return text();
        have(pos_ + 9);  // enough to tell the kinds of markup apart
        if (!error_.empty()) return err(error_);
        std::string_view head = std::string_view(buf_).substr(pos_, 9);
        if (head.size() < 2) return fail("the document XML ends inside a tag");
        if (head[1] == '?') {
            size_t end = find("?>", pos_ + 2);
            if (end == npos) return fail(error_.empty() ? "the document XML ends inside a processing instruction" : error_);
            pos_ = end + 2;
        } else if (head.substr(0, 4) == "<!--") {
            size_t end = find("-->", pos_ + 4);
            if (end == npos) return fail(error_.empty() ? "the document XML ends inside a comment" : error_);
            pos_ = end + 3;
        } else if (head == "<![CDATA[") {
            size_t end = find("]]>", pos_ + 9);
            if (end == npos) return fail(error_.empty() ? "the document XML ends inside a CDATA section" : error_);
            pos_ = end + 3;
        } else if (head == "<!DOCTYPE") {
            size_t end = 0;
            if (!skip_doctype(pos_ + 9, end))
                return fail(error_.empty() ? "the document XML ends inside its document type declaration" : error_);
            pos_ = end + 1;
        } else if (head[1] == '!') {
            return fail("the document XML has unknown markup after \"<!\"");
        } else {
            return markup();
        }
    }
}

bool XmlPullReader::skip_doctype(size_t from, size_t& end) {
    int brackets = 0;
    char quote = 0;
    for (size_t i = from;; ++i) {
        if (!have(i + 1)) return false;
        const char b = buf_[i];
        if (quote) {
            if (b == quote) quote = 0;
        } else if (b == '"' || b == '\'') {
            quote = b;
        } else if (b == '[') {
            ++brackets;
        } else if (b == ']') {
            if (brackets > 0) --brackets;
        } else if (b == '>' && brackets == 0) {
            end = i;
            return true;
        } else if (b == '<' && brackets > 0) {
            // Comments and instructions inside the subset may hold quotes.
            have(i + 4);
            std::string_view s = std::string_view(buf_).substr(i, 4);
            size_t close = npos;
            if (s == "<!--") {
                close = find("-->", i + 4);
                if (close == npos) return false;
                i = close + 2;
            } else if (s.substr(0, 2) == "<?") {
                close = find("?>", i + 2);
                if (close == npos) return false;
                i = close + 1;
            }
        }
    }
}

Result<XmlEvent> XmlPullReader::markup() {
    if (buf_[pos_ + 1] == '/') {
        size_t gt = find(">", pos_ + 2);
        if (gt == npos) return fail(error_.empty() ? "the document XML ends inside an end tag" : error_);
        std::string_view name = std::string_view(buf_).substr(pos_ + 2, gt - pos_ - 2);
        while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
        if (depth_ == 0) return fail("the end tag </" + shown(name) + "> has no start tag");
        if (name != top_name())
            return fail("the end tag </" + shown(name) + "> does not match <" + shown(top_name()) + ">");
        pop_name();
        pos_ = gt + 1;
        return XmlEvent{XmlEvent::End, name, {}};
    }
    // The tag ends at the first '>' outside quoted attribute values.
    size_t name_end = npos;
    size_t gt = npos;
    char quote = 0;
    for (size_t i = pos_ + 1;; ++i) {
        if (!have(i + 1)) return fail(error_.empty() ? "the document XML ends inside a tag" : error_);
        const char b = buf_[i];
        if (name_end == npos && (is_space(b) || b == '/' || b == '>')) name_end = i;
        if (quote) {
            if (b == quote) quote = 0;
        } else if (name_end != npos && (b == '"' || b == '\'')) {
            quote = b;
        } else if (b == '>') {
            gt = i;
            break;
        }
    }
    std::string_view name = std::string_view(buf_).substr(pos_ + 1, name_end - pos_ - 1);
    if (name.empty()) return fail("the document XML has a '<' that begins no tag");
    const bool empty = buf_[gt - 1] == '/';
    pos_ = gt + 1;
    if (empty) return XmlEvent{XmlEvent::Empty, name, {}};
    push_name(name);
    return XmlEvent{XmlEvent::Start, name, {}};
}

Result<XmlEvent> XmlPullReader::text() {
    size_t scanned = pos_;
    // The last '&' held whose reference may still get its ';', or npos. Each
    // byte is looked at once, so a long run after an '&' costs its length.
    size_t open_amp = npos;
    for (;;) {
        size_t lt = buf_.find('<', scanned);
        if (lt != npos || eof_) {
            if (lt == npos) lt = buf_.size();
            XmlEvent e{XmlEvent::Text, {}, std::string_view(buf_).substr(pos_, lt - pos_)};
            pos_ = lt;
            return e;
        }
        for (size_t i = scanned; i < buf_.size(); ++i) {
            const char c = buf_[i];
            if (c == '&') open_amp = i;
            else if (open_amp != npos && (c == ';' || is_space(c))) open_amp = npos;
        }
        scanned = buf_.size();
        if (scanned - pos_ >= kTextPiece) {
            // Hand out what is held, ending before an unfinished character
            // and before a reference that may not have its ';' yet.
            size_t cut = scanned;
            for (size_t k = cut; k > pos_ && k + 4 > cut; --k) {
                unsigned char b = static_cast<unsigned char>(buf_[k - 1]);
                if ((b & 0xC0) == 0x80) continue;
                if (b >= 0xC0) cut = k - 1;
                break;
            }
            if (open_amp != npos && open_amp < cut) cut = open_amp;
            if (cut > pos_) {
                XmlEvent e{XmlEvent::Text, {}, std::string_view(buf_).substr(pos_, cut - pos_)};
                pos_ = cut;
                return e;
            }
        }
        have(scanned + 1);
        if (!error_.empty()) return err(error_);
    }
}

Result<std::string> docx_body_text(const XmlPullReader::Source& source) {
    XmlPullReader reader(source);
    std::string out;
    bool inside_text = false;
    for (;;) {
        Result<XmlEvent> e = reader.next();
        if (!e) return err(e.error());
        switch (e->kind) {
            case XmlEvent::Start:
                if (e->name == "w:t") inside_text = true;
                break;
            case XmlEvent::Empty:
                if (e->name == "w:br") {
                    out += '\n';
                } else if (e->name == "w:tab") {
                    out += '\t';
                }
                break;
            case XmlEvent::End:
                if (e->name == "w:t") {
                    inside_text = false;
                } else if (e->name == "w:p") {
                    out += '\n';
                }
                break;
            case XmlEvent::Text:
                if (inside_text) {
                    Status s = append_xml_text(e->text, out);
                    if (!s) return err(s.error());
                }
                break;
            case XmlEvent::Eof:
                return out;
        }
    }
}

}  // namespace app
