// Which of ggml's builds the server start links as libggml.so, with the
// processor's levels faked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/files.h"
#include "whisper/ggml_variant.h"

namespace fs = std::filesystem;
using namespace app;
using namespace app::whisper;

namespace {

// The choice begins at the processor's own level and falls to the next lower build that is
// present, never to a higher one. With v4 and only the first two files the result is x86-64-v3;
// with nothing suitable it is an empty string, which is not an error.
TEST(GgmlVariant, TheBestBuildPresentThatTheProcessorRuns) {
    const platform::CpuLevels base{}, v3{true, false}, v4{true, true};
    struct Case {
        const char* name;
        platform::CpuLevels cpu;
        std::vector<std::string> files;  // libggml-{level}.so present
        std::string chosen;              // empty: folder left alone
    };
    const std::vector<std::string> all{"x86-64", "x86-64-v3", "x86-64-v4"};
    const Case cases[] = {
        {"baseline processor", base, all, "x86-64"},
        {"AVX2 and FMA", v3, all, "x86-64-v3"},
        {"AVX-512", v4, all, "x86-64-v4"},
        {"AVX-512, archive without its build", v4, {"x86-64", "x86-64-v3"}, "x86-64-v3"},
        {"AVX2, only the baseline built", v3, {"x86-64"}, "x86-64"},
        {"baseline processor never gets a wider build", base, {"x86-64-v3", "x86-64-v4"}, ""},
        {"an archive with a single libggml", v4, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bin = test_support::make_temp_dir("ggml_variant");
        // Each fake library contains its own level's name, so reading libggml.so through the link
        // tells which build was chosen.
        for (const std::string& f : c.files) test_support::write_file(bin / ("libggml-" + f + ".so"), f);
        auto chosen = select_ggml_build(bin, c.cpu);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, c.chosen);
        if (c.chosen.empty()) {
            // symlink_status looks at the link itself. A plain exists would follow it and miss a
            // dangling one.
            EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "libggml.so")));
        } else {
            EXPECT_EQ(test_support::read_file(bin / "libggml.so"), c.chosen);
        }
        fs::remove_all(bin);
    }
}

TEST(GgmlVariant, RelinksWhenTheChoiceChangesAndReplacesAPlainFile) {
    const fs::path bin = test_support::make_temp_dir("ggml_variant");
    for (const char* f : {"x86-64", "x86-64-v3"}) test_support::write_file(bin / (std::string("libggml-") + f + ".so"), f);
    // An earlier archive's single library.
    test_support::write_file(bin / "libggml.so", "old");
    ASSERT_EQ(*select_ggml_build(bin, {true, false}), "x86-64-v3");
    // read_symlink throws on a regular file, so this also proves that the old library was
    // replaced. The target is a bare file name, which keeps the link valid if the folder moves.
    EXPECT_EQ(fs::read_symlink(bin / "libggml.so"), "libggml-x86-64-v3.so");
    // The same folder on another processor (a profile carried over).
    ASSERT_EQ(*select_ggml_build(bin, {}), "x86-64");
    EXPECT_EQ(test_support::read_file(bin / "libggml.so"), "x86-64");
    // Choosing the same build again has to succeed although the link already exists.
    ASSERT_EQ(*select_ggml_build(bin, {}), "x86-64");
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "libggml.so.new")));
    // A folder it cannot write: a clear error.
    fs::remove(bin / "libggml.so");
    // Reading and entering the folder still work, but no entry can be created in it.
    fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = select_ggml_build(bin, {true, false});
    // Restored before the checks, because remove_all cannot delete entries from a folder without
    // write permission.
    fs::permissions(bin, fs::perms::owner_all);
    // Root is not held back by permission bits, so the refusal is expected only for other users.
    if (::geteuid() != 0) {
        ASSERT_FALSE(refused);
        // Only the start is compared; the system's own reason follows it.
        EXPECT_EQ(refused.error().rfind("cannot link libggml.so to libggml-x86-64-v3.so: ", 0), 0u) << refused.error();
    }
    fs::remove_all(bin);
}

}  // namespace
