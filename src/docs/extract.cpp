#include "docs/extract.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <libxml/xmlreader.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <zip.h>

#include "docs/text.h"
#include "lib/text.h"

namespace app {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Reads at most kMaxDocumentFileBytes + 1 bytes of a regular file. A FIFO or
// device is refused before anything is read from it.
struct FileRead {
    std::string bytes;
    std::string error;  // empty on success
};
FileRead read_limited(const fs::path& path) {
    FileRead r;
    const size_t cap = static_cast<size_t>(kMaxDocumentFileBytes) + 1;
#ifndef _WIN32
    // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat decides.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        r.error = errno_text(errno);
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.error = "not a regular file";
        ::close(fd);
        return r;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    r.bytes.resize(std::min<size_t>(cap, static_cast<size_t>(st.st_size) + 1));
    size_t got = 0;
    for (;;) {
        if (got == r.bytes.size()) {
            if (got >= cap) break;
            r.bytes.resize(std::min(cap, got * 2 + 4096));
        }
        ssize_t n = ::read(fd, r.bytes.data() + got, r.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno_text(errno);
            ::close(fd);
            r.bytes.clear();
            return r;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    r.bytes.resize(got);
#else
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) {
        r.error = errno_text(errno);
        return r;
    }
    char buf[65536];
    size_t n;
    while (r.bytes.size() < cap && (n = std::fread(buf, 1, std::min(sizeof buf, cap - r.bytes.size()), f)) > 0)
        r.bytes.append(buf, n);
    if (std::ferror(f)) r.error = errno_text(errno);
    std::fclose(f);
#endif
    return r;
}

// ---- DOCX ----------------------------------------------------------------------

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ReaderCloser {
    void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

// The entry's inflated bytes go to the XML reader as it asks, counted
// against the cap.
struct EntryStream {
    zip_file_t* file = nullptr;
    uint64_t total = 0;
    uint64_t cap = kMaxDocxXmlBytes;
    bool over_cap = false;
    std::string zip_error;
};

int read_entry(void* context, char* buffer, int len) {
    auto* s = static_cast<EntryStream*>(context);
    zip_int64_t n = zip_fread(s->file, buffer, static_cast<zip_uint64_t>(len));
    if (n < 0) {
        s->zip_error = zip_file_strerror(s->file);
        return -1;
    }
    s->total += static_cast<uint64_t>(n);
    if (s->total > s->cap) {
        s->over_cap = true;
        return -1;
    }
    return static_cast<int>(n);
}
int close_entry(void*) { return 0; }

void keep_reader_error(void* arg, const char* msg, xmlParserSeverities severity, xmlTextReaderLocatorPtr) {
    // Namespace complaints and warnings do not stop the reader; keep the last
    // real error for the message.
    if (severity != XML_PARSER_SEVERITY_ERROR || !msg) return;
    std::string* last = static_cast<std::string*>(arg);
    *last = msg;
    while (!last->empty() && (last->back() == '\n' || last->back() == ' ')) last->pop_back();
}

bool is_name(xmlTextReader* r, const char* name) {
    const xmlChar* n = xmlTextReaderConstName(r);
    return n && xmlStrEqual(n, reinterpret_cast<const xmlChar*>(name));
}

void silence_poppler(const std::string&, void*) {}
void silence_libxml(void*, const char*, ...) {}

}  // namespace

std::string extract_error_text(ExtractError error, std::string_view detail) {
    switch (error) {
        case ExtractError::Unsupported: return "Only PDF, DOCX, TXT and MD files are supported";
        case ExtractError::TooLarge:
            return fmt::format("File is larger than {} MB", kMaxDocumentFileBytes / (1024 * 1024));
        case ExtractError::NoText: return "No text found \u2014 scanned PDFs (images of text) aren't supported yet";
        case ExtractError::Read: return fmt::format("Could not read the file: {}", detail);
    }
    return {};
}

std::string document_display_name(const fs::path& path) {
    fs::path name = path.filename();
    std::string raw = name.string();
    if (raw.empty() || raw == "." || raw == "..") return "document";
    return decode_utf8_lossy(raw);
}

std::string document_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext;
}

std::string normalize_document_text(std::string_view text) {
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string out;
    out.reserve(text.size());
    bool gap = false;  // an empty line since the last kept one
    bool any = false;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        line = trim_white_space(line);
        if (line.empty()) {
            gap = true;
        } else {
            if (any) out += gap ? "\n\n" : "\n";
            out.append(line);
            any = true;
            gap = false;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

Result<std::string> extract_docx_text(std::string_view bytes, uint64_t max_xml_bytes) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
    if (!src) {
        std::string text = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return err(text);
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &zerr));
    if (!archive) {
        std::string text = zip_error_strerror(&zerr);
        zip_source_free(src);
        zip_error_fini(&zerr);
        return err(text);
    }
    zip_error_fini(&zerr);

    zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
    if (index < 0) return err(zip_strerror(archive.get()));
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) return err(zip_strerror(archive.get()));

    static const bool parser_ready = [] {
        xmlInitParser();  // once, before any thread uses the reader
        return true;
    }();
    (void)parser_ready;
    // Encoding complaints would go to standard error; the reader's own error
    // handler below reports what matters.
    xmlSetGenericErrorFunc(nullptr, silence_libxml);
    EntryStream stream;
    stream.file = entry.get();
    stream.cap = max_xml_bytes;
    std::unique_ptr<xmlTextReader, ReaderCloser> reader(
        // The text is UTF-8 whatever the declaration says.
        xmlReaderForIO(read_entry, close_entry, &stream, nullptr, "UTF-8",
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!reader) return err("the XML reader could not be started");
    std::string last_error;
    xmlTextReaderSetErrorHandler(reader.get(), keep_reader_error, &last_error);

    std::string out;
    bool inside_text = false;
    int ret;
    while ((ret = xmlTextReaderRead(reader.get())) == 1) {
        switch (xmlTextReaderNodeType(reader.get())) {
            case XML_READER_TYPE_ELEMENT:
                if (xmlTextReaderIsEmptyElement(reader.get()) == 1) {
                    if (is_name(reader.get(), "w:br")) {
                        out += '\n';
                    } else if (is_name(reader.get(), "w:tab")) {
                        out += '\t';
                    }
                } else if (is_name(reader.get(), "w:t")) {
                    inside_text = true;
                }
                break;
            case XML_READER_TYPE_END_ELEMENT:
                if (is_name(reader.get(), "w:t")) {
                    inside_text = false;
                } else if (is_name(reader.get(), "w:p")) {
                    out += '\n';
                }
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                if (inside_text) {
                    // The reader has resolved the predefined entities and the
                    // character references; other entity references arrive as
                    // nodes of their own and add nothing.
                    const xmlChar* v = xmlTextReaderConstValue(reader.get());
                    if (v) out += reinterpret_cast<const char*>(v);
                }
                break;
            default:
                break;
        }
    }
    if (stream.over_cap)
        return err(fmt::format("word/document.xml inflates to more than {} bytes", max_xml_bytes));
    if (!stream.zip_error.empty()) return err(stream.zip_error);
    if (ret != 0) return err(last_error.empty() ? std::string("the document XML is not well-formed") : last_error);
    return out;
}

Result<std::string> extract_pdf_text(std::string_view bytes) {
    static const bool quiet = [] {
        poppler::set_debug_error_function(silence_poppler, nullptr);
        return true;
    }();
    (void)quiet;
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return err("the PDF is too large");
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return err("the PDF could not be opened (damaged or not a PDF)");
    if (doc->is_locked()) return err("the PDF is password-protected");
    std::string out;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        if (!out.empty()) out += '\n';
        out.append(utf8.begin(), utf8.end());
    }
    return decode_utf8_lossy(out);
}

Result<std::string> extract_document_text(const fs::path& path) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) return err(extract_error_text(ExtractError::Read, ec.message()));
    if (!fs::is_regular_file(st)) return err(extract_error_text(ExtractError::Read, "not a regular file"));
    uintmax_t size = fs::file_size(path, ec);
    if (ec) return err(extract_error_text(ExtractError::Read, ec.message()));
    if (size > kMaxDocumentFileBytes) return err(extract_error_text(ExtractError::TooLarge));

    FileRead file = read_limited(path);
    if (!file.error.empty()) return err(extract_error_text(ExtractError::Read, file.error));
    if (file.bytes.size() > kMaxDocumentFileBytes) return err(extract_error_text(ExtractError::TooLarge));

    std::string ext = document_extension(document_display_name(path));
    std::string raw;
    if (ext == "txt" || ext == "md" || ext == "markdown") {
        raw = decode_utf8_lossy(file.bytes);
    } else if (ext == "pdf") {
        Result<std::string> text = extract_pdf_text(file.bytes);
        if (!text) return err(extract_error_text(ExtractError::Read, text.error()));
        raw = std::move(*text);
    } else if (ext == "docx") {
        Result<std::string> text = extract_docx_text(file.bytes);
        if (!text) return err(extract_error_text(ExtractError::Read, text.error()));
        raw = std::move(*text);
    } else {
        return err(extract_error_text(ExtractError::Unsupported));
    }
    file.bytes.clear();
    file.bytes.shrink_to_fit();
    std::string text = normalize_document_text(raw);
    if (text.empty()) return err(extract_error_text(ExtractError::NoText));
    return text;
}

}  // namespace app
