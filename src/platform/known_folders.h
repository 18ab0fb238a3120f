#pragma once
// Per-user folders. Windows: the known folders RoamingAppData and
// LocalAppData. Linux: both are $XDG_DATA_HOME (default ~/.local/share).
#include <filesystem>

#include "lib/result.h"

namespace app::platform {

Result<std::filesystem::path> roaming_app_data_dir();
Result<std::filesystem::path> local_app_data_dir();

}  // namespace app::platform
