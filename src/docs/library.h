#pragma once
// The document library: the documents folder ("index.json" plus one
// "<id>.txt" per document), its in-memory list, and the index format.
//
//   std::lock_guard lock(library.mutex);
//   for (const StoredDocument& d : library.documents) use(d.name, d.text, d.chars);
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace app {

inline constexpr std::string_view kDocumentsFolderName = "documents";
inline constexpr std::string_view kIndexFileName = "index.json";
inline constexpr std::string_view kIndexTempFileName = "index.json.tmp";
inline constexpr size_t kMaxDocuments = 50;
inline constexpr uint64_t kMaxLibraryChars = 2000000;
inline constexpr size_t kMaxDocumentIdLength = 32;

struct StoredDocument {
    std::string id;    // lowercase hexadecimal; also the text file's name
    std::string name;  // the file name shown to the user
    uint64_t chars = 0;  // Unicode characters of `text`, as the index records it
    std::string text;
};

// The public record of one document: {"id","name","chars"}, in that order.
struct DocumentInfo {
    std::string id;
    std::string name;
    uint64_t chars = 0;
    bool operator==(const DocumentInfo&) const = default;
};

// The shared state (argument key `docs`). One mutex guards the list and every
// write in the folder; answering reads `documents` under it too.
struct DocumentLibrary {
    DocumentLibrary(std::filesystem::path folder_path, std::vector<StoredDocument> docs,
                    bool keep_index_aside = false)
        : folder(std::move(folder_path)), documents(std::move(docs)), index_needs_keeping_aside(keep_index_aside) {}

    std::mutex mutex;
    const std::filesystem::path folder;
    std::vector<StoredDocument> documents;  // guarded by mutex, in index order
    // An "index.json" was there but could not be read or parsed: it is moved to
    // a backup before the first rewrite instead of being overwritten.
    bool index_needs_keeping_aside = false;  // guarded by mutex
};

// The library's errors and their display texts.
enum class DocsError { TooMany, TooLarge, Save };
// "You can add up to 50 documents", "Documents can hold about 500 pages in
// total — remove some first", "Could not save the document: {detail}".
std::string docs_error_text(DocsError error, std::string_view detail = {});

// 1 to 32 characters, each 0-9, a-f or A-F.
bool is_valid_document_id(std::string_view id);

std::vector<DocumentInfo> document_infos(const std::vector<StoredDocument>& documents);
// Compact JSON array of DocumentInfo (the command results).
nlohmann::ordered_json document_infos_json(const std::vector<DocumentInfo>& infos);

// The index file's exact bytes: pretty-printed, two-blank indent, keys in
// order, "[]" when empty, no final newline.
std::string serialize_document_index(const std::vector<DocumentInfo>& infos);
// Strict parse of an index: an array of {"id","name","chars"} objects (other
// keys ignored) or [id, name, chars] arrays. A missing or duplicate key, a
// wrong type, a negative or fractional chars or trailing data fails; the
// error text ends with the line and column where parsing stopped.
Result<std::vector<DocumentInfo>> parse_document_index(std::string_view text);

struct LoadedLibrary {
    std::filesystem::path folder;
    std::vector<StoredDocument> documents;
    bool index_needs_keeping_aside = false;
};
// Reads "<app_data>/documents/index.json" and the listed text files. Never
// fails: problems are logged (target app_lib::docs::library) and the affected
// documents left out; of entries with the same id the first is kept. Creates
// nothing.
LoadedLibrary load_document_library(const std::filesystem::path& app_data);

// Rewrites the index from `library.documents` through "index.json.tmp" and a
// rename. The caller holds library.mutex. Creates no folder.
Status save_document_index(DocumentLibrary& library);

// Deletes "<folder>/<id>.txt"; any failure is only logged.
void delete_document_text(const std::filesystem::path& folder, std::string_view id);

// Whether one of `documents` names the text file of `id`. File names are
// compared without regard to ASCII case, as Windows' file systems do, so a
// text is never deleted from under another entry.
bool document_text_in_use(const std::vector<StoredDocument>& documents, std::string_view id);

}  // namespace app
