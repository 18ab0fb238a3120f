/*
 * Loads functions out of shared libraries by path and checks both the address returned and the
 * wording of failures. The tests share one real library, whose path the build passes in as
 * ENTRY_LIBRARY, and read each result as true on success or as error() text otherwise. The first
 * two go through open_library_entry with paths of their own; the last goes through
 * program_library_entry, which takes a bare file name and looks beside the running program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dynamic_library.h"

namespace fs = std::filesystem;
using namespace app::platform;

namespace {

const fs::path kLibrary = ENTRY_LIBRARY;

TEST(DynamicLibrary, OpensOnceAndFindsTheEntry) {
    auto first = open_library_entry(kLibrary, "quorvinel_test_entry");
    ASSERT_TRUE(first) << first.error();
    // The entry has to be cast to its real signature before it can be called.
    EXPECT_EQ(reinterpret_cast<int (*)()>(*first)(), 42);
    auto again = open_library_entry(kLibrary, "quorvinel_test_entry");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
}

TEST(DynamicLibrary, FailuresNameTheFileAndTheCause) {
    struct Case {
        const char* name;
        fs::path path;
        const char* symbol;
        std::vector<std::string> wanted;  // parts of the error text
    };
    // Same folder as the real library, so only the file itself is missing.
    const fs::path missing = kLibrary.parent_path() / "libquorvinel_absent.so";
    const Case cases[] = {
        {"missing file", missing, "quorvinel_test_entry",
         {"libquorvinel_absent.so could not be loaded", "No such file"}},
        {"library without the entry", kLibrary, "quorvinel_other_entry",
         {kLibrary.filename().string() + " has no entry quorvinel_other_entry", "undefined symbol"}},
        // A bare name would make the system loader search its paths.
        {"relative path", kLibrary.filename(), "quorvinel_test_entry", {"not a full path"}},
        {"not a library", fs::path(QUORVINEL_TEST_DATA) / "vad" / "speech.wav", "quorvinel_test_entry",
         {"speech.wav could not be loaded"}},
    };
    for (const Case& c : cases) {
        auto r = open_library_entry(c.path, c.symbol);
        ASSERT_FALSE(r) << c.name;
        for (const std::string& part : c.wanted) EXPECT_NE(r.error().find(part), std::string::npos) << c.name << ": " << r.error();
        // A failure is remembered, not retried.
        auto again = open_library_entry(c.path, c.symbol);
        ASSERT_FALSE(again) << c.name;
        EXPECT_EQ(again.error(), r.error()) << c.name;
    }
}

TEST(DynamicLibrary, ProgramLibrariesComeFromTheProgramsFolder) {
    auto dir = program_directory();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(fs::exists(*dir / "dynamic_library_test"));
    // The test program's folder holds no such library, whatever the working folder has.
    const fs::path cwd = fs::current_path();
    // From here a lookup relative to the working folder would succeed. The old folder is restored
    // before the assertions, because a failed ASSERT leaves the test at once.
    fs::current_path(kLibrary.parent_path());
    auto r = program_library_entry(kLibrary.filename().string(), "quorvinel_test_entry");
    fs::current_path(cwd);
    // If both folders were the same, the library would be found and the test would prove nothing.
    ASSERT_NE(*dir, kLibrary.parent_path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find((*dir / kLibrary.filename()).string()), std::string::npos) << r.error();
    // Nor another folder named through the file name.
    auto elsewhere = program_library_entry(kLibrary.string(), "quorvinel_test_entry");
    ASSERT_FALSE(elsewhere);
    EXPECT_NE(elsewhere.error().find("not a plain file name"), std::string::npos) << elsewhere.error();
}

}  // namespace
