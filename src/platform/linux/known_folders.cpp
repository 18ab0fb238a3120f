/*
 * Finds the per-user data folder from the environment, then the password database; the roaming and
 * local lookups give the same folder because both call one helper.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace app::platform {
namespace {

Result<std::filesystem::path> xdg_data_home() {
    // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored.
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && v[0] == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        // An unset, empty or relative HOME leads here. pw_dir points into static storage that a
        // later getpwuid call may overwrite.
        struct passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return err("no home folder: HOME is not set and the user has no home");
    return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace

Result<std::filesystem::path> roaming_app_data_dir() { return xdg_data_home(); }
Result<std::filesystem::path> local_app_data_dir() { return xdg_data_home(); }

}  // namespace app::platform
