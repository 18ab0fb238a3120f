#pragma once
// The document and archive readers: PDF text through poppler, DOCX text
// through libzip and our own XML pull reader (docx_xml.h), ZIP members
// through libzip. They live in a library of their own that the program
// opens on first use.
//
//   auto r = app::readers();          // opened once; an error names the file
//   if (r) auto text = (*r)->pdf_text(bytes);
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace app {

// One member of an open ZIP archive, as its central directory describes it.
struct ZipEntry {
    std::string name;
    bool stored_or_deflated = false;  // a compression method the reader inflates
    bool encrypted = false;
    bool unix_symlink = false;
    uint64_t size = 0;  // the inflated size the central directory declares
};

class ZipMemberReader {
public:
    virtual ~ZipMemberReader() = default;
    // Up to `size` inflated bytes; 0 at the end.
    virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

class ZipArchive {
public:
    virtual ~ZipArchive() = default;
    virtual Result<uint64_t> member_count() = 0;
    virtual Result<ZipEntry> member(uint64_t index) = 0;
    // Opening reads and checks the member's local header.
    virtual Result<std::unique_ptr<ZipMemberReader>> open(uint64_t index) = 0;
};

class Readers {
public:
    virtual ~Readers() = default;
    // The text of a PDF held in memory, as poppler gives it (not checked for UTF-8).
    virtual Result<std::string> pdf_text(std::string_view bytes) const = 0;
    // The raw text of a DOCX held in memory; fails once "word/document.xml"
    // inflates past `max_xml_bytes`.
    virtual Result<std::string> docx_text(std::string_view bytes, uint64_t max_xml_bytes) const = 0;
    // A ZIP archive read from `fd`, which it owns from then on, also on failure.
    virtual Result<std::unique_ptr<ZipArchive>> open_zip(int fd) const = 0;
};

// The readers, loaded on first call (thread-safe); the error names the library.
Result<const Readers*> readers();

}  // namespace app

extern "C" const app::Readers* quorvinel_readers_entry();
