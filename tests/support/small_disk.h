#pragma once
// A small tmpfs of its own, for tests of a full disk. It is mounted on a new
// folder and unmounted when the object goes. Mounting needs root; where it is
// refused, `mounted()` is false and `refusal()` says why (tests skip then).
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/files.h"

namespace app::test_support {

class SmallDisk {
public:
    explicit SmallDisk(size_t bytes) : root_(make_temp_dir("small-disk")) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            refusal_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + ")";
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    const std::filesystem::path& path() const { return root_; }

    // Takes every free block with a file of its own; true when none is left.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        static const char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        ::close(fd);
        return free_blocks() == 0;
    }
    // Gives back what `fill` took.
    void make_room() {
        std::error_code ignored;
        std::filesystem::remove(filler(), ignored);
    }
    unsigned long free_blocks() const {
        struct statvfs st {};
        return ::statvfs(root_.c_str(), &st) == 0 ? st.f_bfree : ~0ul;
    }

private:
    std::filesystem::path filler() const { return root_ / ".filler"; }

    std::filesystem::path root_;
    bool mounted_ = false;
    std::string refusal_;
};

}  // namespace app::test_support
