#pragma once
// Writing a whole file so that a failure leaves nothing half done. Every
// write, the flush to disk and the close are checked: a full disk often shows
// only at the flush or the close, and a file that reached its name empty or
// cut short is worse than no new file at all.
//
//   if (auto failed = replace_file(dir / "index.json", bytes)) report(failed->text());
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace app {

// The first step that failed: the file it was on and the system's reason.
struct FileWriteFailure {
    std::string file;  // the file's name, without its folder
    std::error_code code;
    // "<file>: <reason>", e.g. "vessiront.json: No space left on device".
    std::string text() const;
};

// Replaces `target` with `bytes`. They go to a temporary file in the same
// folder (`temp_name`, or the target's name followed by ".tmp"), created or
// truncated, which is renamed over the target only once everything written
// has reached the disk. Until then the target is untouched; on a failed write
// the temporary file is removed again, while a failed rename leaves it (the
// next replace truncates it). An existing target's permission bits carry
// over. The folder must exist. Blocking; not for two writers of one target.
std::optional<FileWriteFailure> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                             std::string_view temp_name = {});

// Creates `path` with `bytes`, refusing an existing file (the failure's code
// is then std::errc::file_exists). On any other failure the new file is
// removed again, so nothing is left behind.
std::optional<FileWriteFailure> create_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace app
