/*
 * Loads shared libraries by full path and looks up symbols in them. program_library_entry turns a
 * plain file name into a path beside the running executable and passes it to open_library_entry,
 * which tries each path once and keeps the outcome in a table under a mutex.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace app::platform {

namespace fs = std::filesystem;

Result<fs::path> program_directory() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err(fmt::format("the program's own path is unknown: {}", ec.message()));
    return exe.parent_path();
}

Result<void*> open_library_entry(const fs::path& path, std::string_view symbol) {
    static std::mutex mutex;
    // Handles stay open: what the libraries hand out lives as long as the process.
    static std::map<fs::path, Result<void*>> opened;
    std::lock_guard lock(mutex);
    auto it = opened.find(path);
    if (it == opened.end()) {
        // A relative path would make dlopen search; only a full one is taken.
        Result<void*> handle = err(fmt::format("{} could not be loaded (not a full path)", path.string()));
        if (path.is_absolute()) {
            // Clears any older error text, so that what dlerror returns below belongs to this
            // dlopen.
            dlerror();
            void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (h) {
                handle = h;
            } else {
                const char* text = dlerror();
                handle = err(fmt::format("{} could not be loaded ({})", path.filename().string(),
                                         text ? text : "unknown error"));
            }
        }
        // A failed load is stored as well, so later calls for the same path return the first error
        // without trying again.
        it = opened.emplace(path, std::move(handle)).first;
    }
    if (!it->second) return err(it->second.error());
    dlerror();
    // dlsym needs a terminated string, which a string_view does not promise.
    const std::string name(symbol);
    void* entry = dlsym(*it->second, name.c_str());
    if (!entry) {
        const char* text = dlerror();
        return err(fmt::format("{} has no entry {} ({})", path.filename().string(), name,
                               text ? text : "null symbol"));
    }
    return entry;
}

Result<void*> program_library_entry(std::string_view file_name, std::string_view symbol) {
    // A slash is refused because it could lead out of the program's directory: joining dir with
    // /tmp/x.so gives /tmp/x.so.
    if (file_name.empty() || file_name.find('/') != std::string_view::npos)
        return err(fmt::format("{} could not be loaded (not a plain file name)", file_name));
    auto dir = program_directory();
    if (!dir) return err(fmt::format("{} could not be loaded ({})", file_name, dir.error()));
    return open_library_entry(*dir / file_name, symbol);
}

}  // namespace app::platform
