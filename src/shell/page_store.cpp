#include "shell/page_store.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "lib/file_write.h"
#include "lib/json_input.h"
#include "lib/log.h"

namespace app::shell {
namespace {

constexpr const char* kLogTarget = "app_lib::shell::store";

void log_warn(const std::string& message) { app::log::warn(kLogTarget, "{}", message); }

// The file's text as it is written.
std::string serialized(const ordered_json& data) {
    return data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string quoted(const std::string& text) {
    // Page-supplied text in an error: escaped, and cut so it stays readable.
    std::string cut = text.size() > 80 ? text.substr(0, 80) + "..." : text;
    return ordered_json(cut).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status check_name(const std::string& path) {
    if (path == PageStoreFacility::kFileName) return Status::success();
    return err(std::string("the page store accepts only the file name \"") + PageStoreFacility::kFileName +
               "\", not " + quoted(path));
}

QString qpath(const std::string& s) { return QString::fromStdString(s); }

// What reading the file gave: content, no file at all, or a fault.
struct ReadOutcome {
    std::optional<ordered_json> content;  // set when the file was read
    std::string fault;                     // set when it exists but is unusable
};

// The whole content of a regular file, read without ever blocking on a FIFO
// or a device that happens to carry the name.
ReadOutcome read_regular_file(const QString& file_path, const std::string& name, QByteArray& bytes) {
#if defined(Q_OS_UNIX)
    const QByteArray native = QFile::encodeName(file_path);
    struct stat st {};
    if (::stat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return {std::nullopt, name + " is not a regular file"};
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {std::nullopt, name + " cannot be opened: " + std::strerror(errno)};
    // Checked again on what was opened, in case the name changed hands meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {std::nullopt, name + " is not a regular file"};
    }
    if (static_cast<uint64_t>(st.st_size) > PageStoreFacility::kMaxFileBytes) {
        ::close(fd);
        return {std::nullopt, name + " is larger than the page store's limit of " +
                                  std::to_string(PageStoreFacility::kMaxFileBytes) + " bytes"};
    }
    bytes.clear();
    char buf[65536];
    while (true) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return {std::nullopt, name + " cannot be read: " + why};
        }
        if (got == 0) break;
        bytes.append(buf, static_cast<qsizetype>(got));
        if (static_cast<uint64_t>(bytes.size()) > PageStoreFacility::kMaxFileBytes) {
            ::close(fd);
            return {std::nullopt, name + " is larger than the page store's limit of " +
                                      std::to_string(PageStoreFacility::kMaxFileBytes) + " bytes"};
        }
    }
    ::close(fd);
    return {ordered_json(), {}};
#else
    QFileInfo info(file_path);
    if (!info.isFile()) return {std::nullopt, name + " is not a regular file"};
    if (static_cast<uint64_t>(info.size()) > PageStoreFacility::kMaxFileBytes) {
        return {std::nullopt, name + " is larger than the page store's limit of " +
                                  std::to_string(PageStoreFacility::kMaxFileBytes) + " bytes"};
    }
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {std::nullopt, name + " cannot be opened: " + file.errorString().toStdString()};
    }
    bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return {std::nullopt, name + " cannot be read: " + file.errorString().toStdString()};
    }
    return {ordered_json(), {}};
#endif
}

ReadOutcome read_store_file(const QString& file_path, const std::string& name) {
    QFileInfo info(file_path);
    if (!info.exists() && !info.isSymLink()) return {ordered_json::object(), {}};
    QByteArray bytes;
    if (ReadOutcome read = read_regular_file(file_path, name, bytes); !read.content) return read;
    auto parsed = parse_bounded<ordered_json>(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    if (!parsed.value) {
        if (parsed.too_deep) return {std::nullopt, name + " is " + parsed.error};
        return {std::nullopt, name + " is not valid JSON (" + parsed.error + ")"};
    }
    if (!parsed.value->is_object()) return {std::nullopt, name + " does not hold a JSON object"};
    return {std::move(parsed.value), {}};
}

// Moves an unusable file to the first free "<name>.bak", "<name>.bak.1", …
// QFile::rename never replaces an existing file.
Result<std::string> keep_aside(const QString& file_path) {
    for (int n = 0; n < 1000; ++n) {
        QString candidate = file_path + (n == 0 ? QStringLiteral(".bak") : QStringLiteral(".bak.%1").arg(n));
        QFileInfo info(candidate);
        if (info.exists() || info.isSymLink()) continue;
        QFile file(file_path);
        if (file.rename(candidate)) return QFileInfo(candidate).fileName().toStdString();
        QFileInfo again(candidate);
        if (again.exists() || again.isSymLink()) continue;  // taken meanwhile
        return err(file.errorString().toStdString());
    }
    return err("no free backup name");
}

// Reads the file; an unusable one is moved aside, logged, and reported.
Result<ordered_json> read_or_keep_aside(const QString& file_path, const std::string& name) {
    ReadOutcome outcome = read_store_file(file_path, name);
    if (outcome.content) return std::move(*outcome.content);
    Result<std::string> backup = keep_aside(file_path);
    if (!backup) {
        log_warn("page store unreadable and could not be kept aside, leaving it untouched: " + outcome.fault +
                 "; " + backup.error());
        return err("the page store could not be read: " + outcome.fault + "; it could not be kept aside (" +
                   backup.error() + "), so it is left untouched");
    }
    log_warn("page store unreadable, kept aside as " + *backup + ": " + outcome.fault);
    return err("the page store could not be read: " + outcome.fault + "; it was kept as " + *backup);
}

}  // namespace

struct PageStoreFacility::Store {
    std::string name;
    QString file_path;
    ordered_json data = ordered_json::object();
    bool dirty = false;
    // The last failed write's error, logged once; cleared by a write that succeeds.
    std::string failing;
    QTimer timer;
};

PageStoreFacility::PageStoreFacility(std::string data_dir) : data_dir_(std::move(data_dir)) {
    if (auto* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, &context_, [this] { flush_all(); });
    }
}

PageStoreFacility::~PageStoreFacility() { flush_all(); }

Result<int64_t> PageStoreFacility::load(const std::string& path, int autosave_ms) {
    if (Status ok = check_name(path); !ok) return err(ok.error());
    if (autosave_ms < 0) return err("the auto-save delay must not be negative");
    if (auto open = get_store(path); open && open->has_value()) return **open;

    auto store = std::make_unique<Store>();
    store->name = path;
    store->file_path = QDir(qpath(data_dir_)).filePath(qpath(path));
    Result<ordered_json> content = read_or_keep_aside(store->file_path, store->name);
    if (!content) return err(content.error());
    store->data = std::move(*content);

    store->timer.setSingleShot(true);
    store->timer.setInterval(autosave_ms);
    Store* raw = store.get();
    QObject::connect(&store->timer, &QTimer::timeout, &store->timer, [this, raw] { write_logged(*raw, "auto-save"); });

    const int64_t rid = next_rid_++;
    stores_.emplace(rid, std::move(store));
    return rid;
}

Result<std::optional<int64_t>> PageStoreFacility::get_store(const std::string& path) const {
    if (Status ok = check_name(path); !ok) return err(ok.error());
    for (const auto& [rid, store] : stores_) {
        if (store->name == path) return std::optional<int64_t>(rid);
    }
    return std::optional<int64_t>();
}

Result<PageStoreFacility::Store*> PageStoreFacility::find(int64_t rid) const {
    auto it = stores_.find(rid);
    if (it == stores_.end()) return err("resource id " + std::to_string(rid) + " is invalid");
    return it->second.get();
}

void PageStoreFacility::changed(Store& store) {
    store.dirty = true;
    store.timer.start();  // restarts: the write follows the last change
}

Status PageStoreFacility::write(Store& store) {
    store.timer.stop();
    if (!QDir().mkpath(qpath(data_dir_))) {
        return err("the page store could not be written: cannot create the folder " + data_dir_);
    }
    const std::string text = serialized(store.data);
    if (text.size() > kMaxFileBytes) {
        return err("the page store could not be written: " + std::to_string(text.size()) +
                   " bytes is more than its limit of " + std::to_string(kMaxFileBytes));
    }
    // A write that fails replaces nothing: the last good file stays, and the
    // store stays dirty, so the next change or the quit writes it again.
    if (auto failed = replace_file(std::filesystem::path(data_dir_) / store.name, text)) {
        return err("the page store could not be written: " + failed->text());
    }
    store.dirty = false;
    store.failing.clear();
    ++writes_done_;
    return Status::success();
}

void PageStoreFacility::write_logged(Store& store, const char* what) {
    Status written = Status::success();
    try {
        written = write(store);
    } catch (const std::exception& e) {
        written = err(std::string("the page store could not be written: ") + e.what());
    }
    if (written || written.error() == store.failing) return;
    // A full disk fails every write until there is room: one line says so.
    store.failing = written.error();
    log_warn(std::string(what) + " failed: " + written.error());
}

Result<std::optional<ordered_json>> PageStoreFacility::get(int64_t rid, const std::string& key) const {
    auto store = find(rid);
    if (!store) return err(store.error());
    const ordered_json& data = (*store)->data;
    auto it = data.find(key);
    if (it == data.end()) return std::optional<ordered_json>();
    return std::optional<ordered_json>(*it);
}

Status PageStoreFacility::set(int64_t rid, const std::string& key, ordered_json value) {
    auto store = find(rid);
    if (!store) return err(store.error());
    // The file must stay readable: within the nesting bound (the value sits
    // one level down) and within the size limit, as it will be written.
    if (nesting_depth(value, kMaxJsonDepth - 1) > kMaxJsonDepth - 1) {
        return err("the value nests deeper than " + std::to_string(kMaxJsonDepth - 1) +
                   " levels, more than the page store keeps");
    }
    ordered_json& data = (*store)->data;
    const bool existed = data.contains(key);
    ordered_json previous = existed ? std::move(data[key]) : ordered_json();
    data[key] = std::move(value);
    const size_t size = serialized(data).size();
    if (size > kMaxFileBytes) {
        if (existed) data[key] = std::move(previous);
        else data.erase(key);
        return err("the page store would take " + std::to_string(size) + " bytes, more than its limit of " +
                   std::to_string(kMaxFileBytes));
    }
    changed(**store);
    return Status::success();
}

Result<bool> PageStoreFacility::has(int64_t rid, const std::string& key) const {
    auto store = find(rid);
    if (!store) return err(store.error());
    return (*store)->data.contains(key);
}

Result<bool> PageStoreFacility::remove(int64_t rid, const std::string& key) {
    auto store = find(rid);
    if (!store) return err(store.error());
    const bool existed = (*store)->data.erase(key) > 0;
    if (existed) changed(**store);
    return existed;
}

Status PageStoreFacility::clear(int64_t rid) {
    auto store = find(rid);
    if (!store) return err(store.error());
    (*store)->data = ordered_json::object();
    changed(**store);
    return Status::success();
}

Status PageStoreFacility::reset(int64_t rid) {
    // The page store has no defaults, so resetting empties it.
    return clear(rid);
}

Result<std::vector<std::string>> PageStoreFacility::keys(int64_t rid) const {
    auto store = find(rid);
    if (!store) return err(store.error());
    std::vector<std::string> out;
    for (const auto& item : (*store)->data.items()) out.push_back(item.key());
    return out;
}

Result<std::vector<ordered_json>> PageStoreFacility::values(int64_t rid) const {
    auto store = find(rid);
    if (!store) return err(store.error());
    std::vector<ordered_json> out;
    for (const auto& item : (*store)->data.items()) out.push_back(item.value());
    return out;
}

Result<std::vector<std::pair<std::string, ordered_json>>> PageStoreFacility::entries(int64_t rid) const {
    auto store = find(rid);
    if (!store) return err(store.error());
    std::vector<std::pair<std::string, ordered_json>> out;
    for (const auto& item : (*store)->data.items()) out.emplace_back(item.key(), item.value());
    return out;
}

Result<size_t> PageStoreFacility::length(int64_t rid) const {
    auto store = find(rid);
    if (!store) return err(store.error());
    return (*store)->data.size();
}

Status PageStoreFacility::reload(int64_t rid) {
    auto store = find(rid);
    if (!store) return err(store.error());
    Result<ordered_json> content = read_or_keep_aside((*store)->file_path, (*store)->name);
    if (!content) return err(content.error());
    (*store)->data = std::move(*content);
    (*store)->dirty = false;
    (*store)->timer.stop();
    return Status::success();
}

Status PageStoreFacility::save(int64_t rid) {
    auto store = find(rid);
    if (!store) return err(store.error());
    return write(**store);
}

void PageStoreFacility::flush_all() {
    for (auto& [rid, store] : stores_) {
        if (store->dirty) write_logged(*store, "flush");
    }
}

// ---- bridge ---------------------------------------------------------------

namespace {

Err bad_arg(const std::string& key, const std::string& op, const std::string& detail) {
    return err("invalid args `" + key + "` for command `" + op + "`: " + detail);
}

const char* type_name(const ordered_json& v) { return v.type_name(); }

Result<const ordered_json*> required(const ordered_json& args, const std::string& key, const std::string& op) {
    auto it = args.find(key);
    if (it == args.end()) return bad_arg(key, op, "command " + op + " missing required key " + key);
    return &*it;
}

Result<std::string> string_arg(const ordered_json& args, const std::string& key, const std::string& op) {
    auto v = required(args, key, op);
    if (!v) return err(v.error());
    if (!(*v)->is_string()) {
        return bad_arg(key, op, std::string("invalid type: ") + type_name(**v) + ", expected a string");
    }
    return (*v)->get<std::string>();
}

Result<int64_t> rid_arg(const ordered_json& args, const std::string& op) {
    auto v = required(args, "rid", op);
    if (!v) return err(v.error());
    const ordered_json& j = **v;
    if (j.is_number_unsigned()) {
        if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return bad_arg("rid", op, "resource id out of range");
        }
        return static_cast<int64_t>(j.get<uint64_t>());
    }
    if (j.is_number_integer()) return j.get<int64_t>();
    return bad_arg("rid", op, std::string("invalid type: ") + type_name(j) + ", expected a resource id");
}

Result<int> autosave_arg(const ordered_json& args, const std::string& op) {
    auto it = args.find("autoSave");
    if (it == args.end() || it->is_null()) return PageStoreFacility::kDefaultAutoSaveMs;
    if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            return static_cast<int>(it->get<uint64_t>());
        }
    } else if (it->is_number_integer()) {
        const int64_t ms = it->get<int64_t>();
        if (ms < 0) return bad_arg("autoSave", op, "the auto-save delay must not be negative");
        if (ms <= std::numeric_limits<int>::max()) return static_cast<int>(ms);
    }
    if (it->is_number()) return bad_arg("autoSave", op, "expected a whole number of milliseconds up to 2147483647");
    return bad_arg("autoSave", op, std::string("invalid type: ") + type_name(*it) + ", expected a delay in milliseconds");
}

template <class T>
Result<ordered_json> as_json(Result<T> r) {
    if (!r) return err(r.error());
    return ordered_json(std::move(*r));
}

Result<ordered_json> as_json(Status s) {
    if (!s) return err(s.error());
    return ordered_json(nullptr);
}

}  // namespace

Result<ordered_json> PageStoreFacility::handle(const std::string& op, const ordered_json& args_in) {
    static const ordered_json kEmpty = ordered_json::object();
    if (!args_in.is_null() && !args_in.is_object()) {
        return err("invalid args for command `" + op + "`: expected an object, got " + type_name(args_in));
    }
    const ordered_json& args = args_in.is_object() ? args_in : kEmpty;

    if (op == "load") {
        auto path = string_arg(args, "path", op);
        if (!path) return err(path.error());
        auto delay = autosave_arg(args, op);
        if (!delay) return err(delay.error());
        return as_json(load(*path, *delay));
    }
    if (op == "get_store") {
        auto path = string_arg(args, "path", op);
        if (!path) return err(path.error());
        auto rid = get_store(*path);
        if (!rid) return err(rid.error());
        return rid->has_value() ? ordered_json(**rid) : ordered_json(nullptr);
    }

    static const char* const kRidOps[] = {"get",     "set",  "has",    "delete", "clear",  "reset",
                                          "keys",    "values", "entries", "length", "reload", "save"};
    bool known = false;
    for (const char* name : kRidOps) known = known || op == name;
    if (!known) return err("Command " + op + " not found");

    auto rid = rid_arg(args, op);
    if (!rid) return err(rid.error());

    if (op == "get" || op == "set" || op == "has" || op == "delete") {
        auto key = string_arg(args, "key", op);
        if (!key) return err(key.error());
        if (op == "get") {
            auto value = get(*rid, *key);
            if (!value) return err(value.error());
            const bool exists = value->has_value();
            return ordered_json::array({exists ? std::move(**value) : ordered_json(nullptr), exists});
        }
        if (op == "set") {
            auto value = required(args, "value", op);
            if (!value) return err(value.error());
            return as_json(set(*rid, *key, **value));
        }
        if (op == "has") return as_json(has(*rid, *key));
        return as_json(remove(*rid, *key));
    }
    if (op == "clear") return as_json(clear(*rid));
    if (op == "reset") return as_json(reset(*rid));
    if (op == "reload") return as_json(reload(*rid));
    if (op == "save") return as_json(save(*rid));
    if (op == "keys") return as_json(keys(*rid));
    if (op == "length") return as_json(length(*rid));
    if (op == "values") {
        auto list = values(*rid);
        if (!list) return err(list.error());
        ordered_json out = ordered_json::array();
        for (auto& v : *list) out.push_back(std::move(v));
        return out;
    }
    auto list = entries(*rid);  // "entries"
    if (!list) return err(list.error());
    ordered_json out = ordered_json::array();
    for (auto& [k, v] : *list) out.push_back(ordered_json::array({k, std::move(v)}));
    return out;
}

}  // namespace app::shell
