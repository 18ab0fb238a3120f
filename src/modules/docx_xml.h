#pragma once
// The text of a DOCX body ("word/document.xml") and the XML pull reader it is
// read with.
//
// The reader is a pull reader over XML held to the few rules DOCX text extraction needs:
// tags must be closed, end tags must match their start tags, markup must be
// terminated. Everything else is left alone: the text is UTF-8 whatever the
// declaration says, document type declarations and the entities they declare
// are skipped unread, and content may follow the root element. Nesting and
// text runs have no limit of their own; memory follows the input's size, so
// the caller bounds that.
//
//   XmlPullReader r(source);
//   for (;;) { auto e = r.next(); if (!e) fail(e.error()); if (e->kind == XmlEvent::Eof) break; ... }
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace app {

struct XmlEvent {
    enum Kind { Start, Empty, End, Text, Eof };
    Kind kind = Eof;
    // Start, Empty, End: the tag name as written, prefix included.
    std::string_view name;
    // Text: character data as written, references unresolved. A long run may
    // come as several events, split between characters and references.
    std::string_view text;
};

class XmlPullReader {
public:
    // Fills up to `size` bytes and returns how many; 0 at the end.
    using Source = std::function<Result<size_t>(char* buffer, size_t size)>;
    explicit XmlPullReader(Source source);

    // The next event; views stay valid until the next call. After an error or
    // Eof, further calls repeat it.
    Result<XmlEvent> next();

private:
    bool have(size_t end);  // true once buf_ holds bytes up to `end`
    size_t find(std::string_view what, size_t from);
    Result<XmlEvent> fail(std::string text);
    Result<XmlEvent> markup();
    Result<XmlEvent> text();
    bool skip_doctype(size_t from, size_t& end);
    void push_name(std::string_view name);
    std::string_view top_name() const;
    void pop_name();

    Source source_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
    bool started_ = false;
    std::string error_;
    // Open element names, each followed by its length written backwards in
    // 7-bit groups, so that deep nesting costs little more than its names.
    std::string open_;
    size_t depth_ = 0;
};

// Appends XML character data to `out` with its references resolved: numeric
// references give their character, the five predefined entities theirs, any
// other entity nothing. Fails on invalid UTF-8, an invalid numeric reference
// or a reference without its ';'.
Status append_xml_text(std::string_view raw, std::string& out);

// The raw text of a DOCX body: the character data of "w:t" elements, a line
// feed at each end of "w:p" and for each empty "w:br", a tab for each empty
// "w:tab". Names are compared as written, prefix included. The error is the
// reader's text or the source's.
Result<std::string> docx_body_text(const XmlPullReader::Source& source);

}  // namespace app
