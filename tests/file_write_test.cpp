// Whole-file writes that leave nothing half done: a replace keeps the old
// file on any failure, a new file is removed again when writing it fails.
#include "lib/file_write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;
using app::create_new_file;
using app::replace_file;
using app::test_support::read_file;
using app::test_support::write_file;

namespace {

class FileWriteTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(root_); }
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path root_ = app::test_support::make_temp_dir("quorvinel-write");
};

TEST_F(FileWriteTest, ReplaceSwapsInTheWholeFileAndKeepsItsPermissions) {
    const fs::path target = root_ / "store.json";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

    EXPECT_FALSE(replace_file(target, "new and longer"));
    EXPECT_EQ(read_file(target), "new and longer");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a private file must stay private";
    EXPECT_EQ(entries(root_), std::vector<std::string>{"store.json"});

    // A temporary name of the caller's, and a target that does not exist yet.
    EXPECT_FALSE(replace_file(root_ / "index.json", "[]", "index.json.tmp"));
    EXPECT_EQ(read_file(root_ / "index.json"), "[]");
    EXPECT_EQ(entries(root_), (std::vector<std::string>{"index.json", "store.json"}));
}

TEST_F(FileWriteTest, OnAFullDiskNothingIsReplacedAndNothingLeftBehind) {
    app::test_support::SmallDisk disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    const fs::path target = disk.path() / "store.json";
    write_file(target, "the last good content");
    ASSERT_TRUE(disk.fill()) << disk.free_blocks() << " blocks still free";

    struct Case {
        const char* name;
        std::function<std::optional<app::FileWriteFailure>()> write;
        const char* failing_file;
    };
    const Case cases[] = {
        {"replace", [&] { return replace_file(target, "new content"); }, "store.json.tmp"},
        {"replace through a named temporary file", [&] { return replace_file(target, "new", "named.tmp"); },
         "named.tmp"},
        {"new file", [&] { return create_new_file(disk.path() / "doc.txt", "text"); }, "doc.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = c.write();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->code, std::errc::no_space_on_device);
        EXPECT_EQ(failed->text(), std::string(c.failing_file) + ": No space left on device");
        EXPECT_EQ(read_file(target), "the last good content");
        EXPECT_EQ(entries(disk.path()), (std::vector<std::string>{".filler", "store.json"}));
    }

    disk.make_room();
    EXPECT_FALSE(replace_file(target, "written once there is room"));
    EXPECT_EQ(read_file(target), "written once there is room");
}

TEST_F(FileWriteTest, FailuresNameTheirFileAndTouchNothingElse) {
    // The target is a folder with something in it: no rename can replace it,
    // and the written temporary file stays for the next attempt to truncate.
    write_file(root_ / "index.json" / "blocker", "x");
    auto failed = replace_file(root_ / "index.json", "[]", "index.json.tmp");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->file, "index.json");
    EXPECT_EQ(read_file(root_ / "index.json.tmp"), "[]");
    EXPECT_TRUE(fs::is_directory(root_ / "index.json"));

    // A folder under the temporary name is not ours to remove.
    fs::create_directories(root_ / "store.json.tmp");
    write_file(root_ / "store.json", "kept");
    failed = replace_file(root_ / "store.json", "new");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->file, "store.json.tmp");
    EXPECT_TRUE(fs::is_directory(root_ / "store.json.tmp"));
    EXPECT_EQ(read_file(root_ / "store.json"), "kept");

    // A new file never replaces one that is there.
    write_file(root_ / "doc.txt", "first");
    failed = create_new_file(root_ / "doc.txt", "second");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, std::errc::file_exists);
    EXPECT_EQ(read_file(root_ / "doc.txt"), "first");

    // No folder is created.
    failed = replace_file(root_ / "missing" / "store.json", "x");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
