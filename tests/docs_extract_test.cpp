/*
 * Checks how DOCX, PDF, TXT and MD files become plain text, from the XML pull reader up to the
 * function that takes a path. DOCX cases build a real archive with libzip and hand its bytes to
 * extract_docx_text, while the reader cases feed XML through a callback straight into
 * docx_body_text. PDF cases share one folder that Ghostscript fills once for the suite. The last
 * part goes through extract_document_text, which adds the size limit, the choice by extension and
 * the normalising of the text. The tests are largely tables, so a new case is usually one more
 * row.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zip.h>

#include "support/files.h"
#include "docs/extract.h"
#include "modules/docx_xml.h"

namespace fs = std::filesystem;
using namespace app;

namespace {

// The caller owns the folder and has to remove it; make_zip does so itself and the two fixtures do
// it in their tear-down.
fs::path make_temp_dir() { return test_support::make_temp_dir("quorvinel-extract"); }
using test_support::read_file;
using test_support::write_file;

// ---- DOCX as a word processor lays it out ----------------------------------------

constexpr const char* kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\r\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";
// Names word/document.xml as the main part. The text does not depend on it: several cases below
// pack word/document.xml alone and still expect its text.
constexpr const char* kRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\r\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

// Puts the body, unescaped, in front of a closing w:sectPr, as a word processor does. The section
// properties add no text, so an empty body has to give an empty string. The prefix w14 has no
// declaration here, so the reader must cope without resolving it.
std::string document_xml(const std::string& body) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\r\n" +
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" mc:Ignorable="w14" )"
           R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"><w:body>)" +
           body + R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>)";
}

struct Entry {
    std::string name;
    std::string data;
    // Set for the case that expects reading to fail for want of a password.
    bool encrypted = false;
};

// Writes a ZIP archive with libzip and returns its bytes.
std::string make_zip(const std::vector<Entry>& entries) {
    // A fresh folder for each call lets the archive have a fixed name without two calls meeting.
    fs::path dir = make_temp_dir();
    fs::path file = dir / "a.zip";
    int errorp = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorp);
    // gtest's ASSERT macros return without a value, which a function returning a string does not
    // allow, so the checks in this helper are EXPECT ones.
    EXPECT_NE(z, nullptr);
    for (const Entry& e : entries) {
        // The final 0 tells libzip not to free the buffer, and libzip does not copy it either. The
        // bytes are read in zip_close, so the entries must stay alive and unchanged until then; e
        // is a reference to the caller's element, not a copy.
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(idx, 0);
        // Deflate makes the tests go through inflation, and level 9 keeps repetitive XML tiny,
        // which the cap test relies on.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
        if (e.encrypted) {
            EXPECT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret"), 0);
        }
    }
    // libzip writes the archive here and not when entries are added, so the file can be read back
    // only after this call. It also releases the handle.
    EXPECT_EQ(zip_close(z), 0);
    std::string bytes = read_file(file);
    fs::remove_all(dir);
    return bytes;
}

// Packs the three parts of a minimal DOCX. The body is the content of w:body, without the element
// itself.
std::string make_docx(const std::string& body) {
    return make_zip({{"[Content_Types].xml", kContentTypes},
                     {"_rels/.rels", kRels},
                     {"word/document.xml", document_xml(body)}});
}

// The text goes in unescaped, so that a case can pass references, CDATA or comments. The
// attributes follow the tag name directly and need a leading space, as in "
// xml:space=\"preserve\"". The bold property is there as an element that must add no text.
std::string run(const std::string& text, const char* attrs = "") {
    return std::string("<w:r><w:rPr><w:b/></w:rPr><w:t") + attrs + ">" + text + "</w:t></w:r>";
}

// Covers the raw text of a body: w:t gives its characters, an empty w:tab a tab, an empty w:br a
// newline, and the end tag of a paragraph a newline. For "<w:p/><w:p></w:p><w:p/>" just the middle
// paragraph has an end tag, so the result is one newline.
TEST(Docx, Table) {
    struct Case {
        const char* what;
        std::string body;
        std::string text;  // raw, before normalisation
    };
    const Case cases[] = {
        {"tab and preserved space",
         "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>" + run("Hello") + "<w:r><w:tab/></w:r>" +
             run(" world", " xml:space=\"preserve\"") + "</w:p>",
         "Hello\t world\n"},
        {"predefined entities", "<w:p>" + run("&amp;&lt;&gt;&apos;&quot;") + "</w:p>", "&<>'\"\n"},
        {"numeric references", "<w:p>" + run("&#x41;&#66;&#xE9;") + "</w:p>", "AB\xC3\xA9\n"},
        {"empty paragraphs add nothing, ends add a line", "<w:p/><w:p></w:p><w:p/>", "\n"},
        {"an empty break is a line, a break with an end tag is not",
         "<w:p>" + run("a") + "<w:r><w:br/></w:r>" + run("b") + "<w:r><w:br></w:br></w:r>" + run("c") + "</w:p>",
         "a\nbc\n"},
        {"text outside w:t, CDATA and comments are ignored",
         "<w:p><w:r><w:instrText>PAGE</w:instrText></w:r>" + run("x<![CDATA[cdata]]><!-- note -->y") +
             "<w:r><w:t/></w:r><w:r><w:delText>gone</w:delText></w:r></w:p>",
         "xy\n"},
        {"names are literal, prefix included", "<w:p><x:t xmlns:x=\"u\">no</x:t>" + run("yes") + "</w:p>", "yes\n"},
        {"an empty body", "", ""},
    };
    for (const Case& c : cases) {
        auto r = extract_docx_text(make_docx(c.body));
        // ASSERT ends the test here, because the next line reads the value and a failed result has
        // none.
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(*r, c.text) << c.what;
    }
}

TEST(Docx, EntitiesOtherThanThePredefinedAddNothing) {
    std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY co \"ACME\">]>"
                      "<w:document><w:body><w:p><w:r><w:t>a&co;b</w:t></w:r></w:p></w:body></w:document>";
    // The entity is declared in the document type, yet it adds nothing, so "a&co;b" reads as "ab".
    // The archive holds the body part alone.
    auto r = extract_docx_text(make_zip({{"word/document.xml", xml}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "ab\n");
}

// What the reader takes as text: the declaration never changes the
// encoding, declared entities are not expanded, and neither content after
// the root, deep nesting nor long runs are refused.
TEST(Docx, LenientReading) {
    // Puts the prolog before the root and any extra content after it, so a case can vary one of
    // the three without repeating the frame.
    auto xml = [](const std::string& prolog, const std::string& body, const std::string& after = "") {
        return prolog + "<w:document><w:body>" + body + "</w:body></w:document>" + after;
    };
    std::string deep_open, deep_close;
    // The levels share one element name, so appending the end tags in the same loop still closes
    // them in a valid order.
    for (int i = 0; i < 300; ++i) {
        deep_open += "<w:sdt>";
        deep_close += "</w:sdt>";
    }
    // Builds nested entities in which l1 names l0 ten times, l2 names l1 ten times and so on.
    // Expanded, l9 would be 10^9 copies of "lol", about 3 GB; the case passes quickly only because
    // references to declared entities are dropped.
    std::string bomb = "<!DOCTYPE w:document [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        bomb += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) bomb += "&l" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    bomb += "]>";
    // A single run of 11,534,336 bytes, which has to come back whole.
    const std::string long_run(11 * 1024 * 1024, 'x');
    struct Case {
        const char* what;
        std::string xml;
        std::string text;
    };
    // The expected texts are raw, with the paragraph's newline at the end. In the case with
    // content after the root, the second paragraph still counts and gives "after", while "tail"
    // lies outside w:t and the final empty paragraph has no end tag, so neither adds anything.
    const Case cases[] = {
        {"UTF-8 under a Latin-1 declaration",
         xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "<w:p><w:t>caf\xC3\xA9</w:t></w:p>"),
         "caf\xC3\xA9\n"},
        {"a declared entity two levels deep",
         xml("<!DOCTYPE w:document [<!ENTITY l0 \"x\"><!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
             "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">]>",
             "<w:p><w:t>a&l2;b</w:t></w:p>"),
         "ab\n"},
        {"an entity bomb", xml(bomb, "<w:p><w:t>a&l9;b&l9;</w:t></w:p>"), "ab\n"},
        {"an undeclared entity", xml("", "<w:p><w:t>a&nbsp;b</w:t></w:p>"), "ab\n"},
        {"an entity in an attribute", xml("", "<w:p w:a=\"&co;\"><w:t>t</w:t></w:p>"), "t\n"},
        {"content after the root",
         xml("", "<w:p><w:t>in</w:t></w:p>", "\r\n<w:p><w:t>after</w:t></w:p>tail<w:p/>"), "in\nafter\n"},
        {"nesting 300 deep", xml("", deep_open + "<w:p><w:t>deep</w:t></w:p>" + deep_close), "deep\n"},
        {"a run of 11 MB", xml("", "<w:p><w:t>" + long_run + "</w:t></w:p>"), long_run + "\n"},
        {"a byte-order mark and a UTF-16 claim",
         "\xEF\xBB\xBF" + xml("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "<w:p><w:t>ok</w:t></w:p>"), "ok\n"},
    };
    for (const Case& c : cases) {
        auto r = extract_docx_text(make_zip({{"word/document.xml", c.xml}}));
        if (!r.ok()) {
            ADD_FAILURE() << c.what << ": " << r.error();
            // Goes on with the next row, as the value of a failed result must not be read below.
            continue;
        }
        // Compares with == inside EXPECT_TRUE, since EXPECT_EQ would print both strings on a
        // mismatch and one of them is 11 MB long.
        EXPECT_TRUE(*r == c.text) << c.what << " gave " << r->substr(0, 200);
    }
}

// The body XML fed in pieces of every size gives the text it gives whole:
// runs longer than the reader hands out at once, with characters and
// references across the cuts, and nesting under names of every length.
TEST(DocxXml, PiecesOfAnySizeGiveTheSameText) {
    // Mixes what a cut can split: characters of two and four bytes, a named reference, a numeric
    // one and an entity without a declaration. The entity adds nothing, so the expected piece goes
    // straight from the four-byte character to the x.
    const std::string piece = "caf\xC3\xA9 &amp; &#x20AC;\xF0\x9F\x98\x80&co;x";
    const std::string piece_text = "caf\xC3\xA9 & \xE2\x82\xAC\xF0\x9F\x98\x80x";
    // These grow side by side, so the expected text always matches the XML. The variable hides the
    // helper run() within this test.
    std::string run, run_text;
    while (run.size() < 1100 * 1024) {
        run += piece;
        run_text += piece_text;
    }
    std::string open, close;
    // End tags are put in front of those already there, so the element opened last is closed
    // first. The '>' in the attribute value is quoted and must not end the tag, and the space
    // before the '>' of the end tag is allowed by XML.
    for (size_t len : {1, 7, 127, 128, 300, 20000}) {
        std::string name = "w:" + std::string(len, 'n');
        open += "<" + name + " a='>'>";
        close = "</" + name + " >" + close;
    }
    // Adds 70,000 more levels inside the long-named ones, so the reader has to keep its open
    // elements without recursing deeply or setting a low limit on depth.
    for (int i = 0; i < 70000; ++i) {
        open += "<a>";
        close = "</a>" + close;
    }
    struct Case {
        std::string what;
        std::string xml;
        std::string text;
        // The most bytes the source hands over in one call; the row is read once for each number.
        std::vector<size_t> chunks;
    };
    // In the first row "in" is followed by the newline of the break and the newline of the
    // paragraph, and the empty paragraph adds none. In the second, the ']' in the comment and the
    // "]>" in the entity value must not end the document type, and the w:t inside CDATA is not
    // markup.
    std::vector<Case> cases = {
        {"deep nesting", open + "<w:p><w:t>in</w:t><w:br/></w:p>" + close + "<w:p/>", "in\n\n", {3, 4093}},
        {"small pieces of everything",
         "\xEF\xBB\xBF<?xml version='1.0'?><!DOCTYPE d [<!-- ']' -->\n<!ENTITY co \"]>\">]><d><w:p><w:t>"
         "&#65;&lt;\xC3\xA9</w:t><w:tab/><![CDATA[<w:t>no</w:t>]]><w:t xml:space='preserve'> b</w:t></w:p></d>",
         "A<\xC3\xA9\t b\n", {1, 2, 3, 5}},
    };
    // Shifted through every alignment of the repeated piece against the cuts.
    for (size_t shift = 0; shift < piece.size(); ++shift) {
        // Dashes pass through as plain text, so the same padding stands at the front of the
        // expected text.
        std::string pad(shift, '-');
        // Odd shifts are read in pieces of 4093 bytes and even ones in pieces of 65536. The
        // repeated piece is 29 bytes long, and these sizes leave 4 and 25 over, so successive cuts
        // also move through it.
        cases.push_back({"a long run shifted by " + std::to_string(shift), "<w:p><w:t>" + pad + run + "</w:t></w:p>",
                         pad + run_text + "\n", {shift % 2 ? size_t{4093} : size_t{65536}}});
    }
    for (const Case& c : cases) {
        for (size_t chunk : c.chunks) {
            // Declared inside the loop, so each piece size reads the XML again from its first
            // byte.
            size_t at = 0;
            auto r = docx_body_text([&](char* buffer, size_t size) -> Result<size_t> {
                // Limited by the reader's buffer, the piece size and what is left. Once the XML is
                // used up this gives 0, which is how the source reports its end.
                size_t n = std::min({size, chunk, c.xml.size() - at});
                std::memcpy(buffer, c.xml.data() + at, n);
                at += n;
                return n;
            });
            if (!r.ok()) {
                ADD_FAILURE() << c.what << " in pieces of " << chunk << ": " << r.error();
                continue;
            }
            EXPECT_TRUE(*r == c.text) << c.what << " in pieces of " << chunk << " gave " << r->substr(0, 100);
        }
    }
    // A failing source ends the reading with its text.
    auto r = docx_body_text([](char*, size_t) -> Result<size_t> { return err("inflation failed"); });
    // The error of the source has to reach the caller unchanged, with no text returned for what
    // was read before it.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "inflation failed");
}

// Only a reference that may still get its ';' holds a run back: after a stray
// '&' the run is still handed out in pieces, and it fails as a whole run does.
TEST(DocxXml, AStrayAmpersandDoesNotHoldTheRunBack) {
    // Eight MiB without markup, far more than the bound on one text event below. It hides the
    // helper run() within this test.
    const std::string run(8u << 20, 'a');
    struct Case {
        const char* what;
        std::string xml;
        const char* error_part;  // empty: reads, and gives `text`
        std::string text;
    };
    // The rows have no paragraph around the run, so the expected text has no newline at its end. A
    // space or a line break after the '&' settles at once that no reference can follow.
    const Case cases[] = {
        {"'&' then a space", "<w:t>& " + run + "</w:t>", "an '&' that begins no reference", ""},
        {"'&' then a new line", "<w:t>&\n" + run + "</w:t>", "an '&' that begins no reference", ""},
        {"a reference, then the run", "<w:t>&amp;" + run + "</w:t>", "", "&" + run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes a new source with its own position at each call, because the XML is read twice:
        // first by the reader alone, then by docx_body_text.
        const auto source = [&] {
            // The position lives in the closure and moves with each call, hence mutable. The row
            // is captured by reference and outlives both readings.
            return [&, at = size_t{0}](char* buffer, size_t size) mutable -> Result<size_t> {
                const size_t n = std::min(size, c.xml.size() - at);
                std::memcpy(buffer, c.xml.data() + at, n);
                at += n;
                return n;
            };
        };
        XmlPullReader reader(source());
        size_t largest = 0;
        // Drains the reader to its end. The events have to be valid even for the rows with a stray
        // '&', since it is docx_body_text that turns it into an error.
        for (;;) {
            auto e = reader.next();
            ASSERT_TRUE(e.ok()) << e.error();
            if (e->kind == XmlEvent::Eof) break;
            if (e->kind == XmlEvent::Text) largest = std::max(largest, e->text.size());
        }
        // If the reader held the run back until the next tag, a single event would carry all 8 MiB
        // and break this bound of 2 MiB.
        EXPECT_LT(largest, 2u << 20);
        auto r = docx_body_text(source());
        if (*c.error_part) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_TRUE(*r == c.text);
        }
    }
}

TEST(Docx, Errors) {
    struct Case {
        const char* what;
        std::string bytes;
        // An empty string leaves the wording open: it is found in whatever the error says, and the
        // separate check that the error is not empty still applies.
        const char* error_part;
    };
    std::string good = make_docx("<w:p>" + run("text") + "</w:p>");
    // The rows run from the archive inward: a missing or encrypted entry, damaged ZIP bytes, XML
    // that does not nest or ends too early, then bad references and bytes. Cutting the good
    // archive in half loses the central directory, which a ZIP file keeps at its end. XML rows
    // pass bare fragments, as no w:document root is needed to reach these errors.
    const Case cases[] = {
        {"no document entry", make_zip({{"word/other.xml", document_xml("")}}), "No such file"},
        {"an encrypted entry",
         make_zip({{"word/document.xml", document_xml("<w:p>" + run("secret") + "</w:p>"), true}}), "password"},
        {"not an archive", "PK\x03\x04 this is not really a zip", "Not a zip archive"},
        {"a truncated archive", good.substr(0, good.size() / 2), "zip"},
        {"a damaged entry", [&] {
             // Works on a copy, since the intact archive is shared with the row above.
             std::string b = good;
             size_t at = b.find("word/document.xml");  // local header name; data follows
             // Flips bits in 40 bytes that begin 23 bytes past the end of the 17-byte name. The
             // directory at the end of the archive is untouched, so the entry is still found and
             // the damage shows when its data is read.
             for (size_t i = at + 40; i < at + 80 && i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
             return b;
         }(),
         ""},
        {"an unmatched end tag", make_zip({{"word/document.xml", "<w:p><w:t>a</w:r></w:p>"}}),
         "the end tag </w:r> does not match <w:t>"},
        {"an end tag with no start", make_zip({{"word/document.xml", "<w:p></w:p></w:p>"}}),
         "the end tag </w:p> has no start tag"},
        {"an unclosed root", make_zip({{"word/document.xml", "<w:document><w:p><w:t>a</w:t></w:p>"}}),
         "the document XML ends before </w:document>"},
        {"an unterminated comment", make_zip({{"word/document.xml", "<w:p><!-- </w:p>"}}), "ends inside a comment"},
        {"an unterminated tag", make_zip({{"word/document.xml", "<w:p><w:t a=\"></w:t></w:p>"}}),
         "ends inside a tag"},
        {"a '<' that is no tag", make_zip({{"word/document.xml", "<w:p><w:t>a < b</w:t></w:p>"}}),
         "a '<' that begins no tag"},
        {"a bare '&' in a run", make_zip({{"word/document.xml", "<w:p><w:t>AT&T</w:t></w:p>"}}),
         "an '&' that begins no reference"},
        {"invalid UTF-8", make_zip({{"word/document.xml", "<w:p><w:t>\xC3\x28</w:t></w:p>"}}), "UTF-8"},
        {"Latin-1 bytes under a Latin-1 declaration",
         make_zip({{"word/document.xml",
                    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w:p><w:t>caf\xE9</w:t></w:p>"}}),
         "UTF-8"},
        {"an invalid character reference", make_zip({{"word/document.xml", "<w:p><w:t>&#xD800;</w:t></w:p>"}}),
         "invalid character reference &#xD800;"},
    };
    for (const Case& c : cases) {
        auto r = extract_docx_text(c.bytes);
        ASSERT_FALSE(r.ok()) << c.what << " gave " << *r;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
        EXPECT_FALSE(r.error().empty()) << c.what;
        // Error texts must fit on one line, even those that quote a part of the XML.
        EXPECT_EQ(r.error().find_first_of("\r\n"), std::string::npos) << c.what << ": one line, not " << r.error();
    }
}

TEST(Docx, InflationStopsAtTheCap) {
    // Well-formed XML that inflates far beyond a small archive; a cap of 1 MiB
    // stands in for the real one.
    std::string xml = "<w:document><w:body>";
    while (xml.size() < 8 * 1024 * 1024) xml += "<w:p><w:r><w:t>" + std::string(4000, 'a') + "</w:t></w:r></w:p>";
    // The loop stops at the first size of at least 8 MiB, so the document is well over the cap
    // passed below.
    xml += "</w:body></w:document>";
    std::string bomb = make_zip({{"word/document.xml", xml}});
    // Shows that the size of the archive says little about what it holds: under 100 KiB here for
    // more than 8 MiB of XML.
    EXPECT_LT(bomb.size(), 100u * 1024);
    auto r = extract_docx_text(bomb, 1024 * 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "word/document.xml inflates to more than 1048576 bytes");
    // The cap is inclusive: the same archive is read when the cap equals the exact size of the
    // XML.
    EXPECT_TRUE(extract_docx_text(bomb, xml.size()).ok());
}

// ---- PDF, made by Ghostscript ---------------------------------------------------------

class PdfTest : public ::testing::Test {
protected:
    // Runs once before the first PDF test, because starting Ghostscript for each test would be
    // slow. It leaves text.pdf, scan.pdf and locked.pdf in the shared folder and needs gs on the
    // PATH.
    static void SetUpTestSuite() {
        // A pointer lets the folder be made when the suite starts instead of during static
        // initialisation; TearDownTestSuite deletes it.
        dir_ = new fs::path(make_temp_dir());
        write_file(*dir_ / "text.ps",
                   "%!PS\n/Helvetica findfont 14 scalefont setfont\n"
                   "72 720 moveto (Quarterly revenue grew) show\n72 700 moveto (by twelve percent.) show\nshowpage\n"
                   "72 720 moveto (Second page: outlook) show\nshowpage\n");
        // A "scan": a picture of stripes and nothing else.
        std::string hex;
        // Samples for an 8 by 8 picture, one byte each and a row at a time: i from 0 to 7 gives
        // black, 8 to 15 white, and so on.
        for (int i = 0; i < 64; ++i) hex += (i / 8) % 2 ? "ff" : "00";
        write_file(*dir_ / "scan.ps", "%!PS\n72 500 translate 200 200 scale\n8 8 8 [8 0 0 -8 0 8] {<" + hex +
                                          ">} image\nshowpage\n");
        for (const char* n : {"text", "scan"}) {
            // The paths are in single quotes for the shell. The output of Ghostscript is thrown
            // away, so the command itself is what a failure prints.
            std::string cmd = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o '" + (*dir_ / n).string() +
                              ".pdf' '" + (*dir_ / n).string() + ".ps' >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        // Made from the same source as text.pdf, so the passwords are what sets the two files
        // apart. A reader without the user password cannot open it.
        std::string locked = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOwnerPassword=owner "
                             "-sUserPassword=user -o '" + (*dir_ / "locked.pdf").string() + "' '" +
                             (*dir_ / "text.ps").string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(locked.c_str()), 0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    static fs::path* dir_;
};
fs::path* PdfTest::dir_ = nullptr;

// PostScript measures height from the bottom of the page, so the line at 720 stands above the one
// at 700 and has to come first.
TEST_F(PdfTest, TextComesOutInReadingOrderAcrossPages) {
    auto r = extract_document_text(*dir_ / "text.pdf");
    ASSERT_TRUE(r.ok()) << r.error();
    // Pages are kept apart as paragraphs.
    EXPECT_EQ(*r, "Quarterly revenue grew\nby twelve percent.\n\nSecond page: outlook");
}

TEST_F(PdfTest, FailuresHaveTheirTexts) {
    // The header and the end marker are those of a PDF but there are no objects between them, so
    // the failure comes from opening the file and not from its extension.
    write_file(*dir_ / "broken.pdf", "%PDF-1.4\nthis is not a PDF body\n%%EOF\n");
    struct Case {
        const char* file;
        std::string text;
    };
    // A scan opens without trouble and merely yields no text, so its message lacks the "Could not
    // read the file" prefix that the other two carry.
    const Case cases[] = {
        {"scan.pdf", "No text found \u2014 scanned PDFs (images of text) aren't supported yet"},
        {"locked.pdf", "Could not read the file: the PDF is password-protected"},
        {"broken.pdf", "Could not read the file: the PDF could not be opened (damaged or not a PDF)"},
    };
    for (const Case& c : cases) {
        auto r = extract_document_text(*dir_ / c.file);
        ASSERT_FALSE(r.ok()) << c.file << " gave " << *r;
        EXPECT_EQ(r.error(), c.text) << c.file;
    }
}

// ---- files and text ---------------------------------------------------------------

TEST(Normalize, Table) {
    struct Case {
        std::string in, out;
    };
    // In the first row CRLF ends a line, each line is trimmed, the two blank lines become one and
    // the newline at the end goes, which leaves "a", a blank line and "b". White space inside a
    // line stays, as the row with two tabs shows.
    const Case cases[] = {
        {"  a \r\n\r\n\r\n b\n", "a\n\nb"},
        {"a\nb", "a\nb"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFhi", "hi"},
        {"x\xEF\xBB\xBFy", "x\xEF\xBB\xBFy"},  // only leading marks go
        {"\n\n\na\n \t \nb\n\n", "a\n\nb"},
        {"a\rb\r", "a\rb"},                      // a lone CR is no line break
        {"\xC2\xA0 a\xE3\x80\x80\n\xE2\x80\x83", "a"},  // Unicode white space trims
        {"a\t\tb", "a\t\tb"},
        {" \n\r\n\t", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_document_text(c.in), c.out) << c.in;
}

TEST(Names, ExtensionsAndDisplayNames) {
    struct Case {
        const char* name;
        const char* ext;
    };
    // The extension is what follows the last dot, in lower case. A name with no dot or with
    // nothing after it gives an empty one, and a leading dot counts like any other.
    const Case cases[] = {{"Notes.MD", "md"},  {"notes.markdown", "markdown"}, {"archive.tar.gz", "gz"},
                          {"README", ""},      {"trailing.", ""},               {".txt", "txt"},
                          {"R\xC3\xA9SUM\xC3\xA9.PdF", "pdf"}};
    for (const Case& c : cases) EXPECT_EQ(document_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(document_display_name("/home/u/Docs/plan.docx"), "plan.docx");
    // A path with no usable last part falls back to a fixed word, so there is something to
    // display.
    EXPECT_EQ(document_display_name("/"), "document");
    EXPECT_EQ(document_display_name("/tmp/.."), "document");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, since file names on Linux can hold
    // arbitrary bytes while the display name has to be valid text.
    EXPECT_EQ(document_display_name("/tmp/bad\xFFname.txt"), "bad\xEF\xBF\xBDname.txt");
}

// gtest builds a new fixture object for each test, so the member initialiser gives each test its
// own folder.
class FileTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir_); }
    Result<std::string> extract(const std::string& name, std::string_view bytes) {
        write_file(dir_ / name, bytes);
        return extract_document_text(dir_ / name);
    }
    fs::path dir_ = make_temp_dir();
};

TEST_F(FileTest, TypesAndTexts) {
    const std::string unsupported = "Only PDF, DOCX, TXT and MD files are supported";
    const std::string no_text = "No text found \u2014 scanned PDFs (images of text) aren't supported yet";
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        std::string out;  // text, or the error
    };
    // Invalid bytes in a text file are replaced and do not make it fail, unlike those in a DOCX
    // body. The report gives "Hello\nWorld\n" as raw text, and normalising takes off the last
    // newline. A blank text file and an empty DOCX share the message for scanned PDFs.
    const Case cases[] = {
        {"Notes.MD", "# Title\n\nbody", true, "# Title\n\nbody"},
        {"notes.markdown", "x", true, "x"},
        {"plain.txt", "\xEF\xBB\xBF  a \r\n\r\n\r\n b\n", true, "a\n\nb"},
        {"latin1.txt", "caf\xE9 ok", true, "caf\xEF\xBF\xBD ok"},
        {"blank.txt", "\n  \n\t\r\n", false, no_text},
        {"archive.tar.gz", "x", false, unsupported},
        {"README", "x", false, unsupported},
        {"scan.exe", "x", false, unsupported},
        {"report.docx", make_docx("<w:p>" + run("Hello") + "</w:p><w:p/><w:p>" + run("World") + "</w:p>"), true,
         "Hello\nWorld"},
        {"empty.docx", make_docx("<w:p/>"), false, no_text},
        {"fake.docx", "plain text", false, "Could not read the file: Not a zip archive"},
    };
    for (const Case& c : cases) {
        auto r = extract(c.name, c.bytes);
        // Checks the outcome first, then picks the text or the error to match, as just one of the
        // two exists.
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? *r : r.error());
        EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.name;
    }
}

TEST_F(FileTest, SizeLimitComesBeforeTheType) {
    const std::string too_large = "File is larger than 25 MB";
    struct Case {
        const char* name;
        uintmax_t size;
        bool ok;
    };
    // A file of exactly the limit is accepted and one byte more is not. The row with an
    // unsupported extension expects the message about size, which proves the order of the two
    // checks.
    const Case cases[] = {
        {"exact.txt", kMaxDocumentFileBytes, true},
        {"over.txt", kMaxDocumentFileBytes + 1, false},
        {"big.exe", 30u * 1000 * 1000, false},
    };
    for (const Case& c : cases) {
        {
            // The inner block closes the stream, so the byte is on disk before the file is
            // resized.
            std::ofstream out(dir_ / c.name, std::ios::binary);
            out << "x";
        }
        fs::resize_file(dir_ / c.name, c.size);  // sparse: zero bytes after the x
        auto r = extract_document_text(dir_ / c.name);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), too_large) << c.name;
        }
        // Removed at once, so the large files do not add up while the test runs.
        fs::remove(dir_ / c.name);
    }
}

TEST_F(FileTest, WhatCannotBeReadIsARead) {
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
    // would hang the test. The .txt names get the pipe and the folder past the check of the type.
    ASSERT_EQ(mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder.txt");
    for (const char* name : {"missing.txt", "pipe.txt", "folder.txt"}) {
        auto r = extract_document_text(dir_ / name);  // a FIFO must not block
        ASSERT_FALSE(r.ok()) << name;
        // rfind with position 0 matches at the start alone, so this tests for a prefix; the reason
        // after it may differ between the three.
        EXPECT_EQ(r.error().rfind("Could not read the file: ", 0), 0u) << name << ": " << r.error();
    }
    EXPECT_EQ(extract_document_text(dir_ / "missing.txt").error(),
              "Could not read the file: No such file or directory");
}

}  // namespace
