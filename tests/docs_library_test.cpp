/*
 * Checks the document library, which keeps an index.json of ids, names and character counts beside
 * one text file per document, named after its id. The tests start with the bytes and the parser of
 * the index, go on to loading from a root folder, and end with adding and removing, which change
 * the list in memory and the files together. Disk tests use a fixture with a fresh root; loading
 * takes that root, while a DocumentLibrary is given the documents folder inside it. Where log
 * lines are counted, LogCapture is created before the step that writes them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "docs/library.h"
#include "docs_commands/docs_commands.h"
#include "support/log_capture.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;
using namespace app;
using app::test_support::LogCapture;

namespace {

fs::path make_temp_dir() { return test_support::make_temp_dir("quorvinel-docs"); }
using test_support::read_file;
using test_support::write_file;

// Gives each test its own root. The documents folder is named but not created, because a first
// start without one is a case of its own.
class LibraryTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The overloads that take an error code do not throw, which matters as docs_ may not exist
        // by the end of a test.
        std::error_code ec;
        // Comes before the removal: a folder its owner may not write to could not be emptied.
        fs::permissions(docs_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    fs::path root_ = make_temp_dir();
    // Built from root_, so it has to be declared after it; members are initialised in the order of
    // their declaration.
    fs::path docs_ = root_ / "documents";
};

// ---- index format -------------------------------------------------------------

TEST(DocumentIndex, ExactBytes) {
    // An empty library is these two bytes with no line break, which the tests on removal compare
    // with the file itself.
    EXPECT_EQ(serialize_document_index({}), "[]");
    // Two spaces for each level, the keys in a fixed order and no newline after the closing
    // bracket.
    EXPECT_EQ(serialize_document_index({{"a1", "x.txt", 5}}),
              "[\n  {\n    \"id\": \"a1\",\n    \"name\": \"x.txt\",\n    \"chars\": 5\n  }\n]");
    // A quote, a backslash, non-ASCII as UTF-8, a control character escaped.
    EXPECT_EQ(serialize_document_index({{"a1", "q\"b\\", 0}, {"b2", "caf\xC3\xA9\x01\t.md", 18446744073709551615ull}}),
              "[\n"
              "  {\n    \"id\": \"a1\",\n    \"name\": \"q\\\"b\\\\\",\n    \"chars\": 0\n  },\n"
              "  {\n    \"id\": \"b2\",\n    \"name\": \"caf\xC3\xA9\\u0001\\t.md\",\n    \"chars\": 18446744073709551615\n  }\n"
              "]");
}

TEST(DocumentIndex, RoundTrip) {
    // Names that need care on the way out and back: quotes, a line break, a backslash, a four-byte
    // character and DEL.
    std::vector<DocumentInfo> docs{{"1a", "r\xC3\xA9sum\xC3\xA9 \"final\".pdf", 1200},
                                   {"2b", "line\nbreak\\.txt", 0},
                                   {"3c", "\xF0\x9F\x98\x80 \x7F.md", 3}};
    auto back = parse_document_index(serialize_document_index(docs));
    ASSERT_TRUE(back.ok()) << back.error();
    // Compares the whole list, so the order of the entries counts as well as their fields.
    EXPECT_EQ(*back, docs);
}

TEST(DocumentIndex, ParserTable) {
    struct Case {
        const char* text;
        bool ok;
        size_t count;  // entries when ok
        const char* error_part;  // part of the error otherwise
    };
    // An entry may be an object with its keys in any order and unknown ones skipped, or an array
    // of id, name and chars. The count must be written as an integer: -0 passes, while 1.0 and 1e3
    // fail although their values are whole. 18446744073709551616 is one more than 64 bits can
    // hold. A repeated field is an error, not a case of the last one winning.
    const Case cases[] = {
        {"[]", true, 0, ""},
        {" \n[ ]\n ", true, 0, ""},
        {R"([{"id":"a","name":"n","chars":1}])", true, 1, ""},
        {R"([{"chars":1,"name":"n","id":"a","extra":{"deep":[1,2,{"x":null}]},"more":true}])", true, 1, ""},
        {R"([["a","n",1],{"id":"b","name":"m","chars":0}])", true, 2, ""},
        {R"([{"id":"a","name":"n","chars":-0}])", true, 1, ""},
        {"{", false, 0, "expected `[`"},
        {R"({"id":"a","name":"n","chars":1})", false, 0, "expected `[`"},
        {R"([{"id":"a","name":"n","chars":1})", false, 0, "EOF"},
        {R"([{"id":"a","name":"n","chars":1}] [])", false, 0, "trailing"},
        {R"([{"id":"a","id":"b","name":"n","chars":1}])", false, 0, "duplicate field `id`"},
        {R"([{"id":"a","name":"n","chars":1,"chars":2}])", false, 0, "duplicate field `chars`"},
        {R"([{"id":"a","name":"n"}])", false, 0, "missing field `chars`"},
        {R"([{"id":"a","name":"n","chars":-1}])", false, 0, "negative"},
        {R"([{"id":"a","name":"n","chars":1.5}])", false, 0, "floating point"},
        {R"([{"id":"a","name":"n","chars":1.0}])", false, 0, "floating point"},
        {R"([{"id":"a","name":"n","chars":1e3}])", false, 0, "floating point"},
        {R"([{"id":"a","name":"n","chars":"1"}])", false, 0, "expected a non-negative integer"},
        {R"([{"id":1,"name":"n","chars":1}])", false, 0, "expected a string"},
        {R"([{"id":"a","name":"n","chars":18446744073709551616}])", false, 0, "out of range"},
        {R"([["a","n"]])", false, 0, "3 elements"},
        {R"([["a","n",1,2]])", false, 0, "3 elements"},
        {R"([{"id":"a","name":"\ud800","chars":1}])", false, 0, "surrogate"},
        {"[{\"id\":\"a\",\"name\":\"tab\there\",\"chars\":1}]", false, 0, "control character"},
        {R"([1])", false, 0, "expected a document entry"},
        {R"([{"id":"a","name":"n","chars":1},])", false, 0, "expected a document entry"},
    };
    for (const Case& c : cases) {
        auto r = parse_document_index(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        // Reads the value or the error only where it exists. When the outcome is not the expected
        // one, the check above has already recorded it.
        if (r.ok() && c.ok) {
            EXPECT_EQ(r->size(), c.count) << c.text;
        } else if (!r.ok()) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
            EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
        }
    }
    // The error names where parsing stopped.
    auto r = parse_document_index("[\n  {\"id\": \"a\", \"id\": \"b\"}\n]");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("at line 2 column"), std::string::npos) << r.error();
}

TEST(DocumentIndex, IdTable) {
    struct Case {
        std::string id;
        bool ok;
    };
    // An id becomes a file name, so it is limited to 1 to 32 hexadecimal digits in either case.
    // That leaves no room for dots or slashes, and "../a" cannot lead out of the folder.
    const Case cases[] = {
        {"", false},
        {"0", true},
        {"ABCDEF", true},
        {"abcdef0123456789", true},
        {"xyz", false},
        {"12 3", false},
        {"g1", false},
        {std::string(32, 'f'), true},
        {std::string(33, 'f'), false},
        {"../a", false},
        {"a.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_document_id(c.id), c.ok) << c.id;
}

// ---- loading -------------------------------------------------------------------

TEST_F(LibraryTest, MissingIndexIsAnEmptyLibraryWithoutALineOrAFolder) {
    LogCapture logs;
    LoadedLibrary lib = load_document_library(root_);
    EXPECT_EQ(lib.folder, docs_);
    EXPECT_TRUE(lib.documents.empty());
    EXPECT_FALSE(lib.index_needs_keeping_aside);
    EXPECT_TRUE(logs.summary().empty());
    // Loading only reads: the folder must not appear just because the library was opened.
    EXPECT_FALSE(fs::exists(docs_));
}

TEST_F(LibraryTest, UnusableIndexesStartEmptyAndAreKeptForLater) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        // No line is expected when the index cannot be read as text at all, and one when it is
        // read but does not parse.
        size_t warn_lines;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, 0},
        {"invalid UTF-8", [](const fs::path& p) { write_file(p, "[\xff]"); }, 0},
        {"an object", [](const fs::path& p) { write_file(p, "{"); }, 1},
        {"truncated", [](const fs::path& p) { write_file(p, R"([{"id":"a1","name":"n","chars":1})"); }, 1},
        {"trailing data", [](const fs::path& p) { write_file(p, "[]x"); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without the folder, as the one before may have left index.json as a file
        // or as a folder.
        fs::remove_all(docs_);
        c.make(docs_ / "index.json");
        LogCapture logs;
        LoadedLibrary lib = load_document_library(root_);
        EXPECT_TRUE(lib.documents.empty());
        // This flag is what separates an unusable index from a missing one. It goes on to the
        // DocumentLibrary, whose first save then moves the old file away instead of overwriting
        // it.
        EXPECT_TRUE(lib.index_needs_keeping_aside);
        auto lines = logs.summary();
        // ASSERT, because the next check reads the first line.
        ASSERT_EQ(lines.size(), c.warn_lines);
        if (c.warn_lines) {
            EXPECT_EQ(lines[0].rfind("WARN app_lib::docs::library documents index unreadable: ", 0), 0u) << lines[0];
        }
    }
}

TEST_F(LibraryTest, LoadsEntriesInOrderAndSkipsBadOnes) {
    // Of the six entries two survive: a1, and ABCDEF in its array form. The malformed id and the
    // one that is too long are dropped without a log line, while b2 has no text file and c3 holds
    // half a character, so these two are dropped with a warning each.
    write_file(docs_ / "index.json",
               R"([{"id":"a1","name":"first.txt","chars":99},)"
               R"({"id":"xyz","name":"bad id","chars":1},)"
               R"({"id":"ffffffffffffffffffffffffffffffff0","name":"too long","chars":1},)"
               R"(["ABCDEF","upper.md",3],)"
               R"({"id":"b2","name":"no text file","chars":1},)"
               R"({"id":"c3","name":"bad utf8","chars":1}])");
    write_file(docs_ / "a1.txt", "hello");
    write_file(docs_ / "ABCDEF.txt", "abc");
    write_file(docs_ / "c3.txt", "\xC3");
    // The file exists, so the entry can be missing from the result only because its id was
    // refused.
    write_file(docs_ / "xyz.txt", "never read");
    LogCapture logs;
    LoadedLibrary lib = load_document_library(root_);
    ASSERT_EQ(lib.documents.size(), 2u);
    EXPECT_EQ(lib.documents[0].id, "a1");
    EXPECT_EQ(lib.documents[0].chars, 99u);  // as recorded, not recounted
    EXPECT_EQ(lib.documents[0].text, "hello");
    EXPECT_EQ(lib.documents[1].id, "ABCDEF");
    EXPECT_FALSE(lib.index_needs_keeping_aside);
    auto lines = logs.summary();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("WARN app_lib::docs::library document b2 unreadable, skipped: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("WARN app_lib::docs::library document c3 unreadable, skipped: ", 0), 0u) << lines[1];
    // Nothing is rewritten at start-up.
    EXPECT_NE(read_file(docs_ / "index.json").find("xyz"), std::string::npos);
}

// Two entries naming one text file: the first is kept, and no removal may
// delete a text that an entry still in the library names.
TEST_F(LibraryTest, AnIdListedTwiceLoadsOnceAndKeepsItsText) {
    // The second entry for a1 uses the array form, so the check for repeated ids has to work on
    // parsed entries.
    write_file(docs_ / "index.json",
               R"([{"id":"a1","name":"first.txt","chars":5},)"
               R"({"id":"b2","name":"other.txt","chars":5},)"
               R"(["a1","copy.txt",5]])");
    write_file(docs_ / "a1.txt", "alpha");
    write_file(docs_ / "b2.txt", "bravo");
    LogCapture logs;
    LoadedLibrary loaded = load_document_library(root_);
    ASSERT_EQ(loaded.documents.size(), 2u);
    EXPECT_EQ(loaded.documents[0].name, "first.txt");
    EXPECT_EQ(loaded.documents[1].id, "b2");
    EXPECT_EQ(logs.summary(), std::vector<std::string>{
                                  "WARN app_lib::docs::library document a1 is listed more than once, later entry skipped"});

    // The documents are moved out of the loaded result, which is not used for them afterwards.
    DocumentLibrary lib(loaded.folder, std::move(loaded.documents));
    ASSERT_TRUE(remove_document(lib, "a1").ok());
    EXPECT_FALSE(fs::exists(docs_ / "a1.txt"));
    // With the duplicate gone, no other entry names a1.txt, so the text is deleted and the new
    // index lists b2 alone.
    EXPECT_EQ(*parse_document_index(read_file(docs_ / "index.json")), (std::vector<DocumentInfo>{{"b2", "other.txt", 5}}));

    // Held twice in memory all the same, or under ids that differ only in case
    // (one file on Windows): the text stays while the other entry is there.
    for (const char* other : {"c3", "C3"}) {
        SCOPED_TRACE(other);
        write_file(docs_ / "c3.txt", "charlie");
        // Built by hand, because the loader would have dropped a second entry with the same id.
        DocumentLibrary twice(docs_, {{"c3", "one.txt", 7, "charlie"}, {other, "two.txt", 7, "charlie"}});
        ASSERT_TRUE(remove_document(twice, "c3").ok());
        // Exactly one entry goes even when both have the same id, and it is the first.
        ASSERT_EQ(twice.documents.size(), 1u);
        EXPECT_EQ(twice.documents[0].name, "two.txt");
        EXPECT_EQ(read_file(docs_ / "c3.txt"), "charlie");
    }
}

TEST_F(LibraryTest, SavedLibraryLoadsBackTheSame) {
    fs::create_directories(docs_);
    DocumentLibrary lib(docs_, {});
    // The names and texts cover a quoted name and a text beyond ASCII; the .pdf entry shows that
    // add_document takes text already extracted and does not look at the type.
    for (auto [name, text] : {std::pair{"b.txt", "bee"}, {"a \"q\".md", "\xC3\xA9t\xC3\xA9"}, {"c.pdf", "sea"}}) {
        auto added = add_document(lib, name, text);
        ASSERT_TRUE(added.ok()) << added.error();
    }
    // Reads everything again from disk, so the comparison below covers what was written and not
    // what is in memory.
    auto again = load_document_library(root_);
    ASSERT_EQ(again.documents.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again.documents[i].id, lib.documents[i].id);
        EXPECT_EQ(again.documents[i].name, lib.documents[i].name);
        EXPECT_EQ(again.documents[i].chars, lib.documents[i].chars);
        EXPECT_EQ(again.documents[i].text, lib.documents[i].text);
    }
    // The count is in characters, not bytes: this text takes five bytes in UTF-8 but has three
    // characters.
    EXPECT_EQ(again.documents[1].chars, 3u);
    // The index is written to this temporary name and then renamed, so none may be left after a
    // successful save.
    EXPECT_FALSE(fs::exists(docs_ / "index.json.tmp"));
}

// ---- rewriting -----------------------------------------------------------------

TEST_F(LibraryTest, AnUnreadableIndexIsKeptAsideBeforeTheFirstRewrite) {
    write_file(docs_ / "index.json", "{ not an index");
    write_file(docs_ / "index.json.bak", "an older backup");
    LoadedLibrary loaded = load_document_library(root_);
    // The third argument carries the flag from loading to the first save; without it the old index
    // would simply be replaced.
    DocumentLibrary lib(loaded.folder, std::move(loaded.documents), loaded.index_needs_keeping_aside);
    LogCapture logs;
    {
        // save_document_index is called with the library's mutex held. add_document and
        // remove_document are called without it throughout these tests.
        std::lock_guard lock(lib.mutex);
        ASSERT_TRUE(save_document_index(lib).ok());
        ASSERT_TRUE(save_document_index(lib).ok());  // the second one keeps nothing more
    }
    EXPECT_EQ(read_file(docs_ / "index.json"), "[]");
    EXPECT_EQ(read_file(docs_ / "index.json.bak"), "an older backup");
    // The name index.json.bak is taken by an older backup, which must survive, so the next free
    // number is used.
    EXPECT_EQ(read_file(docs_ / "index.json.bak.1"), "{ not an index");
    EXPECT_FALSE(fs::exists(docs_ / "index.json.bak.2"));
    auto lines = logs.summary();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN app_lib::docs::library unreadable documents index kept aside as " +
                            (docs_ / "index.json.bak.1").string());
}

TEST_F(LibraryTest, RemovingKeepsOrderRewritesAndDeletesTheText) {
    fs::create_directories(docs_);
    DocumentLibrary lib(docs_, {});
    // Each name also serves as the text of its document.
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(add_document(lib, n, n).ok());
    const std::string b = lib.documents[1].id;

    // Removing an id that is not there succeeds and returns the list unchanged, so a repeated
    // request does no harm.
    auto unknown = remove_document(lib, "0000");
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->size(), 3u);

    auto left = remove_document(lib, b);
    ASSERT_TRUE(left.ok()) << left.error();
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ((*left)[0].name, "a.txt");
    EXPECT_EQ((*left)[1].name, "c.txt");
    EXPECT_FALSE(fs::exists(docs_ / (b + ".txt")));
    // The list returned to the caller and the list on disk have to agree after a removal.
    EXPECT_EQ(*parse_document_index(read_file(docs_ / "index.json")), *left);

    // Walks the list returned by the earlier call, not lib.documents, which shrinks with each
    // removal.
    for (auto& d : *left) ASSERT_TRUE(remove_document(lib, d.id).ok());
    EXPECT_EQ(read_file(docs_ / "index.json"), "[]");
}

TEST_F(LibraryTest, AFailedRewriteStillRemovesAndReportsSave) {
    fs::create_directories(docs_);
    DocumentLibrary lib(docs_, {});
    ASSERT_TRUE(add_document(lib, "a.txt", "alpha").ok());
    const std::string id = lib.documents[0].id;
    // "index.json" as a non-empty folder: the rename over it fails for anyone.
    fs::remove(docs_ / "index.json");
    // write_file creates the parent folders, so this turns index.json into a folder. A file cannot
    // be renamed over a folder.
    write_file(docs_ / "index.json" / "blocker", "x");

    LogCapture logs;
    auto left = remove_document(lib, id);
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(left.error().rfind("Could not save the document: ", 0), 0u) << left.error();
    EXPECT_TRUE(lib.documents.empty());            // not undone
    EXPECT_TRUE(fs::exists(docs_ / (id + ".txt")));  // the text stays
    auto lines = logs.summary();
    ASSERT_EQ(lines.size(), 1u);
    // The log line carries the same text that the caller receives, and there is just one.
    EXPECT_EQ(lines[0], "ERROR app_lib::docs_commands remove document failed: " + left.error());
}

TEST_F(LibraryTest, AFullDiskLeavesTheFilesAsTheyWere) {
    // A small file system of its own, so that it can be filled without touching the disk the other
    // tests use.
    test_support::SmallDisk disk(256 * 1024);
    // Skips where such a disk cannot be mounted, and gives the reason.
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    const fs::path folder = disk.path() / "documents";
    DocumentLibrary lib(folder, {});
    ASSERT_TRUE(add_document(lib, "a.txt", "alpha").ok());
    ASSERT_TRUE(add_document(lib, "b.txt", "beta").ok());
    const std::string a = lib.documents[0].id, b = lib.documents[1].id;
    const std::string index = read_file(folder / "index.json");
    ASSERT_TRUE(disk.fill()) << disk.free_blocks() << " blocks still free";
    // Sorted, because directory_iterator gives no fixed order and the two listings are compared as
    // they are.
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = files();

    auto removed = remove_document(lib, a);
    ASSERT_FALSE(removed.ok());
    // The message names the temporary file: the new index is written there first, so a full disk
    // fails before the old one is touched.
    EXPECT_EQ(removed.error(), "Could not save the document: index.json.tmp: No space left on device");
    auto added = add_document(lib, "c.txt", "gamma");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), "Could not save the document: No space left on device");
    // The index on disk still lists the removed document, and its text is still there, so the two
    // remain consistent with each other.
    EXPECT_EQ(read_file(folder / "index.json"), index);
    EXPECT_EQ(files(), before) << "no temporary file, no new text, the removed text kept";
    // Memory and disk differ at this point: the removal stands in memory, while the failed
    // addition left no entry.
    ASSERT_EQ(lib.documents.size(), 1u);

    disk.make_room();
    // Saving writes the whole list from memory, so this one addition also brings the earlier
    // removal to disk. The index then holds b and the new document.
    ASSERT_TRUE(add_document(lib, "c.txt", "gamma").ok());
    auto listed = parse_document_index(read_file(folder / "index.json"));
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, b);
    EXPECT_EQ((*listed)[1].name, "c.txt");
}

TEST_F(LibraryTest, DeletingAMissingTextIsOneWarning) {
    LogCapture logs;
    // Not even the folder exists here. The failure is logged and not reported to the caller, as
    // the document is already out of the index by the time its text is deleted.
    delete_document_text(docs_, "abc");
    auto lines = logs.summary();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN app_lib::docs::library could not delete document text abc: ", 0), 0u) << lines[0];
}

TEST(DocumentInfoJson, CompactAndOrdered) {
    // Unlike the index file, this form has no white space, but its keys come in the same order.
    EXPECT_EQ(document_infos_json({}).dump(), "[]");
    EXPECT_EQ(document_infos_json({{"a1", "x", 2}, {"b", "y", 0}}).dump(),
              R"([{"id":"a1","name":"x","chars":2},{"id":"b","name":"y","chars":0}])");
}

}  // namespace
