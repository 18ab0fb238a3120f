/*
 * Checks the platform layer in two groups: text and limit rules that hold for both backends, and
 * the behaviour of the Linux backend. The first group compares pure functions with fixed values.
 * The second works on the real process, so its tests read /proc, fill the heap and change
 * environment variables, which they put back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <set>

#include "platform/credentials.h"
#include "platform/display_affinity.h"
#include "platform/known_folders.h"
#include "platform/memory.h"
#include "platform/os_info.h"
#include "platform/system_error.h"
#include "platform/utf16.h"

using namespace app::platform;

// ---- shared text rules (both backends) --------------------------------------------------

TEST(SystemErrorText, HresultMappingAndForm) {
    // A small Win32 code is combined with 0x80070000: 5 gives 0x80070005, and 1168, which is
    // 0x490, gives 0x80070490.
    EXPECT_EQ(hresult_from_win32(5), int32_t(0x80070005));
    EXPECT_EQ(hresult_from_win32(1168), int32_t(0x80070490));  // ERROR_NOT_FOUND
    EXPECT_EQ(hresult_from_win32(0), 0);
    EXPECT_EQ(hresult_from_win32(0xC0000022), int32_t(0xC0000022));  // already an HRESULT (negative)

    struct Case {
        const char* message;
        int32_t hresult;
        const char* text;
    };
    // Trailing whitespace is cut, leading whitespace stays, and the code is padded to eight hex
    // digits. When no text is left, the code stands alone without parentheses.
    for (const Case& c : {
             Case{"Access is denied.\r\n", int32_t(0x80070005), "Access is denied. (0x80070005)"},
             Case{"Invalid handle.\t \v\f", int32_t(0x80070006), "Invalid handle. (0x80070006)"},
             Case{" leading kept", 0x1, " leading kept (0x00000001)"},
             Case{"", int32_t(0x8007000E), "0x8007000E"},
             Case{"\r\n", int32_t(0xD0000022), "0xD0000022"},
         }) {
        EXPECT_EQ(format_system_error(c.message, c.hresult), c.text);
    }
}

TEST(Utf16, ConversionsKeepTextAndReplaceOrRefuseBrokenUnits) {
    const std::string text = "key-\u00e9\u20ac\U0001F511";
    auto bytes = utf8_to_utf16le_bytes(text);
    // Four units for "key-", one each for the next two characters and a surrogate pair for the
    // last make 8 units, or 16 bytes.
    ASSERT_EQ(bytes.size(), 2u * (4 + 1 + 1 + 2));
    // Byte 8 starts the fifth unit, 0x00E9, whose low byte comes first.
    EXPECT_EQ(bytes[8], 0xE9);
    EXPECT_EQ(bytes[9], 0x00);
    EXPECT_EQ(utf16le_bytes_to_utf8(bytes.data(), bytes.size()), text);

    // A high surrogate with no low one after it: the lossy conversion replaces it, the strict one
    // refuses the whole string.
    const std::u16string unpaired = u"a\xD800z";
    EXPECT_EQ(utf16_to_utf8_lossy(unpaired), "a\uFFFDz");
    EXPECT_EQ(utf16_to_utf8_strict(unpaired), std::nullopt);
    // Three bytes cannot form whole 16-bit units, so the result is empty rather than cut short.
    const uint8_t odd[] = {'a', 0, 'b'};
    EXPECT_EQ(utf16le_bytes_to_utf8(odd, sizeof odd), std::nullopt);
    // The literal is split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(utf8_to_utf16("a\xff" "b"), u"a\uFFFDb");
}

TEST(Credentials, IdsAndLimits) {
    CredentialId id{"deepgram-api-key", "com.vessiront.desktop"};
    EXPECT_EQ(id.target(), "deepgram-api-key.com.vessiront.desktop");
    EXPECT_FALSE(check_credential_id(id));
    // The check returns an error or nothing, so EXPECT_FALSE means accepted: 513 characters pass
    // as a user name and 514 do not.
    auto long_user = check_credential_id({std::string(514, 'u'), "s"});
    ASSERT_TRUE(long_user);
    EXPECT_EQ(long_user->kind, CredentialError::Kind::TooLong);
    EXPECT_FALSE(check_credential_id({std::string(513, 'u'), "s"}));
    // The limit applies to the joined target: 1 + 1 + 32766 = 32768 characters is one case that is
    // refused.
    EXPECT_TRUE(check_credential_id({"a", std::string(32766, 's')}));  // 32768 with "a."

    // Each kind reads differently in a log line.
    std::set<std::string> texts;
    // The set merges equal texts, so a size of 5 proves that all five differ.
    for (auto k : {CredentialError::Kind::NotFound, CredentialError::Kind::NoStorageAccess,
                   CredentialError::Kind::Platform, CredentialError::Kind::BadEncoding, CredentialError::Kind::TooLong})
        texts.insert(CredentialError{k, 0, "x"}.text());
    EXPECT_EQ(texts.size(), 5u);
}

// ---- the Linux backend ------------------------------------------------------------------

TEST(LinuxPlatform, DisplayAffinityFailsHonestlyExceptForNone) {
    auto& control = system_display_affinity();
    EXPECT_TRUE(control.set_display_affinity(0x1234, DisplayAffinity::None).ok());
    // Both modes must report failure, with a message that names the system and what it cannot do,
    // so that a caller never believes the window is hidden.
    for (auto a : {DisplayAffinity::Monitor, DisplayAffinity::ExcludeFromCapture}) {
        app::Status s = control.set_display_affinity(0x1234, a);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().find("Linux"), std::string::npos) << s.error();
        EXPECT_NE(s.error().find("capture"), std::string::npos) << s.error();
    }
}

TEST(LinuxPlatform, NoWindowsBuildAndSomeProcessors) {
    EXPECT_EQ(system_os_info().os_build(), 0u);
    EXPECT_GE(system_os_info().processor_count(), 1u);
}

TEST(LinuxPlatform, AppDataFoldersFollowXdgDataHome) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    // Copied because setenv() may invalidate what getenv() returned. After this the old pointers
    // are only tested for null.
    std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(roaming_app_data_dir().value(), "/tmp/xdg-data");
    EXPECT_EQ(local_app_data_dir().value(), "/tmp/xdg-data");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(roaming_app_data_dir().value(), "/home/tester/.local/share");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
    EXPECT_EQ(local_app_data_dir().value(), "/home/tester/.local/share");

    // A variable that was unset is unset again, not left as an empty string.
    old_xdg ? ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

namespace {
// Returns the process's resident anonymous memory in KiB, or -1 if the line is missing. The 8
// skips the "RssAnon:" label.
long resident_anon_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}
}  // namespace

TEST(LinuxPlatform, FreedHeapBelowLiveBlocksGoesBackToTheSystem) {
    // Small blocks, freed but for every 64th: the heap cannot shrink from
    // its top, so only handing back the free pages inside it lowers the
    // resident figure.
    std::vector<char*> blocks;
    // 65536 blocks of 1 KiB make 64 MiB.
    for (int i = 0; i < 64 * 1024; ++i) {
        auto* b = static_cast<char*>(std::malloc(1024));
        // Allocation alone does not make memory resident; writing every 256 bytes touches every
        // page of the block.
        for (int j = 0; j < 1024; j += 256) b[j] = static_cast<char>(i);
        blocks.push_back(b);
    }
    // Keeps 1024 blocks, about 1 MiB, spread roughly 64 KiB apart, so most pages between them are
    // entirely free.
    for (size_t i = 0; i < blocks.size(); ++i)
        if (i % 64 != 0) std::free(blocks[i]);
    const long before = resident_anon_kib();
    app::platform::release_free_heap();
    const long after = resident_anon_kib();
    // The kept blocks are freed only after the second reading, since they are what pins the heap.
    for (size_t i = 0; i < blocks.size(); i += 64) std::free(blocks[i]);
    // Also catches the -1 of a failed reading. The drop must then exceed 32 MiB, about half of
    // what was freed, which leaves room for memory the allocator keeps.
    ASSERT_GT(before, 0);
    // About 63 MiB were freed; expect most of it to leave.
    EXPECT_LT(after, before - 32 * 1024) << "resident before " << before << " KiB, after " << after << " KiB";
}
