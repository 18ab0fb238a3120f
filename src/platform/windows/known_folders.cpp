/*
 * Asks the shell for the current user's roaming and local application-data folders and returns a
 * path, or an error text that names the folder. The shell allocates the string it returns, so
 * known_folder copies it into a path before freeing it with CoTaskMemFree.
 */
#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/system_error.h"

namespace app::platform {
namespace {

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, const char* name) {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(hr)) {
        if (path) CoTaskMemFree(path);
        return err(std::string("the known folder ") + name + " cannot be had: " + system_error_text(hr));
    }
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    return out;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData, "RoamingAppData"); }
Result<std::filesystem::path> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData, "LocalAppData"); }

}  // namespace app::platform
