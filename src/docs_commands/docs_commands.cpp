#include "docs_commands/docs_commands.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "ai/client/stream_event.h"
#include "docs/extract.h"
#include "docs/text.h"
#include "lib/file_write.h"
#include "lib/log.h"
#include "lib/runtime.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::docs_commands";
// A failure's message goes to the page and the log; one odd file must not
// swell the whole result.
constexpr size_t kMaxFailureMessageChars = 2000;
constexpr int kIdAttempts = 16;

// Shared by every id made in this process, so two ids drawn within the same clock tick still
// differ.
std::atomic<uint32_t> g_id_counter{0};

// Cut to at most `max` characters as the page counts them (UTF-16 units),
// never inside a character.
std::string cut_message(std::string text, size_t max) {
    // Lead bytes from F0 up start characters beyond U+FFFF, which take two UTF-16 units, the
    // others one. With max 2, "a" and an emoji come to 3 units, so the cut falls at the emoji's
    // first byte and leaves "a".
    size_t units = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;
        units += b >= 0xF0 ? 2 : 1;
        if (units > max) {
            text.resize(i);
            break;
        }
    }
    return text;
}

}  // namespace

Json add_documents_result_json(const AddDocumentsResult& result) {
    Json out = Json::object();
    out["documents"] = document_infos_json(result.documents);
    Json failures = Json::array();
    for (const AddFailure& f : result.failures) {
        Json o;
        o["name"] = f.name;
        o["message"] = f.message;
        failures.push_back(std::move(o));
    }
    out["failures"] = std::move(failures);
    return out;
}

// The counter is padded to four digits and widens beyond ffff: 255 and 1 give "ff0001", 255 and
// 65536 give "ff10000".
std::string format_document_id(uint64_t nanos_since_epoch, uint32_t counter) {
    return fmt::format("{:x}{:04x}", nanos_since_epoch, counter);
}

std::string make_document_id() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    uint32_t counter = g_id_counter.fetch_add(1, std::memory_order_relaxed);
    return format_document_id(nanos > 0 ? static_cast<uint64_t>(nanos) : 0, counter);
}

Result<DocumentInfo> add_document(DocumentLibrary& library, const std::string& name, const std::string& text) {
    const uint64_t chars = count_chars(text);
    std::lock_guard lock(library.mutex);
    auto& docs = library.documents;

    auto replaced = docs.end();
    for (auto it = docs.begin(); it != docs.end(); ++it) {
        if (it->name == name) {
            replaced = it;
            break;
        }
    }
    // Saturating: a hand-edited index may hold any count, and a wrapped total would let a file in.
    uint64_t total = 0;
    for (auto it = docs.begin(); it != docs.end(); ++it)
        if (it != replaced) total = ai::saturating_add(total, it->chars);
    if (replaced == docs.end() && docs.size() >= kMaxDocuments) return err(docs_error_text(DocsError::TooMany));
    if (ai::saturating_add(total, chars) > kMaxLibraryChars) return err(docs_error_text(DocsError::TooLarge));

    std::error_code ec;
    fs::create_directories(library.folder, ec);
    if (ec) return err(docs_error_text(DocsError::Save, ec.message()));

    // A clash with an existing file (a clock step back, a leftover) takes a new id.
    std::string id;
    std::optional<FileWriteFailure> failed;
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        id = make_document_id();
        failed = create_new_file(library.folder / (id + ".txt"), text);
        if (!failed || failed->code != std::errc::file_exists) break;
    }
    if (failed) return err(docs_error_text(DocsError::Save, failed->code.message()));

    std::string old_id;
    if (replaced != docs.end()) {
        old_id = replaced->id;
        docs.erase(replaced);
    }
    docs.push_back({id, name, chars, text});
    DocumentInfo info{id, name, chars};

    if (Status saved = save_document_index(library); !saved)
        return err(docs_error_text(DocsError::Save, saved.error()));
    if (!old_id.empty() && !document_text_in_use(docs, old_id)) delete_document_text(library.folder, old_id);
    return info;
}

std::vector<DocumentInfo> list_documents(DocumentLibrary& library) {
    std::lock_guard lock(library.mutex);
    return document_infos(library.documents);
}

Result<std::vector<DocumentInfo>> remove_document(DocumentLibrary& library, std::string_view id) {
    std::lock_guard lock(library.mutex);
    auto& docs = library.documents;
    auto it = std::find_if(docs.begin(), docs.end(), [&](const StoredDocument& d) { return d.id == id; });
    if (it == docs.end()) return document_infos(docs);
    std::string removed = it->id;
    docs.erase(it);
    if (Status saved = save_document_index(library); !saved) {
        std::string text = docs_error_text(DocsError::Save, saved.error());
        log::error(kTarget, "remove document failed: {}", text);
        return err(text);
    }
    if (!document_text_in_use(docs, removed)) delete_document_text(library.folder, removed);
    return document_infos(docs);
}

AddDocumentsResult add_document_files(DocumentLibrary& library, const std::vector<std::string>& files,
                                      const ExtractFn& extract) {
    AddDocumentsResult result;
    size_t added = 0;
    for (const std::string& file : files) {
        // Empty paths are skipped silently, neither added nor listed as failures.
        if (file.empty()) continue;
        const fs::path path(file);
        std::string name = document_display_name(path);

        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        std::future<Result<std::string>> future = promise->get_future();
        // `extract` is borrowed, which works because this loop waits for the result before going
        // on; `path` is copied. Exceptions become read failures inside the task, so one bad file
        // ends up in `failures` and the loop continues.
        Runtime::get().spawn_blocking([promise, path, &extract] {
            try {
                promise->set_value(extract(path));
            } catch (const std::exception& e) {
                promise->set_value(err(extract_error_text(ExtractError::Read, std::string("the extraction failed: ") + e.what())));
            } catch (...) {
                promise->set_value(err(extract_error_text(ExtractError::Read, "the extraction failed")));
            }
        });
        Result<std::string> text = err(std::string());
        try {
            text = future.get();
        } catch (const std::exception&) {
            // The pool dropped the work (the program is quitting).
            text = err(extract_error_text(ExtractError::Read, "the extraction task ended without a result"));
        }

        Result<DocumentInfo> outcome = text ? add_document(library, name, *text) : Result<DocumentInfo>(err(text.error()));
        if (outcome) {
            log::info(kTarget, "document added: chars={}", outcome->chars);
            ++added;
        } else {
            std::string message = cut_message(outcome.error(), kMaxFailureMessageChars);
            log::warn(kTarget, "document not added: {}", message);
            result.failures.push_back({std::move(name), std::move(message)});
        }
    }
    // Listed after the loop under a fresh lock, so it also shows changes other commands made
    // meanwhile.
    result.documents = list_documents(library);
    log::info(kTarget, "add documents: added={} failed={} total={}", added, result.failures.size(),
              result.documents.size());
    return result;
}

// Must not run on the main thread: it waits for an answer that the main thread's event loop has to
// deliver, so waiting there would never end.
Result<AddDocumentsResult> add_documents(AppHandle& app, DocumentLibrary& library) {
    OpenFilesDialog dialog;
    dialog.title = std::string(kPickerTitle);
    dialog.filter_name = "Documents";
    dialog.extensions = {"pdf", "docx", "txt", "md"};
    dialog.multiple = true;

    // The promise lives only in the callback: a dialog or a main thread that
    // drops it unanswered closes the channel.
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    std::future<std::vector<std::string>> future = promise->get_future();
    auto done = [promise](std::vector<std::string> paths) {
        try {
            promise->set_value(std::move(paths));
        } catch (const std::future_error&) {
            // Answered twice: the first answer stands.
        }
    };
    app.post_main([&app, dialog, done = std::move(done)]() mutable { app.open_files_dialog(dialog, std::move(done)); });
    // Without this reset the local pointer would keep the promise alive, and a dropped dialog
    // would leave the get below waiting for ever instead of raising a broken promise.
    promise.reset();

    std::vector<std::string> files;
    try {
        // A cancelled dialog answers with no paths, which is not an error: add_document_files then
        // returns the current list with no failures.
        files = future.get();
    } catch (const std::future_error&) {
        return err(std::string(kPickerClosedText));
    }
    return add_document_files(library, files, extract_document_text);
}

// Registration stops at the first command the dispatcher refuses and returns that status. Listing
// and removal run on Main; adding runs as a Task because it blocks on the picker and on
// extraction.
Status register_docs_commands(Dispatcher& dispatcher) {
    if (Status s = dispatcher.add("list_documents", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                                         auto docs = c.state<DocumentLibrary>("docs");
                                                         if (!docs) return err(docs.error());
                                                         return document_infos_json(list_documents(**docs));
                                                     }});
        !s)
        return s;
    if (Status s = dispatcher.add("remove_document", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                                          auto id = c.args().get<std::string>("id");
                                                          if (!id) return err(id.error());
                                                          auto docs = c.state<DocumentLibrary>("docs");
                                                          if (!docs) return err(docs.error());
                                                          auto left = remove_document(**docs, *id);
                                                          if (!left) return err(left.error());
                                                          return document_infos_json(*left);
                                                      }});
        !s)
        return s;
    return dispatcher.add("add_documents", {Runs::Task, [](CommandContext& c) -> Result<Json> {
                                                auto docs = c.state<DocumentLibrary>("docs");
                                                if (!docs) return err(docs.error());
                                                auto result = add_documents(c.app(), **docs);
                                                if (!result) return err(result.error());
                                                return add_documents_result_json(*result);
                                            }});
}

}  // namespace app
