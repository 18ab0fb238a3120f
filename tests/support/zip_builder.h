#pragma once
// Builds ZIP archives for tests with libzip.
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.h"

namespace app::test_support {

struct ZipMember {
    std::string name;
    std::string data;
    int32_t method = ZIP_CM_DEFLATE;  // ZIP_CM_STORE, ZIP_CM_DEFLATE, ZIP_CM_BZIP2, ...
    bool encrypted = false;           // AES-256 with a password
    bool symlink = false;             // Unix mode bits of a link
    uint32_t unix_mode = 0;           // e.g. 0755 for a program; 0 leaves libzip's default
};

// Writes the archive; false when libzip refuses.
inline bool write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
    std::filesystem::remove(path);
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) return false;
    for (const auto& m : members) {
        zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
        if (!src) return zip_discard(za), false;
        zip_int64_t i = zip_file_add(za, m.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW);
        if (i < 0) {
            zip_source_free(src);
            return zip_discard(za), false;
        }
        if (zip_set_file_compression(za, zip_uint64_t(i), m.method, 0) != 0) return zip_discard(za), false;
        if (m.encrypted && zip_file_set_encryption(za, zip_uint64_t(i), ZIP_EM_AES_256, "secret") != 0)
            return zip_discard(za), false;
        uint32_t mode = m.symlink ? (S_IFLNK | 0777) : (m.unix_mode ? (S_IFREG | m.unix_mode) : 0);
        if (mode && zip_file_set_external_attributes(za, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
            return zip_discard(za), false;
    }
    return zip_close(za) == 0;
}

}  // namespace app::test_support
