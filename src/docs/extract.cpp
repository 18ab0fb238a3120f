/*
 * Turns a file on disk into normalised plain text, or into a message fit for display. Data runs
 * one way: check type and size, read the bytes under a cap, choose a decoder by extension, then
 * normalise. The size is tested before and after reading, because the file can change in between.
 * PDF and DOCX go through the object that readers() returns, and its errors are wrapped as read
 * errors.
 */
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

#include "docs/text.h"
#include "lib/text.h"
#include "modules/readers.h"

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
    // One byte over the limit is enough for the caller to tell a file of exactly the limit from a
    // larger one.
    const size_t cap = static_cast<size_t>(kMaxDocumentFileBytes) + 1;
#ifndef _WIN32
    // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat decides.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        r.error = errno_text(errno);
        return r;
    }
    struct stat st {};
    // Asked of the open descriptor rather than the path, so the answer holds for the very file
    // being read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.error = "not a regular file";
        ::close(fd);
        return r;
    }
    // O_NONBLOCK was needed only for the open, so it is cleared before reading.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The extra byte lets the last read() report the end without growing the buffer: a 100-byte
    // file gets 101 bytes, 100 are filled, and the next read returns 0. st_size is only a first
    // guess.
    r.bytes.resize(std::min<size_t>(cap, static_cast<size_t>(st.st_size) + 1));
    size_t got = 0;
    for (;;) {
        // A full buffer means the file is longer than fstat said. It must grow before the next
        // read(), since a read with no room returns 0 and would look like the end of the file.
        if (got == r.bytes.size()) {
            if (got >= cap) break;
            r.bytes.resize(std::min(cap, got * 2 + 4096));
        }
        ssize_t n = ::read(fd, r.bytes.data() + got, r.bytes.size() - got);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so it is simply repeated.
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

}  // namespace

std::string extract_error_text(ExtractError error, std::string_view detail) {
    switch (error) {
        case ExtractError::Unsupported: return "Only PDF, DOCX, TXT and MD files are supported";
        case ExtractError::TooLarge:
            // 26214400 / (1024 * 1024) gives 25.
            return fmt::format("File is larger than {} MB", kMaxDocumentFileBytes / (1024 * 1024));
        case ExtractError::NoText: return "No text found \u2014 scanned PDFs (images of text) aren't supported yet";
        case ExtractError::Read: return fmt::format("Could not read the file: {}", detail);
    }
    return {};
}

std::string document_display_name(const fs::path& path) {
    fs::path name = path.filename();
    std::string raw = name.string();
    // A path that ends in a separator has an empty filename and takes this fallback.
    if (raw.empty() || raw == "." || raw == "..") return "document";
    return decode_utf8_lossy(raw);
}

std::string document_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    // "Report.PDF" gives "pdf", "a.tar.gz" gives "gz" and ".txt" gives "txt", while "name." gives
    // nothing.
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext;
}

// Separators are written before a kept line, not after it, so blank lines at the start and end
// leave no trace. "\n a \n\n\nb\r\nc" becomes "a\n\nb\nc".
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
        // Tested after the line is handled, so a last line without a newline is still kept.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

Result<std::string> extract_docx_text(std::string_view bytes, uint64_t max_xml_bytes) {
    auto r = readers();
    if (!r) return err(r.error());
    return (*r)->docx_text(bytes, max_xml_bytes);
}

Result<std::string> extract_pdf_text(std::string_view bytes) {
    auto r = readers();
    if (!r) return err(r.error());
    auto text = (*r)->pdf_text(bytes);
    if (!text) return text;
    // Invalid UTF-8 from the reader is replaced here; the DOCX path returns the reader's text as
    // it is.
    return decode_utf8_lossy(*text);
}

Result<std::string> extract_document_text(const fs::path& path) {
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted.
    fs::file_status st = fs::status(path, ec);
    if (ec) return err(extract_error_text(ExtractError::Read, ec.message()));
    if (!fs::is_regular_file(st)) return err(extract_error_text(ExtractError::Read, "not a regular file"));
    uintmax_t size = fs::file_size(path, ec);
    if (ec) return err(extract_error_text(ExtractError::Read, ec.message()));
    if (size > kMaxDocumentFileBytes) return err(extract_error_text(ExtractError::TooLarge));

    FileRead file = read_limited(path);
    if (!file.error.empty()) return err(extract_error_text(ExtractError::Read, file.error));
    if (file.bytes.size() > kMaxDocumentFileBytes) return err(extract_error_text(ExtractError::TooLarge));

    // The extension is examined only after the read, so a file that is both unsupported and too
    // large is reported as too large.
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
    // The raw bytes may take 25 MiB and are no longer needed. clear() alone would keep the
    // capacity, so its release is requested before the text is copied again.
    file.bytes.clear();
    file.bytes.shrink_to_fit();
    std::string text = normalize_document_text(raw);
    // A file holding nothing but white space also ends here, whatever its type.
    if (text.empty()) return err(extract_error_text(ExtractError::NoText));
    return text;
}

}  // namespace app
