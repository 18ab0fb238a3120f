#pragma once
// Turning a picked file into the plain text the library keeps: TXT and MD as
// UTF-8, PDF and DOCX through the readers library (modules/readers.h).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace app {

inline constexpr uint64_t kMaxDocumentFileBytes = 26214400;  // 25 MiB
// The most a DOCX's "word/document.xml" may inflate to.
inline constexpr uint64_t kMaxDocxXmlBytes = 256ull * 1024 * 1024;

enum class ExtractError { Unsupported, TooLarge, NoText, Read };
// The display texts; `detail` fills Read's "Could not read the file: {}".
std::string extract_error_text(ExtractError error, std::string_view detail = {});

// The last path component (invalid UTF-8 replaced), or "document".
std::string document_display_name(const std::filesystem::path& path);
// The text after the last "." of a name, ASCII-lower-cased; empty when none.
std::string document_extension(std::string_view name);

// Leading U+FEFF removed, lines trimmed, blank runs reduced to one empty line.
std::string normalize_document_text(std::string_view text);

// The raw text of a DOCX held in memory; the error is the reader's text.
// Reading stops with an error once "word/document.xml" inflates past
// `max_xml_bytes`.
Result<std::string> extract_docx_text(std::string_view bytes, uint64_t max_xml_bytes = kMaxDocxXmlBytes);
// The text of a PDF held in memory; the error is the reader's text.
Result<std::string> extract_pdf_text(std::string_view bytes);

// The normalised text of a file, or the display text of its ExtractError.
// Blocking: run it on the blocking pool.
Result<std::string> extract_document_text(const std::filesystem::path& path);

}  // namespace app
