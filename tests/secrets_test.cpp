/*
 * Tests how API keys are checked, stored, read, deleted and reported, first against a fake store
 * and then against the real Secret Service. The command tests send requests through a Dispatcher
 * and run the main loop until the reply arrives. Tests on the real keyring depend on a mode set in
 * the environment, and their helpers look at the items through libsecret directly, so the
 * program's store is not checked by its own code. The last group stops the keyring daemon with a
 * signal to see that commands end at their deadline. Many tests also capture the log, to compare
 * its lines or to show that the key is not in it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include <libsecret/secret.h>
#include <signal.h>
#include <sys/types.h>

#include "lib/log_sinks.h"
#include "platform/fake/fake_platform.h"
#include "platform/utf16.h"
#include "secrets/secrets.h"
#include "support/log_capture.h"
#include "support/main_loop_app.h"

using namespace app;
using platform::CredentialError;
using platform::fake::FakeCredentialStore;

namespace {

#ifdef _WIN32
// Tests compare whole messages, so both variants must match the program's text to the letter.
constexpr const char* kStoreError = "Could not access Windows Credential Manager";
#else
constexpr const char* kStoreError = "Could not access Windows Credential Manager (on Linux: the Secret Service keyring)";
#endif

using app::test_support::LogCapture;


// No error becomes an empty string, so success is compared with "" and a failing check prints the
// message itself.
std::string text_of(std::optional<KeyError> e) { return e ? std::string(key_error_text(*e)) : std::string(); }

// Writes the low byte of each code unit first, whatever the machine's own byte order. U+00E9
// becomes E9 00; a character beyond U+FFFF arrives as two units and takes four bytes.
std::vector<uint8_t> utf16le(std::u16string_view s) {
    std::vector<uint8_t> out;
    for (char16_t u : s) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

// The count constructor of std::string repeats a single byte; this also repeats characters that
// take several bytes in UTF-8.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// 36 bytes without white space, so it passes validation and any failure in a test that uses it
// comes from the store.
const std::string kKey = "sk-test-4f9a1c2b7d3e8f60a5b4c3d2e1f0";


}  // namespace

// ---- validation -------------------------------------------------------------------------

struct KeyCase {
    // Used as the suffix of the generated test's name, so it has to be unique and made of letters
    // and digits.
    const char* name;
    std::string input;
    const char* error;   // "" when the key is accepted
    std::string stored;  // what is stored when accepted
};

class KeyValidation : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyValidation, TrimsChecksInOrderAndStoresUtf16le) {
    const KeyCase& c = GetParam();
    FakeCredentialStore store;
    EXPECT_EQ(text_of(save_api_key(KeyProvider::Deepgram, c.input, store)), c.error);
    // The fake names an entry by account, a dot and service. The keyring helpers further down pass
    // the same two parts as separate attributes.
    auto raw = store.raw("deepgram-api-key.com.vessiront.desktop");
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(raw.has_value());
        // The raw bytes are compared first, since a round trip alone would also succeed with a
        // different encoding used both ways.
        EXPECT_EQ(*raw, utf16le(platform::utf8_to_utf16(c.stored)));
        EXPECT_EQ(read_api_key(KeyProvider::Deepgram, store), c.stored);
    } else {
        EXPECT_FALSE(raw.has_value()) << "a refused key touches nothing";
    }
}

// After trimming, a key is checked for being empty, then for white space inside, then for a length
// of 20 to 256 UTF-8 bytes. Five blanks therefore count as empty, not as containing blanks.
// "abcdefghi jklmnopqr" has 19 bytes and is too short as well, yet the blank is what gets
// reported. 128 two-byte letters make 256 bytes and pass; one more "a" makes 257 and fails.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyValidation,
    ::testing::Values(
        KeyCase{"PaddedKeyIsTrimmed", "  " + std::string(30, 'k') + "\n", "", std::string(30, 'k')},
        KeyCase{"UnicodePaddingIsTrimmed", "\u3000" + std::string(25, 'k') + "\u0085\u2029", "", std::string(25, 'k')},
        KeyCase{"Twenty", std::string(20, 'a'), "", std::string(20, 'a')},
        KeyCase{"Nineteen", std::string(19, 'a'), "The key looks too short or too long", ""},
        KeyCase{"TwoHundredFiftySix", std::string(256, 'a'), "", std::string(256, 'a')},
        KeyCase{"TwoHundredFiftySeven", std::string(257, 'a'), "The key looks too short or too long", ""},
        // Bytes, not characters: 128 two-byte letters fill the limit exactly.
        KeyCase{"MultibyteAtExactly256Bytes", repeat("\u00e9", 128), "", repeat("\u00e9", 128)},
        KeyCase{"MultibyteOneByteOver", repeat("\u00e9", 128) + "a", "The key looks too short or too long", ""},
        KeyCase{"BlankInside", std::string(10, 'a') + " " + std::string(10, 'b'),
                "The key must not contain spaces or line breaks", ""},
        KeyCase{"TabInside", std::string(10, 'a') + "\t" + std::string(10, 'b'),
                "The key must not contain spaces or line breaks", ""},
        KeyCase{"NoBreakSpaceInside", std::string(10, 'a') + "\u00a0" + std::string(10, 'b'),
                "The key must not contain spaces or line breaks", ""},
        KeyCase{"LineSeparatorInside", std::string(10, 'a') + "\u2028" + std::string(10, 'b'),
                "The key must not contain spaces or line breaks", ""},
        // The white-space check comes before the length check.
        KeyCase{"ShortKeyWithBlankReportsBlank", "abcdefghi jklmnopqr", "The key must not contain spaces or line breaks",
                ""},
        // U+200B is not White_Space, so it is an ordinary character here.
        KeyCase{"ZeroWidthSpaceIsNotWhiteSpace", std::string(10, 'a') + "\u200b" + std::string(10, 'b'), "",
                std::string(10, 'a') + "\u200b" + std::string(10, 'b')},
        KeyCase{"BlanksOnly", "     ", "The key is empty", ""},
        KeyCase{"UnicodeWhiteSpaceOnly", "\t\u00a0\u3000\n", "The key is empty", ""},
        KeyCase{"Nothing", "", "The key is empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- behaviour against a store ----------------------------------------------------------

TEST(Keys, EachProviderHasItsOwnCredential) {
    FakeCredentialStore store;
    // Saving returns an optional error, so false means the key was stored.
    ASSERT_FALSE(save_api_key(KeyProvider::Anthropic, kKey, store));
    // The extra letter makes the two keys differ, so a mix-up between providers would show in the
    // read below.
    ASSERT_FALSE(save_api_key(KeyProvider::Google, kKey + "g", store));
    EXPECT_TRUE(store.raw("anthropic-api-key.com.vessiront.desktop"));
    EXPECT_TRUE(store.raw("google-api-key.com.vessiront.desktop"));
    // Comparing the dumped text fixes the order of the fields as well as their values.
    EXPECT_EQ(to_json(api_key_status(store)).dump(), R"({"deepgram":false,"anthropic":true,"google":true})");
    EXPECT_EQ(read_api_key(KeyProvider::Google, store), kKey + "g");
    EXPECT_EQ(read_api_key(KeyProvider::Deepgram, store), std::nullopt);
}

TEST(Keys, MissingCredentialIsNoFailureAndNotLogged) {
    FakeCredentialStore store;
    LogCapture log;
    // Deleting a key that is not there counts as success.
    EXPECT_FALSE(delete_api_key(KeyProvider::Deepgram, store));
    EXPECT_EQ(read_api_key(KeyProvider::Deepgram, store), std::nullopt);
    EXPECT_EQ(to_json(api_key_status(store)).dump(), R"({"deepgram":false,"anthropic":false,"google":false})");
    EXPECT_TRUE(log.summary().empty());
}

TEST(Keys, UnreadableStoredBlobIsLoggedAndTreatedAsNothing) {
    // Three bytes cannot be split into 16-bit units. In the second blob, 00 D8 is the unit D800, a
    // high surrogate with no low one after it.
    for (std::vector<uint8_t> blob : {std::vector<uint8_t>{'a', 0, 'b'},            // odd byte count
                                      std::vector<uint8_t>{'a', 0, 0x00, 0xD8}}) {  // unpaired surrogate
        FakeCredentialStore store;
        store.plant("google-api-key.com.vessiront.desktop", blob);
        LogCapture log;
        EXPECT_EQ(read_api_key(KeyProvider::Google, store), std::nullopt);
        EXPECT_FALSE(api_key_status(store).google);
        auto lines = log.summary();
        // The direct read logs one line and the status call logs the same line again, because it
        // reads the entry too. The two providers without an entry add nothing.
        ASSERT_EQ(lines.size(), 2u);
        // rfind with position 0 tests for a prefix, which leaves the wording of the decoding error
        // open.
        EXPECT_EQ(lines[0].rfind("ERROR app_lib::secrets reading Google key failed: ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[0], lines[1]);
    }
}

TEST(Keys, StoreFailuresBecomeTheStorageErrorAndNeverShowTheKey) {
    FakeCredentialStore store;
    // The detail text is meant for the log. Callers of save and delete get the general storage
    // message, and a read just returns nothing.
    store.fail_with = CredentialError{CredentialError::Kind::NoStorageAccess, 1312, "the default keyring is locked"};
    LogCapture log;
    EXPECT_EQ(text_of(save_api_key(KeyProvider::Anthropic, kKey, store)), kStoreError);
    EXPECT_EQ(text_of(delete_api_key(KeyProvider::Anthropic, store)), kStoreError);
    EXPECT_EQ(read_api_key(KeyProvider::Anthropic, store), std::nullopt);
    const std::string why = "Couldn't access platform secure storage: the default keyring is locked";
    // One line per call, in call order. The read is listed too, although its caller sees no error.
    EXPECT_EQ(log.summary(), (std::vector<std::string>{
                                 "ERROR app_lib::secrets saving Anthropic key failed: " + why,
                                 "ERROR app_lib::secrets deleting Anthropic key failed: " + why,
                                 "ERROR app_lib::secrets reading Anthropic key failed: " + why,
                             }));
}

TEST(Keys, NoLogLineHoldsTheKey) {
    FakeCredentialStore store;
    LogCapture log;
    // From here the test produces a line for a successful save, one for an entry that cannot be
    // decoded and one for a store that fails, then searches them all for the key.
    ASSERT_FALSE(save_api_key(KeyProvider::Deepgram, "  " + kKey + "\n", store));
    EXPECT_EQ(read_api_key(KeyProvider::Deepgram, store), kKey);
    store.plant("google-api-key.com.vessiront.desktop", {0x00, 0xD8});
    (void)api_key_status(store);
    store.fail_with = CredentialError{CredentialError::Kind::Platform, 5, "Access is denied. (0x80070005)"};
    (void)save_api_key(KeyProvider::Deepgram, kKey, store);
    EXPECT_EQ(log.summary().front(), "INFO app_lib::secrets Deepgram key saved");
    EXPECT_EQ(log.text().find(kKey), std::string::npos) << log.text();
    // The first 12 characters are searched for as well, so a shortened key in a log line would
    // also be found.
    EXPECT_EQ(log.text().find(kKey.substr(0, 12)), std::string::npos) << log.text();
}

TEST(Keys, CommandsReadTheirArgumentsAndReplyWithTheTexts) {
    FakeCredentialStore store;
    Dispatcher d;
    ASSERT_TRUE(register_key_commands(d, store).ok());
    app::test_support::MainLoopApp app;
    // Sends one command and runs the main loop until it is answered, because the reply may come
    // after invoke_handler has returned. The callback writes to locals by reference, so the wait
    // has to come before the return.
    auto call = [&](const std::string& name, const nlohmann::json& args) {
        CommandReply out;
        int replies = 0;
        EXPECT_TRUE(d.invoke_handler(app, {name, args, [&](CommandReply r) {
                                               out = r;
                                               ++replies;
                                           }}));
        EXPECT_TRUE(app.run_main_until([&] { return replies > 0; }));
        return out.json;
    };
    // A provider may arrive as an object with a null value or as a plain string; the calls below
    // use the string form.
    EXPECT_EQ(call("save_api_key", {{"provider", {{"google", nullptr}}}, {"key", kKey}}), "null");
    EXPECT_EQ(call("api_key_status", nlohmann::json::object()), R"({"deepgram":false,"anthropic":false,"google":true})");
    // Provider names are case-sensitive, and the refusal lists the accepted ones.
    EXPECT_EQ(call("save_api_key", {{"provider", "Google"}, {"key", kKey}}),
              R"("invalid args `provider` for command `save_api_key`: unknown variant `Google`, expected one of `deepgram`, `anthropic`, `google`")");
    // Trimming leaves 5 bytes, below the minimum of 20. Error replies are JSON strings, hence the
    // inner quotes.
    EXPECT_EQ(call("save_api_key", {{"provider", "deepgram"}, {"key", " short "}}),
              R"("The key looks too short or too long")");
    EXPECT_EQ(call("delete_api_key", {{"provider", "google"}}), "null");
    // The second delete finds nothing and still answers null, like the first.
    EXPECT_EQ(call("delete_api_key", {{"provider", "google"}}), "null");
    EXPECT_EQ(call("api_key_status", nlohmann::json::object()), R"({"deepgram":false,"anthropic":false,"google":false})");
    store.fail_with = CredentialError{CredentialError::Kind::NoStorageAccess, 0, "no keyring"};
    EXPECT_EQ(call("save_api_key", {{"provider", "anthropic"}, {"key", kKey}}), nlohmann::json(kStoreError).dump());
}

// ---- the real Secret Service ------------------------------------------------------------
// These run inside tests/with-keyring.sh, which starts a private D-Bus session
// with an unlocked gnome-keyring.

namespace {

// "unlocked" or "absent", set by tests/with-keyring.sh.
std::string keyring_mode() {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv("QUORVINEL_TEST_KEYRING");
    return v ? v : "";
}
bool under_keyring() { return keyring_mode() == "unlocked"; }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would go on.
#define REQUIRE_KEYRING() \
    if (!under_keyring()) GTEST_SKIP() << "needs a private keyring: run under tests/with-keyring.sh"

// The item layout as any build of the program writes it, used here without
// the program's own code.
const SecretSchema* item_schema() {
    // Built once and kept for the life of the process, so the returned pointer stays valid.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "another.build.Schema";
        // With this flag libsecret matches items by their attributes and ignores the schema name,
        // so items written under a different name are found too.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // An attribute with a null name ends the list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Returns the stored bytes undecoded. A missing item and a failed lookup both give nullopt, so a
// test that expects bytes fails in either case.
std::optional<std::vector<uint8_t>> raw_item(const char* account) {
    GError* error = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(item_schema(), nullptr, &error, "service",
                                                        "com.vessiront.desktop", "account", account, nullptr);
    if (error) g_error_free(error);
    if (!v) return std::nullopt;
    gsize n = 0;
    const gchar* p = secret_value_get(v, &n);
    // The pointer belongs to the SecretValue, so the bytes are copied out before it is released.
    std::vector<uint8_t> out(p, p + n);
    secret_value_unref(v);
    return out;
}

// Writes bytes as they are, past the program's validation and encoding, so tests can plant entries
// that saving would not produce.
bool plant_item(const char* account, const std::vector<uint8_t>& bytes) {
    GError* error = nullptr;
    SecretValue* v = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), bytes.size(), "text/plain");
    gboolean ok = secret_password_store_binary_sync(item_schema(), SECRET_COLLECTION_DEFAULT, "planted", v, nullptr,
                                                    &error, "service", "com.vessiront.desktop", "account", account,
                                                    nullptr);
    secret_value_unref(v);
    if (error) g_error_free(error);
    return ok;
}

size_t item_count(const char* account) {
    GError* error = nullptr;
    GHashTable* attrs = secret_attributes_build(item_schema(), "service", "com.vessiront.desktop", "account", account,
                                                nullptr);
    // SECRET_SEARCH_ALL asks for every match; without it the search stops at one and a duplicate
    // would go unseen. No unlock flag is given, so items in a locked keyring are counted without a
    // prompt.
    GList* items = secret_service_search_sync(nullptr, item_schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attrs);
    if (error) g_error_free(error);
    // An empty result is a null list, whose length is 0. A failed search gives 0 as well.
    size_t n = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    return n;
}

bool lock_default_keyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return false;
    SecretCollection* c =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool ok = false;
    if (c) {
        GList* objects = g_list_append(nullptr, c);
        // The call returns how many objects it locked, so anything but 1 means the default keyring
        // was not locked by it.
        ok = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1;
        // Frees the list but not its element; the collection is released on the next line.
        g_list_free(objects);
        g_object_unref(c);
    }
    if (error) g_error_free(error);
    g_object_unref(service);
    return ok;
}

}  // namespace

TEST(Keyring, RoundTripStoresUtf16leItems) {
    REQUIRE_KEYRING();
    LogCapture log;
    auto& store = platform::system_credential_store();
    // The last character lies beyond U+FFFF, so it needs a surrogate pair, four bytes in the
    // stored form.
    const std::string key = kKey + "\u00e9\U0001F511";  // non-ASCII survives the UTF-16 trip
    // Needs a keyring with none of the three keys at the start, so tests that leave keys behind,
    // such as the next one, must not run before this in the same session.
    EXPECT_EQ(to_json(api_key_status(store)).dump(), R"({"deepgram":false,"anthropic":false,"google":false})");

    ASSERT_EQ(text_of(save_api_key(KeyProvider::Anthropic, " " + key + "\r\n", store)), "");
    // Looks at the item through libsecret: the blank and the line break around the key are gone
    // and the bytes are UTF-16LE.
    EXPECT_EQ(raw_item("anthropic-api-key"), utf16le(platform::utf8_to_utf16(key)));
    EXPECT_EQ(read_api_key(KeyProvider::Anthropic, store), key);
    EXPECT_EQ(to_json(api_key_status(store)).dump(), R"({"deepgram":false,"anthropic":true,"google":false})");

    // Saving again replaces the one item.
    ASSERT_EQ(text_of(save_api_key(KeyProvider::Anthropic, kKey, store)), "");
    EXPECT_EQ(item_count("anthropic-api-key"), 1u);
    EXPECT_EQ(read_api_key(KeyProvider::Anthropic, store), kKey);

    EXPECT_EQ(text_of(delete_api_key(KeyProvider::Anthropic, store)), "");
    EXPECT_EQ(item_count("anthropic-api-key"), 0u);
    EXPECT_EQ(read_api_key(KeyProvider::Anthropic, store), std::nullopt);
    // Deleting again succeeds although the item is gone.
    EXPECT_EQ(text_of(delete_api_key(KeyProvider::Anthropic, store)), "");

    // The two saves are the whole summary: reads, status calls and deletes that succeed add no
    // line to it.
    EXPECT_EQ(log.summary(), (std::vector<std::string>{"INFO app_lib::secrets Anthropic key saved",
                                                       "INFO app_lib::secrets Anthropic key saved"}));
    EXPECT_EQ(log.text().find(kKey), std::string::npos);
}

TEST(Keyring, ReadsAnEntryWrittenByAnotherBuild) {
    REQUIRE_KEYRING();
    // The item carries a different schema name, so the program has to find it by service and
    // account.
    ASSERT_TRUE(plant_item("deepgram-api-key", utf16le(u"dg-0123456789abcdef0123")));
    EXPECT_EQ(read_api_key(KeyProvider::Deepgram), "dg-0123456789abcdef0123");
    EXPECT_TRUE(api_key_status().deepgram);
    EXPECT_FALSE(api_key_status().google);
    // Saving over it keeps one item, now holding the new key.
    ASSERT_EQ(text_of(save_api_key(KeyProvider::Deepgram, kKey)), "");
    EXPECT_EQ(item_count("deepgram-api-key"), 1u);
    EXPECT_EQ(read_api_key(KeyProvider::Deepgram), kKey);
    // Not UTF-16LE: logged, and nothing.
    ASSERT_TRUE(plant_item("google-api-key", {'o', 'd', 'd'}));
    // Created after the planting and the earlier calls, so the one expected line comes from the
    // read that follows.
    LogCapture log;
    EXPECT_EQ(read_api_key(KeyProvider::Google), std::nullopt);
    ASSERT_EQ(log.summary().size(), 1u);
    EXPECT_EQ(log.summary()[0].rfind("ERROR app_lib::secrets reading Google key failed: ", 0), 0u);
}

TEST(LockedKeyring, GivesTheStorageErrorWithoutUnlocking) {
    REQUIRE_KEYRING();
    auto& store = platform::system_credential_store();
    // Saved while the keyring is open, so that there is an item to refuse access to and to count
    // at the end.
    ASSERT_EQ(text_of(save_api_key(KeyProvider::Google, kKey, store)), "");
    // Nothing here unlocks the keyring again, so tests that need it open must run before this one
    // or in another session.
    ASSERT_TRUE(lock_default_keyring());

    LogCapture log;
    EXPECT_EQ(text_of(save_api_key(KeyProvider::Google, kKey, store)), kStoreError);
    EXPECT_EQ(read_api_key(KeyProvider::Google, store), std::nullopt);
    EXPECT_EQ(text_of(delete_api_key(KeyProvider::Google, store)), kStoreError);
    EXPECT_FALSE(api_key_status(store).google);

    // Refused at once as locked, not by the deadline of a prompt nobody answers.
    platform::SecretBytes out;
    // Asks the store directly, because the program's own functions replace the kind and detail of
    // the failure with a general message.
    auto failure = store.read(key_credential(KeyProvider::Google), out, platform::credential_deadline());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, CredentialError::Kind::NoStorageAccess);
    EXPECT_NE(failure->detail.find("locked"), std::string::npos) << failure->detail;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.text().find(kKey), std::string::npos);
    // Counting works on a locked keyring, as the search reads attributes and not secrets. It shows
    // that the refused delete left the item in place.
    EXPECT_EQ(item_count("google-api-key"), 1u) << "the locked item stays";
}

TEST(NoKeyring, GivesTheStorageError) {
    if (under_keyring()) GTEST_SKIP() << "needs a process without an unlocked keyring";
    // Covers two situations: in "absent" mode a service answers but has no keyring, and in any
    // other mode here the bus cannot be reached. The environment has to change before the store is
    // first used, since GLib shares one session bus connection once it is made.
    if (keyring_mode() != "absent") {
        // No session bus at all, and no display to start one from.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvinel-test-bus", 1);
        ::unsetenv("DISPLAY");
    }
    auto& store = platform::system_credential_store();
    LogCapture log;
    EXPECT_EQ(text_of(save_api_key(KeyProvider::Deepgram, kKey, store)), kStoreError);
    EXPECT_EQ(read_api_key(KeyProvider::Deepgram, store), std::nullopt);
    platform::SecretBytes out;
    auto failure = store.read(key_credential(KeyProvider::Deepgram), out, platform::credential_deadline());
    ASSERT_TRUE(failure.has_value());
    if (keyring_mode() == "absent") {
        // The service answers and holds nothing: nothing to read or delete.
        EXPECT_EQ(failure->kind, CredentialError::Kind::NotFound);
        EXPECT_EQ(text_of(delete_api_key(KeyProvider::Deepgram, store)), "");
        // The failed save is the one line; a missing key is not logged on read or delete.
        EXPECT_EQ(log.summary().size(), 1u);
    } else {
        EXPECT_EQ(failure->kind, CredentialError::Kind::NoStorageAccess);
        EXPECT_EQ(text_of(delete_api_key(KeyProvider::Deepgram, store)), kStoreError);
        // Save, read and delete each fail and log one line. The direct call to the store adds
        // none.
        EXPECT_EQ(log.summary().size(), 3u);
    }
    EXPECT_EQ(log.text().find(kKey), std::string::npos);
}

// ---- a keyring that does not answer ------------------------------------------------------
// The keyring daemon is stopped (SIGSTOP): its D-Bus calls never return.

namespace {

// The process that owns the Secret Service name on the session bus.
pid_t secret_service_pid() {
    // Asks the bus daemon itself which process owns the name, with a limit of 2 s for that call.
    // Every failure returns 0, which Stopped refuses to signal.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return 0;
    }
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!r) {
        g_clear_error(&error);
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
}

// Stops a process for its lifetime.
struct Stopped {
    // The check for a positive pid matters because kill with pid 0 signals the caller's whole
    // process group, which would stop the test itself. SIGSTOP cannot be caught or ignored.
    explicit Stopped(pid_t p) : pid(p) { ok = pid > 0 && ::kill(pid, SIGSTOP) == 0; }
    ~Stopped() {
        // Runs on every way out of the scope, including a failed ASSERT, so the daemon is not left
        // stopped for later tests.
        if (ok) ::kill(pid, SIGCONT);
    }
    pid_t pid;
    bool ok = false;
};

// Collects what a reply callback delivers. The callback holds a reference to it, so it must stay
// alive until the reply has come.
struct Pending {
    int replies = 0;
    CommandReply reply;
    std::chrono::steady_clock::time_point at;
};

}  // namespace

TEST(HungKeyring, CommandsWaitOffTheMainThreadAndFailAtOneDeadline) {
    REQUIRE_KEYRING();
    using namespace std::chrono;
    constexpr milliseconds kTimeout{1500};
    Dispatcher d;
    ASSERT_TRUE(register_key_commands(d, platform::system_credential_store(), kTimeout).ok());
    // Stands for any other command, e.g. one from the prompter.
    ASSERT_TRUE(d.add("capture_status", {Runs::Main, [](CommandContext&) -> Result<Json> { return Json("free"); }}).ok());
    app::test_support::MainLoopApp app;
    // Returns without running the main loop, so several commands can be under way together; run()
    // then waits for one of them.
    auto invoke = [&](const std::string& name, nlohmann::json args, Pending& p) {
        EXPECT_TRUE(d.invoke_handler(app, {name, std::move(args), [&p](CommandReply r) {
                                               ++p.replies;
                                               p.reply = std::move(r);
                                               p.at = steady_clock::now();
                                           }}));
    };
    // The 20 s are a safety limit well above the 1.5 s deadline, so a command that fails to end
    // makes the test fail instead of hang.
    auto run = [&](Pending& p) { return app.run_main_until([&] { return p.replies > 0; }, seconds(20)); };

    // A save before the daemon is stopped shows that the commands work, so later errors come from
    // the missing answers.
    Pending saved;
    invoke("save_api_key", {{"provider", "google"}, {"key", kKey}}, saved);
    ASSERT_TRUE(run(saved));
    ASSERT_TRUE(saved.reply.ok) << saved.reply.json;

    Stopped daemon(secret_service_pid());
    ASSERT_TRUE(daemon.ok) << "could not stop the keyring daemon";

    LogCapture log;
    // Taken before the commands are sent, so a deadline counted from their arrival cannot fall
    // earlier than start plus kTimeout.
    const auto start = steady_clock::now();
    Pending status, save, other;
    invoke("api_key_status", nlohmann::json::object(), status);
    invoke("save_api_key", {{"provider", "anthropic"}, {"key", kKey}}, save);
    // A refused key is answered at once, without the keyring.
    Pending refused;
    invoke("save_api_key", {{"provider", "anthropic"}, {"key", "short"}}, refused);
    // The main loop has not run since the call, so the answer must have been given inside
    // invoke_handler.
    EXPECT_EQ(refused.replies, 1);
    EXPECT_EQ(refused.reply.json, R"("The key looks too short or too long")");
    // The main thread is free: another command answers while the keyring hangs.
    invoke("capture_status", nlohmann::json::object(), other);
    EXPECT_EQ(other.replies, 1);
    EXPECT_EQ(other.reply.json, R"("free")");
    // Both keyring commands are still waiting, and the calls that started them have already
    // returned.
    EXPECT_EQ(status.replies + save.replies, 0);
    EXPECT_LT(steady_clock::now() - start, kTimeout);

    // The loop serves both commands, so save may already have its reply when its own wait begins.
    // Its time of arrival was recorded by the callback, so this does not distort the check below.
    ASSERT_TRUE(run(status));
    ASSERT_TRUE(run(save));
    const std::string timeout_error = nlohmann::json(keyring_timeout_text(kTimeout)).dump();
    EXPECT_EQ(status.reply.json, timeout_error);
    EXPECT_EQ(save.reply.json, timeout_error);
    // The limit appears in seconds: 1500 ms is written as 1.5 s.
    EXPECT_EQ(keyring_timeout_text(kTimeout), std::string(kStoreError) + ": it did not answer within 1.5 s");
    // One deadline for the whole command (three reads), counted from its arrival:
    // both end at the deadline, not after three waits or one after the other.
    for (const Pending* p : {&status, &save}) {
        // With a limit of 1500 ms each reply must arrive from 1500 ms up to, but not including,
        // 3000 ms. Two waits in a row would take at least 3000 ms and three reads with a limit
        // each 4500 ms, so both would fail here.
        EXPECT_GE(p->at - start, kTimeout);
        EXPECT_LT(p->at - start, 2 * kTimeout);
    }
    EXPECT_EQ(log.text().find(kKey), std::string::npos);
}

TEST(HungKeyring, AnswersAgainOnceTheKeyringIsBack) {
    REQUIRE_KEYRING();
    using namespace std::chrono;
    Dispatcher d;
    // A shorter limit than in the test above, as one command has to run into it.
    ASSERT_TRUE(register_key_commands(d, platform::system_credential_store(), milliseconds(800)).ok());
    app::test_support::MainLoopApp app;
    auto call = [&](const std::string& name, nlohmann::json args) {
        Pending p;
        EXPECT_TRUE(d.invoke_handler(app, {name, std::move(args), [&p](CommandReply r) {
                                               ++p.replies;
                                               p.reply = std::move(r);
                                           }}));
        EXPECT_TRUE(app.run_main_until([&] { return p.replies > 0; }, seconds(20)));
        return p.reply.json;
    };
    ASSERT_EQ(call("save_api_key", {{"provider", "deepgram"}, {"key", kKey}}), "null");
    {
        // The inner scope ends the stop: leaving it sends SIGCONT, and the status call after it
        // meets a running daemon.
        Stopped daemon(secret_service_pid());
        ASSERT_TRUE(daemon.ok);
        EXPECT_EQ(call("api_key_status", nlohmann::json::object()),
                  nlohmann::json(keyring_timeout_text(milliseconds(800))).dump());
    }
    // The first command after the pause has to succeed, so the one that timed out must not spoil
    // later calls. Passing false makes the parser return a discarded value for bad text instead of
    // throwing.
    auto status = nlohmann::json::parse(call("api_key_status", nlohmann::json::object()), nullptr, false);
    // The key saved before the pause is still reported. The second argument of value() is the
    // default for a missing field, so that case fails as well.
    EXPECT_EQ(status.value("deepgram", false), true) << status.dump();
}
