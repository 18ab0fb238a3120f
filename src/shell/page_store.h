#pragma once
// The pages' key-value store: JSON files in the application-data folder,
// opened lazily, written a short while after the last change.
//
// Only the file name "vessiront.json" is accepted; it resolves in the
// folder given to the constructor, which is created on the first write.
// Writes are atomic (temporary file in the same folder, then renamed over)
// and checked: a write that fails, as on a full disk, leaves the last good
// file in place, is logged once, and is done again with the next change.
//
// Thread: create, use and destroy the facility on one thread that runs a Qt
// event loop (the main thread); the auto-save timers fire there.
//
// An existing file that cannot be read (not a regular file, over the size
// limit, not JSON, nested past the bound of lib/json_input.h) or is not a JSON
// object is moved
// aside to "<name>.bak" (or "<name>.bak.1", ".bak.2", … when that exists;
// an earlier backup is never replaced), a warning is logged, and `load`
// fails with "the page store could not be read: …". The store is then not
// opened; the next `load` finds no file and opens an empty store. If the
// file cannot be moved aside, every `load` fails and the file is left alone.
#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace app::shell {

using ordered_json = nlohmann::ordered_json;

class PageStoreFacility {
public:
    // The only store file name the pages may use.
    static constexpr const char* kFileName = "vessiront.json";
    // Auto-save delay when `load` is given none.
    static constexpr int kDefaultAutoSaveMs = 100;
    // The largest file the store writes or reads; a change that would take the
    // file past it is refused, and a larger file is unreadable.
    static constexpr uint64_t kMaxFileBytes = 16u * 1024u * 1024u;

    // `data_dir`: the application-data folder ($XDG_DATA_HOME/com.vessiront.desktop).
    // Hooks QCoreApplication::aboutToQuit (when an application exists) to flush_all().
    explicit PageStoreFacility(std::string data_dir);
    // Writes pending changes.
    ~PageStoreFacility();
    PageStoreFacility(const PageStoreFacility&) = delete;
    PageStoreFacility& operator=(const PageStoreFacility&) = delete;

    // Opens the store at `path` (or returns the id of the one already open,
    // keeping its auto-save delay). A missing file gives an empty store.
    // `autosave_ms` >= 0: the file is written that long after the last change.
    Result<int64_t> load(const std::string& path, int autosave_ms = kDefaultAutoSaveMs);
    // The id of the open store at `path`, or nullopt when it is not open.
    Result<std::optional<int64_t>> get_store(const std::string& path) const;

    // Operations on an open store, by resource id. Unknown ids fail with
    // "resource id {rid} is invalid".
    Result<std::optional<ordered_json>> get(int64_t rid, const std::string& key) const;
    Status set(int64_t rid, const std::string& key, ordered_json value);
    Result<bool> has(int64_t rid, const std::string& key) const;
    Result<bool> remove(int64_t rid, const std::string& key);  // bridge op "delete"
    Status clear(int64_t rid);
    Status reset(int64_t rid);  // back to the defaults, which are empty
    Result<std::vector<std::string>> keys(int64_t rid) const;
    Result<std::vector<ordered_json>> values(int64_t rid) const;
    Result<std::vector<std::pair<std::string, ordered_json>>> entries(int64_t rid) const;
    Result<size_t> length(int64_t rid) const;
    // Re-reads the file, dropping unsaved changes. An unreadable file is moved
    // aside as at load and the call fails; the store's content is then unchanged.
    Status reload(int64_t rid);
    // Writes now.
    Status save(int64_t rid);

    // Writes every store with a pending change now. Call on quit.
    void flush_all();

    // One bridge operation: `op` is the part after "plugin:store|" ("load",
    // "get", "delete", …), `args` the page's argument object. Answers as
    // docs/shell-bridge.md says; malformed arguments fail with
    // "invalid args `{key}` for command `{op}`: {detail}".
    Result<ordered_json> handle(const std::string& op, const ordered_json& args);

    // Number of file writes done so far (for diagnostics and tests).
    uint64_t writes_done() const { return writes_done_; }

private:
    struct Store;

    Result<Store*> find(int64_t rid) const;
    void changed(Store& store);
    Status write(Store& store);
    // write(), with a failure logged as "{what} failed: …" unless it is the
    // one the last failed write already logged.
    void write_logged(Store& store, const char* what);

    std::string data_dir_;
    std::map<int64_t, std::unique_ptr<Store>> stores_;
    int64_t next_rid_ = 1;
    uint64_t writes_done_ = 0;
    // Receiver for the aboutToQuit connection, so it ends with the facility.
    QObject context_;
};

}  // namespace app::shell
