#pragma once
// The document commands: list_documents, add_documents (a task with the
// native file picker) and remove_document.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/library.h"
#include "lib/dispatcher.h"

namespace app {

struct AddFailure {
    std::string name;
    std::string message;
};

struct AddDocumentsResult {
    std::vector<DocumentInfo> documents;
    std::vector<AddFailure> failures;
};
// {"documents":[…],"failures":[{"name","message"}…]}
Json add_documents_result_json(const AddDocumentsResult& result);

inline constexpr std::string_view kPickerTitle = "Add documents for AI answers";
inline constexpr std::string_view kPickerClosedText = "The file picker closed unexpectedly";

// Hex nanoseconds since 1970, then a process-wide counter in at least 4 hex digits.
std::string format_document_id(uint64_t nanos_since_epoch, uint32_t counter);
std::string make_document_id();

// Adds one extracted document under the library lock (taken here): limits,
// text file, list, index. Replaces a document of the same name. The error is
// the DocsError display text.
Result<DocumentInfo> add_document(DocumentLibrary& library, const std::string& name, const std::string& text);

std::vector<DocumentInfo> list_documents(DocumentLibrary& library);
// The remaining documents, or the Save display text.
Result<std::vector<DocumentInfo>> remove_document(DocumentLibrary& library, std::string_view id);

// Extraction of one file: normalised text or the failure's display text.
using ExtractFn = std::function<Result<std::string>(const std::filesystem::path&)>;
// Extracts each file on the blocking pool in turn and adds it; logs and
// collects failures. Blocks: call from a task.
AddDocumentsResult add_document_files(DocumentLibrary& library, const std::vector<std::string>& files,
                                      const ExtractFn& extract);
// The whole command: picker on the main thread, then add_document_files.
Result<AddDocumentsResult> add_documents(AppHandle& app, DocumentLibrary& library);

Status register_docs_commands(Dispatcher& dispatcher);

}  // namespace app
