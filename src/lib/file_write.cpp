#include "lib/file_write.h"

#include <cerrno>

#if defined(_WIN32)
#include <cstdio>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace app {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) { return {e ? e : EIO, std::generic_category()}; }

FileWriteFailure failure(const fs::path& file, std::error_code code) { return {file.filename().string(), code}; }

#if defined(_WIN32)

// Opens with `mode` ("wb" or "wbx"), writes everything and commits it to the disk.
std::error_code write_whole(const fs::path& path, const wchar_t* mode, std::string_view bytes, bool& opened) {
    opened = false;
    std::FILE* f = _wfopen(path.c_str(), mode);
    if (!f) return errno_code(errno);
    opened = true;
    std::error_code failed;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) failed = errno_code(errno);
    if (!failed && std::fflush(f) != 0) failed = errno_code(errno);
    if (!failed && _commit(_fileno(f)) != 0) failed = errno_code(errno);
    if (std::fclose(f) != 0 && !failed) failed = errno_code(errno);
    return failed;
}

std::error_code write_temp(const fs::path& temp, const fs::path&, std::string_view bytes, bool& opened) {
    return write_whole(temp, L"wb", bytes, opened);
}

std::error_code write_new(const fs::path& path, std::string_view bytes, bool& created) {
    return write_whole(path, L"wbx", bytes, created);
}

void sync_folder(const fs::path&) {}

#else

// Writes everything to `fd`, then to the disk, then closes it.
std::error_code write_and_close(int fd, std::string_view bytes) {
    std::error_code failed;
    const char* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && !failed) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = errno_code(n < 0 ? errno : EIO);
            break;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    // Data a file system only reserved so far can still fail to find room here.
    if (!failed && ::fsync(fd) != 0) failed = errno_code(errno);
    if (::close(fd) != 0 && !failed && errno != EINTR) failed = errno_code(errno);
    return failed;
}

std::error_code write_temp(const fs::path& temp, const fs::path& target, std::string_view bytes, bool& opened) {
    opened = false;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno_code(errno);
    opened = true;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Best effort: a file the user made private stays private.
        (void)::fchmod(fd, st.st_mode & 07777);
    }
    return write_and_close(fd, bytes);
}

std::error_code write_new(const fs::path& path, std::string_view bytes, bool& created) {
    created = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno_code(errno);
    created = true;
    return write_and_close(fd, bytes);
}

// So that the rename itself survives a power cut; the replace is done either way.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

#endif

}  // namespace

std::string FileWriteFailure::text() const { return file + ": " + code.message(); }

std::optional<FileWriteFailure> replace_file(const fs::path& target, std::string_view bytes,
                                             std::string_view temp_name) {
    const fs::path folder = target.parent_path();
    fs::path temp = temp_name.empty() ? fs::path(target.string() + ".tmp") : folder / fs::path(temp_name);
    bool opened = false;
    if (std::error_code written = write_temp(temp, target, bytes, opened)) {
        // Only what was opened here is ours to remove, never a folder or link of that name.
        std::error_code ignored;
        if (opened) fs::remove(temp, ignored);
        return failure(temp, written);
    }
    std::error_code renamed;
    fs::rename(temp, target, renamed);
    if (renamed) return failure(target, renamed);
    sync_folder(folder);
    return std::nullopt;
}

std::optional<FileWriteFailure> create_new_file(const fs::path& path, std::string_view bytes) {
    bool created = false;
    if (std::error_code written = write_new(path, bytes, created)) {
        if (created) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        return failure(path, written);
    }
    sync_folder(path.parent_path());
    return std::nullopt;
}

}  // namespace app
