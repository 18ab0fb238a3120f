#include "ai/source/source_tag.h"

#include <algorithm>
#include <climits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/text.h"

namespace app::ai {

namespace {

// Where the leading Unicode white space of `text` ends, scanning from `from`
// (itself the end of a run of white space already scanned).
size_t white_space_end(std::string_view text, size_t from = 0) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t begin = from;
    while (begin < text.size()) {
        // Taken in steps of at most 2 GiB, the most ICU's macros index.
        const size_t step = std::min<size_t>(text.size() - begin, INT32_MAX);
        int32_t next = 0;
        UChar32 c;
        U8_NEXT(s + begin, next, static_cast<int32_t>(step), c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin += static_cast<size_t>(next);
    }
    return begin;
}

std::string_view trim_start(std::string_view text) { return text.substr(white_space_end(text)); }

size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::string_view to_text(AnswerSource source) {
    switch (source) {
        case AnswerSource::Notes:
            return "notes";
        case AnswerSource::General:
            return "general";
        case AnswerSource::Web:
            break;
    }
    return "web";
}

std::optional<AnswerSource> source_of_tag(std::string_view tag) {
    std::string word(tag);
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "notes" || word == "note" || word == "docs" || word == "document" || word == "documents")
        return AnswerSource::Notes;
    if (word == "general" || word == "ai" || word == "general knowledge") return AnswerSource::General;
    if (word == "web" || word == "web search") return AnswerSource::Web;
    return std::nullopt;
}

void SourceTagFilter::send_text(std::string text) {
    if (!text.empty()) sink_(DeltaEvent{std::move(text)});
}

void SourceTagFilter::set_source(AnswerSource source) {
    if (source_ == source) return;
    source_ = source;
    sink_(SourceEvent{source});
}

void SourceTagFilter::push_text(std::string_view text) {
    if (resolved_) {
        send_text(std::string(text));
        return;
    }
    pending_.append(text);
    // White space already held is not scanned again: an answer of white
    // space alone costs its length, not its length times its pieces.
    blank_ = white_space_end(pending_, blank_);
    const std::string_view s = std::string_view(pending_).substr(blank_);
    if (s.empty()) return;
    if (s.front() != '[') {
        flush();
        return;
    }
    const size_t close = s.find(']');
    if (close == std::string_view::npos) {
        if (count_chars(s) > kMaxHeldChars) flush();
        return;
    }
    const std::string_view tag = trim_white_space(s.substr(1, close - 1));
    const auto source = tag.empty() ? std::nullopt : source_of_tag(tag);
    if (!source) {
        flush();
        return;
    }
    std::string rest(trim_start(s.substr(close + 1)));
    resolved_ = true;
    pending_.clear();
    blank_ = 0;
    if (!locked_) set_source(*source);
    send_text(std::move(rest));
}

void SourceTagFilter::mark_web_search() {
    locked_ = true;
    set_source(AnswerSource::Web);
}

void SourceTagFilter::flush() {
    resolved_ = true;
    send_text(std::move(pending_));
    pending_.clear();
    blank_ = 0;
}

}  // namespace app::ai
