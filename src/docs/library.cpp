#include "docs/library.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "docs/text.h"
#include "lib/file_write.h"
#include "lib/log.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::docs::library";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Reads a whole regular file as UTF-8 text; the error is a short description.
Result<std::string> read_utf8_file(const fs::path& path) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) return err(ec.message());
    // Tested before fopen, which would wait for a writer if the path were a FIFO.
    if (!fs::is_regular_file(st)) return err("not a regular file");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return err(errno_text(errno));
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may overwrite errno.
    int e = errno;
    std::fclose(f);
    if (failed) return err(errno_text(e));
    // Broken bytes make the file unreadable instead of being replaced. IndexParser relies on this,
    // as it copies string bytes through without checking them.
    if (!is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
    return text;
}

// ---- index parser -----------------------------------------------------------
// A strict reader of just what the index may hold. Unknown keys' values are
// read as any JSON value and dropped.
class IndexParser {
public:
    // The text is not copied and must outlive the parser. One instance serves one parse, because
    // position and error are not reset. The helpers start at pos_ and leave it just past what they
    // read; on failure they record a message and return false or nullopt, which parse() turns into
    // the final error.
    explicit IndexParser(std::string_view text) : s_(text) {}

    Result<std::vector<DocumentInfo>> parse() {
        std::vector<DocumentInfo> out;
        skip_ws();
        if (!expect('[', "expected `[`")) return failure();
        skip_ws();
        // The empty list is handled apart because the loop demands an element after the bracket
        // and after each comma. A trailing comma therefore fails in element().
        if (peek() == ']') {
            ++pos_;
        } else {
            for (;;) {
                skip_ws();
                std::optional<DocumentInfo> info = element();
                if (!info) return failure();
                out.push_back(std::move(*info));
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == ']') {
                    ++pos_;
                    break;
                }
                fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
                return failure();
            }
        }
        skip_ws();
        // Only white space may follow the closing bracket, so `[][]` is refused.
        if (!at_end()) {
            fail("trailing characters");
            return failure();
        }
        return out;
    }

private:
    static constexpr int kMaxDepth = 128;

    bool at_end() const { return pos_ >= s_.size(); }
    // Returning '\0' at the end lets callers compare without a bounds check. A real NUL byte looks
    // the same, which is why the error paths ask at_end() before choosing a message.
    char peek() const { return at_end() ? '\0' : s_[pos_]; }
    void skip_ws() {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    void fail(std::string message) {
        // The first message wins, so the cause nearest the fault is not replaced by one from an
        // outer level.
        if (!error_) error_ = std::move(message);
    }
    bool expect(char c, const char* message) {
        if (peek() != c) {
            fail(at_end() ? std::string("EOF while parsing a value") : std::string(message));
            return false;
        }
        ++pos_;
        return true;
    }
    Err failure() const {
        // Line and column of where parsing stopped, both from 1.
        size_t line = 1, col = 0;
        // Rescanning from the start happens only once, on failure, and saves the helpers from
        // tracking lines. The column counts bytes, so a two-byte UTF-8 letter adds two.
        for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        if (col == 0 && pos_ < s_.size()) col = 1;
        return err(fmt::format("{} at line {} column {}", error_.value_or("invalid index"), line, col));
    }

    // An entry may be an object with named fields or an array of three values; both give the same
    // DocumentInfo.
    std::optional<DocumentInfo> element() {
        if (peek() == '{') return object_element();
        if (peek() == '[') return array_element();
        fail(at_end() ? "EOF while parsing a list" : "invalid type: expected a document entry");
        return std::nullopt;
    }

    std::optional<DocumentInfo> object_element() {
        ++pos_;
        // Empty optionals mark fields not seen yet, so fields can come in any order. One already
        // filled means a duplicate, and one still empty at the end means a missing field.
        std::optional<std::string> id, name;
        std::optional<uint64_t> chars;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
        } else {
            for (;;) {
                skip_ws();
                if (peek() != '"') {
                    fail(at_end() ? "EOF while parsing an object" : "key must be a string");
                    return std::nullopt;
                }
                std::optional<std::string> key = string();
                if (!key) return std::nullopt;
                skip_ws();
                if (!expect(':', "expected `:`")) return std::nullopt;
                skip_ws();
                if (*key == "id" || *key == "name") {
                    auto& slot = *key == "id" ? id : name;
                    if (slot) {
                        fail(fmt::format("duplicate field `{}`", *key));
                        return std::nullopt;
                    }
                    if (peek() != '"') {
                        fail(fmt::format("invalid type for `{}`: expected a string", *key));
                        return std::nullopt;
                    }
                    slot = string();
                    if (!slot) return std::nullopt;
                } else if (*key == "chars") {
                    if (chars) {
                        fail("duplicate field `chars`");
                        return std::nullopt;
                    }
                    chars = count();
                    if (!chars) return std::nullopt;
                } else if (!skip_value(0)) {
                    return std::nullopt;
                }
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == '}') {
                    ++pos_;
                    break;
                }
                fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
                return std::nullopt;
            }
        }
        // The whole object has been read by now, so a syntax error inside it is reported ahead of
        // a missing field.
        if (!id) return missing("id");
        if (!name) return missing("name");
        if (!chars) return missing("chars");
        return DocumentInfo{std::move(*id), std::move(*name), *chars};
    }

    std::optional<DocumentInfo> missing(const char* field) {
        fail(fmt::format("missing field `{}`", field));
        return std::nullopt;
    }

    // [id, name, chars]
    std::optional<DocumentInfo> array_element() {
        ++pos_;
        DocumentInfo info;
        for (int i = 0; i < 3; ++i) {
            skip_ws();
            // A short array fails here for want of a comma, while a long one fails at the closing
            // bracket below.
            if (i > 0 && !expect(',', "invalid length: expected an array of 3 elements")) return std::nullopt;
            skip_ws();
            if (i < 2) {
                if (peek() != '"') {
                    fail(at_end() ? "EOF while parsing a list" : "invalid type: expected a string");
                    return std::nullopt;
                }
                std::optional<std::string> v = string();
                if (!v) return std::nullopt;
                (i == 0 ? info.id : info.name) = std::move(*v);
            } else {
                std::optional<uint64_t> c = count();
                if (!c) return std::nullopt;
                info.chars = *c;
            }
        }
        skip_ws();
        if (!expect(']', "trailing elements: expected an array of 3 elements")) return std::nullopt;
        return info;
    }

    // A non-negative integer that fits 64 bits, written without fraction or exponent.
    std::optional<uint64_t> count() {
        size_t start = pos_;
        // Checked ahead of number() so that a string or bracket is reported as a wrong type, not
        // as a malformed number.
        if (peek() != '-' && (peek() < '0' || peek() > '9')) {
            fail(at_end() ? "EOF while parsing a value" : "invalid type: expected a non-negative integer");
            return std::nullopt;
        }
        if (!number()) return std::nullopt;
        std::string_view tok = s_.substr(start, pos_ - start);
        bool negative = tok.front() == '-';
        // Judged by spelling, not value: 1.0 and 1e3 are refused although both are whole numbers.
        if (tok.find_first_of(".eE") != std::string_view::npos) {
            fail("invalid type: floating point, expected a non-negative integer");
            return std::nullopt;
        }
        std::string_view digits = negative ? tok.substr(1) : tok;
        uint64_t v = 0;
        for (char c : digits) {
            uint64_t d = static_cast<uint64_t>(c - '0');
            // Tests before multiplying, since the product would wrap. With v = 1844674407370955161
            // a last digit of 5 still fits and gives UINT64_MAX, while 6 lowers the bound to
            // 1844674407370955160 and is refused.
            if (v > (UINT64_MAX - d) / 10) {
                fail("number out of range for chars");
                return std::nullopt;
            }
            v = v * 10 + d;
        }
        // "-0" passes and counts as 0.
        if (negative && v != 0) {
            fail("invalid value: negative integer, expected a non-negative integer");
            return std::nullopt;
        }
        return v;
    }

    // Any JSON number, by the grammar.
    bool number() {
        if (peek() == '-') ++pos_;
        auto digit = [&] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
        if (!digit()) {
            fail(at_end() ? "EOF while parsing a value" : "invalid number");
            return false;
        }
        // A leading zero must stand alone. In `012` the token ends after the 0, and the caller
        // then fails on the 1 where it wants a comma or bracket.
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        if (peek() == '.') {
            ++pos_;
            if (!digit()) {
                fail("invalid number");
                return false;
            }
            while (digit()) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digit()) {
                fail("invalid number");
                return false;
            }
            while (digit()) ++pos_;
        }
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    std::optional<uint32_t> hex4() {
        // pos_ never exceeds the size, so the subtraction cannot wrap. Moving to the end makes the
        // error point at the end of the text.
        if (s_.size() - pos_ < 4) {
            pos_ = s_.size();
            fail("EOF while parsing a string");
            return std::nullopt;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(s_[pos_]);
            if (h < 0) {
                fail("invalid escape");
                return std::nullopt;
            }
            // Each digit shifts the earlier ones up by four bits, so "20ac" becomes 0x20AC.
            v = v * 16 + static_cast<uint32_t>(h);
            ++pos_;
        }
        return v;
    }
    // Picks one to four bytes by range: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Surrogate
    // halves must not arrive here; string() rejects lone ones and joins pairs first.
    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string starting at the opening quote. The input is valid UTF-8 already.
    std::optional<std::string> string() {
        // Steps over the opening quote without checking it, so callers must have seen it with
        // peek().
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) {
                fail("EOF while parsing a string");
                return std::nullopt;
            }
            char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            // Without the cast, a signed char would make the bytes of non-ASCII letters negative
            // and they would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character (\\u0000-\\u001F) found while parsing a string");
                return std::nullopt;
            }
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) {
                fail("EOF while parsing a string");
                return std::nullopt;
            }
            char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::optional<uint32_t> cp = hex4();
                    if (!cp) return std::nullopt;
                    // A trailing half is valid only straight after a leading one, and that case is
                    // consumed below, so meeting it here is an error.
                    if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                        fail("lone trailing surrogate in hex escape");
                        return std::nullopt;
                    }
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (s_.substr(pos_, 2) != "\\u") {
                            fail("lone leading surrogate in hex escape");
                            return std::nullopt;
                        }
                        pos_ += 2;
                        std::optional<uint32_t> lo = hex4();
                        if (!lo) return std::nullopt;
                        // A valid pair carries ten bits in each half. D83D and DE00 give 0x10000 +
                        // (0x3D << 10) + 0x200 = 0x1F600.
                        if (*lo < 0xDC00 || *lo > 0xDFFF) {
                            fail("lone leading surrogate in hex escape");
                            return std::nullopt;
                        }
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    append_utf8(out, *cp);
                    break;
                }
                default:
                    // Steps back onto the bad letter, so the reported position does not lie beyond
                    // it.
                    --pos_;
                    fail("invalid escape");
                    return std::nullopt;
            }
        }
    }

    bool literal(std::string_view word) {
        // substr shortens at the end of the text, so cut-off input just compares unequal. What
        // follows the word is left to the caller: in `nullx` the x fails where a comma or bracket
        // is due.
        if (s_.substr(pos_, word.size()) != word) {
            fail("expected value");
            return false;
        }
        pos_ += word.size();
        return true;
    }

    // Discards the value but still checks its syntax, so a malformed unknown field makes the whole
    // index unreadable. Duplicate keys inside it are not looked for.
    bool skip_value(int depth) {
        // Each nested container is one more level of recursion, so the limit keeps deeply nested
        // input from exhausting the stack.
        if (depth > kMaxDepth) {
            fail("recursion limit exceeded");
            return false;
        }
        skip_ws();
        char c = peek();
        if (c == '"') return string().has_value();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '[' || c == '{') {
            // One loop serves arrays and objects; the expected closing bracket tells whether a key
            // and colon come before each value.
            char close = c == '[' ? ']' : '}';
            ++pos_;
            skip_ws();
            if (peek() == close) {
                ++pos_;
                return true;
            }
            for (;;) {
                skip_ws();
                if (close == '}') {
                    if (peek() != '"') {
                        fail(at_end() ? "EOF while parsing an object" : "key must be a string");
                        return false;
                    }
                    if (!string()) return false;
                    skip_ws();
                    if (!expect(':', "expected `:`")) return false;
                }
                if (!skip_value(depth + 1)) return false;
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == close) {
                    ++pos_;
                    return true;
                }
                fail(at_end() ? "EOF while parsing a value" : "expected `,` or a closing bracket");
                return false;
            }
        }
        fail(at_end() ? "EOF while parsing a value" : "expected value");
        return false;
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::optional<std::string> error_;
};

// Bytes from 0x80 up are copied unchanged, so valid UTF-8 stays valid. The input must already be
// valid, because the next load checks the entire index and would reject it over one bad name.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Moves "index.json" to the first free "index.json.bak", "index.json.bak.1", …
Result<fs::path> keep_index_aside(const fs::path& index) {
    for (int n = 0; n < 1000; ++n) {
        fs::path candidate = index;
        candidate += n == 0 ? std::string(".bak") : fmt::format(".bak.{}", n);
        std::error_code ec;
        // Looks at the link itself, so even a dangling link counts as a taken name.
        if (fs::exists(fs::symlink_status(candidate, ec))) continue;
        // No rename that refuses to replace is portable; the check above and a
        // single writer under the library lock make a clash unlikely.
        fs::rename(index, candidate, ec);
        if (ec) {
            // The empty path tells the caller that nothing was moved, which is not a failure: the
            // save can go on.
            if (ec == std::errc::no_such_file_or_directory) return fs::path();  // nothing left to keep
            return err(ec.message());
        }
        return candidate;
    }
    // The save then fails too, leaving the unreadable index where it is.
    return err("no free backup name");
}

}  // namespace

std::string docs_error_text(DocsError error, std::string_view detail) {
    switch (error) {
        case DocsError::TooMany: return fmt::format("You can add up to {} documents", kMaxDocuments);
        case DocsError::TooLarge: return "Documents can hold about 500 pages in total \u2014 remove some first";
        case DocsError::Save: return fmt::format("Could not save the document: {}", detail);
    }
    return {};
}

bool is_valid_document_id(std::string_view id) {
    // An id becomes part of a file name in the library folder. Allowing hex digits alone rules out
    // separators and dots, so the name cannot lead to another folder.
    if (id.empty() || id.size() > kMaxDocumentIdLength) return false;
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

// Copies the listing fields only and leaves out the document text, which the index does not hold.
std::vector<DocumentInfo> document_infos(const std::vector<StoredDocument>& documents) {
    std::vector<DocumentInfo> out;
    out.reserve(documents.size());
    for (const StoredDocument& d : documents) out.push_back({d.id, d.name, d.chars});
    return out;
}

nlohmann::ordered_json document_infos_json(const std::vector<DocumentInfo>& infos) {
    // Starting from an explicit array makes an empty list `[]` rather than null. The ordered type
    // keeps id, name and chars in insertion order, where the default type would sort them.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const DocumentInfo& d : infos) {
        nlohmann::ordered_json o;
        o["id"] = d.id;
        o["name"] = d.name;
        o["chars"] = d.chars;
        out.push_back(std::move(o));
    }
    return out;
}

// Writes the layout by hand, in the object form that IndexParser reads back. There is no newline
// after the closing bracket.
std::string serialize_document_index(const std::vector<DocumentInfo>& infos) {
    if (infos.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < infos.size(); ++i) {
        out += "  {\n    \"id\": ";
        append_json_string(out, infos[i].id);
        out += ",\n    \"name\": ";
        append_json_string(out, infos[i].name);
        out += ",\n    \"chars\": ";
        out += std::to_string(infos[i].chars);
        out += "\n  }";
        // The last entry gets no comma, since the parser refuses a trailing one.
        out += i + 1 < infos.size() ? ",\n" : "\n";
    }
    out += "]";
    return out;
}

Result<std::vector<DocumentInfo>> parse_document_index(std::string_view text) { return IndexParser(text).parse(); }

LoadedLibrary load_document_library(const fs::path& app_data) {
    LoadedLibrary lib;
    lib.folder = app_data / kDocumentsFolderName;
    fs::path index = lib.folder / kIndexFileName;

    std::error_code ec;
    fs::file_status st = fs::symlink_status(index, ec);
    // Only a missing file means a first start; anything else is someone's index.
    if (!ec && st.type() == fs::file_type::not_found) return lib;
    if (ec && (ec == std::errc::no_such_file_or_directory)) return lib;

    Result<std::string> text = read_utf8_file(index);
    if (!text) {
        // Unreadable is no error at start-up, but the file is not ours to overwrite.
        lib.index_needs_keeping_aside = true;
        return lib;
    }
    Result<std::vector<DocumentInfo>> entries = parse_document_index(*text);
    if (!entries) {
        log::warn(kTarget, "documents index unreadable: {}", entries.error());
        lib.index_needs_keeping_aside = true;
        return lib;
    }
    std::unordered_set<std::string> seen;
    for (DocumentInfo& e : *entries) {
        if (!is_valid_document_id(e.id)) continue;
        // Two entries on one text file: removing either would take the text from the other.
        if (!seen.insert(e.id).second) {
            log::warn(kTarget, "document {} is listed more than once, later entry skipped", e.id);
            continue;
        }
        Result<std::string> body = read_utf8_file(lib.folder / (e.id + ".txt"));
        if (!body) {
            log::warn(kTarget, "document {} unreadable, skipped: {}", e.id, body.error());
            continue;
        }
        lib.documents.push_back({std::move(e.id), std::move(e.name), e.chars, std::move(*body)});
    }
    return lib;
}

Status save_document_index(DocumentLibrary& library) {
    const std::string bytes = serialize_document_index(document_infos(library.documents));
    const fs::path index = library.folder / kIndexFileName;

    if (library.index_needs_keeping_aside) {
        Result<fs::path> kept = keep_index_aside(index);
        if (!kept) return err(fmt::format("the unreadable {} could not be kept aside: {}", kIndexFileName, kept.error()));
        if (!kept->empty()) log::warn(kTarget, "unreadable documents index kept aside as {}", kept->string());
        library.index_needs_keeping_aside = false;
    }

    if (auto failed = replace_file(index, bytes, kIndexTempFileName)) return err(failed->text());
    return {};
}

bool document_text_in_use(const std::vector<StoredDocument>& documents, std::string_view id) {
    const auto same = [](char a, char b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    };
    return std::any_of(documents.begin(), documents.end(), [&](const StoredDocument& d) {
        return std::equal(d.id.begin(), d.id.end(), id.begin(), id.end(), same);
    });
}

void delete_document_text(const fs::path& folder, std::string_view id) {
    std::error_code ec;
    // remove() reports a missing file by returning false with no error, so that case needs its own
    // branch to be logged. Neither outcome reaches the caller.
    bool removed = fs::remove(folder / (std::string(id) + ".txt"), ec);
    if (ec) {
        log::warn(kTarget, "could not delete document text {}: {}", id, ec.message());
    } else if (!removed) {
        log::warn(kTarget, "could not delete document text {}: {}", id,
                  std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
}

}  // namespace app
