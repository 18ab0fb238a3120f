#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.h"
#include "docs/library.h"
#include "docs_commands/docs_commands.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;
using namespace app;
using app::test_support::LogCapture;

namespace {

fs::path make_temp_dir() { return test_support::make_temp_dir("quorvinel-doccmd"); }
using test_support::read_file;
using test_support::write_file;

// Commands' view of the shell: posted work runs on the test's thread when it
// asks; the dialog answers with what the test set.
class FakeApp : public AppHandle {
public:
    void exit(int) override {}
    Status emit_all(const std::string&, const nlohmann::ordered_json&) override { return Status::success(); }
    ShellWindow* window(const std::string&) override { return nullptr; }
    StateRegistry& states() override { return registry; }
    void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
    Status create_tray(TrayConfig) override { return Status::success(); }
    // Runs inline, so a function posted to the main thread has finished when this returns and no
    // event loop is needed.
    void post_main(std::function<void()> fn) override { fn(); }
    void open_files_dialog(const OpenFilesDialog& d, std::function<void(std::vector<std::string>)> done) override {
        seen = d;
        // Answers before returning. With no answer set, the callback goes away on return, and that
        // is how the caller can learn that no reply will come.
        if (answer) done(*answer);
        // else: the callback is dropped unanswered
    }

    StateRegistry registry;
    OpenFilesDialog seen;
    // Unset means the picker never replies; an empty list means the user cancelled; otherwise
    // these are the chosen paths.
    std::optional<std::vector<std::string>> answer;
};

// Each é takes two bytes in UTF-8 but is one character, so n of them make 2n bytes, and a cut made
// by bytes would show up as a wrong length.
std::string repeat_e_acute(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "\xC3\xA9";
    return out;
}

class DocsCommandsTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(root_); }
    // Inputs go under "in", apart from the library's folder under "data", so they cannot be
    // mistaken for stored texts.
    std::string file(const std::string& name, std::string_view bytes) {
        fs::create_directories(root_ / "in");
        write_file(root_ / "in" / name, bytes);
        return (root_ / "in" / name).string();
    }
    // Text extraction without files: the text is that many 'x's, given by the
    // folder ("7/name") or by the name's start ("7-name").
    static Result<std::string> fake_extract(const fs::path& p) {
        std::string n = p.filename().string();
        // The folder is looked at first, so "7/1-0" gives seven characters while its file name
        // stays "1-0"; that lets a test replace a document with a text of another length.
        if (p.has_parent_path()) return std::string(std::stoul(p.parent_path().filename().string()), 'x');
        if (n == "throw") throw std::runtime_error("extractor gave up");
        // The prefix is 25 characters, so 25 + 1974 = 1999 units come before the emoji, which
        // needs two and straddles a limit of 2000.
        if (n == "fail-emoji") return err(std::string("Could not read the file: ") + std::string(1974, 'e') + "\xF0\x9F\x98\x80!");
        if (n.rfind("fail", 0) == 0) return err(std::string("Could not read the file: ") + repeat_e_acute(5000));
        // "600000-a" gives 600,000 characters; the part after the dash only keeps names apart.
        return std::string(std::stoul(n.substr(0, n.find('-'))), 'x');
    }
    // Must be declared before lib_, whose initialiser uses it; members are built in declaration
    // order.
    fs::path root_ = make_temp_dir();
    DocumentLibrary lib_{root_ / "data" / "documents", {}};
};

TEST_F(DocsCommandsTest, PickerAskedForDocumentsAndCancelReturnsTheLibrary) {
    FakeApp app;
    ASSERT_TRUE(add_document(lib_, "kept.txt", "kept").ok());
    app.answer = std::vector<std::string>{};
    // Capture starts after the set-up above, so the one expected line comes from the command
    // alone.
    LogCapture logs;
    auto r = add_documents(app, lib_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(app.seen.title, "Add documents for AI answers");
    EXPECT_EQ(app.seen.filter_name, "Documents");
    EXPECT_EQ(app.seen.extensions, (std::vector<std::string>{"pdf", "docx", "txt", "md"}));
    EXPECT_TRUE(app.seen.multiple);
    EXPECT_EQ(add_documents_result_json(*r).dump(),
              R"({"documents":[{"id":")" + lib_.documents[0].id + R"(","name":"kept.txt","chars":4}],"failures":[]})");
    EXPECT_EQ(logs.summary(), (std::vector<std::string>{"INFO app_lib::docs_commands add documents: added=0 failed=0 total=1"}));
}

TEST_F(DocsCommandsTest, APickerThatNeverAnswersIsAClosedChannel) {
    FakeApp app;  // no answer: the callback is dropped
    auto r = add_documents(app, lib_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The file picker closed unexpectedly");
}

TEST_F(DocsCommandsTest, RealFilesThroughTheCommand) {
    FakeApp app;
    app.answer = std::vector<std::string>{file("a.txt", "alpha\n\n\nbeta"), "", file("scan.exe", "x"),
                                          (root_ / "in" / "gone.md").string(), file("b\xC3\xA9.md", "\xC3\xA9t\xC3\xA9")};
    LogCapture logs;
    auto r = add_documents(app, lib_);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->documents.size(), 2u);
    EXPECT_EQ(r->documents[0].name, "a.txt");
    // The three line breaks shrink to two before counting: 5 + 2 + 4 = 11.
    EXPECT_EQ(r->documents[0].chars, 11u);
    // "été" is five bytes but three characters; the count is in characters.
    EXPECT_EQ(r->documents[1].chars, 3u);
    EXPECT_EQ(read_file(lib_.folder / (r->documents[0].id + ".txt")), "alpha\n\nbeta");
    ASSERT_EQ(r->failures.size(), 2u);  // the empty entry leaves no trace
    EXPECT_EQ(r->failures[0].name, "scan.exe");
    EXPECT_EQ(r->failures[0].message, "Only PDF, DOCX, TXT and MD files are supported");
    EXPECT_EQ(r->failures[1].name, "gone.md");
    EXPECT_EQ(r->failures[1].message, "Could not read the file: No such file or directory");
    EXPECT_EQ(logs.summary(),
              (std::vector<std::string>{
                  "INFO app_lib::docs_commands document added: chars=11",
                  "WARN app_lib::docs_commands document not added: Only PDF, DOCX, TXT and MD files are supported",
                  "WARN app_lib::docs_commands document not added: Could not read the file: No such file or directory",
                  "INFO app_lib::docs_commands document added: chars=3",
                  "INFO app_lib::docs_commands add documents: added=2 failed=2 total=2"}));
    // The index on disk is what memory holds.
    EXPECT_EQ(*parse_document_index(read_file(lib_.folder / "index.json")), r->documents);
}

TEST_F(DocsCommandsTest, CountLimitAndReplacementByName) {
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) names.push_back("1-" + std::to_string(i));
    auto r = add_document_files(lib_, names, fake_extract);
    ASSERT_TRUE(r.failures.empty());
    ASSERT_EQ(r.documents.size(), 50u);
    // Copied now, because the replacement below takes this document out of first place.
    const std::string first_id = lib_.documents[0].id;

    // A 51st name is refused; a known name replaces and moves to the end.
    r = add_document_files(lib_, {"1-new", "7/1-0"}, fake_extract);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].name, "1-new");
    EXPECT_EQ(r.failures[0].message, "You can add up to 50 documents");
    ASSERT_EQ(r.documents.size(), 50u);
    EXPECT_EQ(r.documents.back().name, "1-0");
    EXPECT_EQ(r.documents.back().chars, 7u);
    EXPECT_EQ(r.documents.front().name, "1-1");
    EXPECT_FALSE(fs::exists(lib_.folder / (first_id + ".txt")));  // the replaced text is gone
    size_t texts = 0;
    for (auto& e : fs::directory_iterator(lib_.folder)) texts += e.path().extension() == ".txt";
    EXPECT_EQ(texts, 50u);  // a refused file leaves nothing behind
}

TEST_F(DocsCommandsTest, CharacterLimitIsCheckedFileByFile) {
    // 1,500,000 in the library; a batch of 600,000, 500,000 and 400,000.
    ASSERT_TRUE(add_document(lib_, "base", std::string(1500000, 'b')).ok());
    // Against the limit of 2,000,000: 1,500,000 + 600,000 is refused, 1,500,000 + 500,000 fits
    // exactly, and then 400,000 more is refused. A refusal does not stop the batch.
    auto r = add_document_files(lib_, {"600000-a", "500000-b", "400000-c"}, fake_extract);
    const std::string too_large = "Documents can hold about 500 pages in total \u2014 remove some first";
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failures[0].name, "600000-a");
    EXPECT_EQ(r.failures[0].message, too_large);
    EXPECT_EQ(r.failures[1].name, "400000-c");  // the 500,000 before it filled the library
    ASSERT_EQ(r.documents.size(), 2u);
    EXPECT_EQ(r.documents[1].chars, 500000u);
    // Replacing counts the others only: "base" may grow to exactly the limit.
    ASSERT_TRUE(add_document(lib_, "base", std::string(1500000, 'c')).ok());
    EXPECT_FALSE(add_document(lib_, "base", std::string(1500001, 'c')).ok());
}

TEST_F(DocsCommandsTest, HugeCharacterCountsInAHandEditedIndexDoNotWrapPastTheLimit) {
    // Each library's total wraps round to a small number in 64 bits.
    const std::vector<std::vector<std::string>> libraries = {
        {"18446744073709551615"},
        {"9223372036854775808", "9223372036854775808"},
        {"18446744073709551000", "1000"},
    };
    for (const auto& counts : libraries) {
        fs::remove_all(root_ / "data");
        fs::create_directories(lib_.folder);
        std::string index = "[";
        for (size_t i = 0; i < counts.size(); ++i) {
            const std::string id = "abc" + std::to_string(i);
            write_file(lib_.folder / (id + ".txt"), "text");
            index += (i ? "," : "") + std::string("{\"id\":\"") + id + "\",\"name\":\"doc" + std::to_string(i) +
                     "\",\"chars\":" + counts[i] + "}";
        }
        write_file(lib_.folder / "index.json", index + "]");
        LoadedLibrary loaded = load_document_library(root_ / "data");
        ASSERT_EQ(loaded.documents.size(), counts.size());
        lib_.documents = std::move(loaded.documents);

        auto r = add_document(lib_, "small.txt", "small");
        EXPECT_FALSE(r.ok()) << counts[0];
        if (r.ok()) continue;
        EXPECT_EQ(r.error(), "Documents can hold about 500 pages in total \u2014 remove some first");
        EXPECT_EQ(lib_.documents.size(), counts.size());
    }
}

TEST_F(DocsCommandsTest, LongFailureMessagesAreCutAndAnExtractorThatThrowsIsARead) {
    auto r = add_document_files(lib_, {"fail-1", "throw", "fail-emoji"}, fake_extract);
    ASSERT_EQ(r.failures.size(), 3u);
    const std::string& m = r.failures[0].message;
    // The 25 one-byte characters of the prefix plus 1975 two-byte ones: 25 + 3950 = 3975 bytes.
    EXPECT_EQ(m.size(), 25u + 2 * (2000u - 25u));  // 2000 characters, none cut in half
    EXPECT_EQ(m.rfind("Could not read the file: \xC3\xA9", 0), 0u);
    // The exception is turned into this file's failure, and the batch goes on to the next name.
    EXPECT_EQ(r.failures[1].message, "Could not read the file: the extraction failed: extractor gave up");
    // The page counts UTF-16 units: an emoji at unit 1999 would make 2001.
    EXPECT_EQ(r.failures[2].message, "Could not read the file: " + std::string(1974, 'e'));
}

TEST_F(DocsCommandsTest, SaveFailures) {
    // The folder cannot be made: a file stands where it should be.
    fs::create_directories(root_ / "data");
    write_file(root_ / "data" / "documents", "not a folder");
    auto r = add_document(lib_, "a.txt", "alpha");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Could not save the document: ", 0), 0u) << r.error();
    // When the folder cannot be made, nothing enters the list in memory.
    EXPECT_TRUE(lib_.documents.empty());
    fs::remove(root_ / "data" / "documents");

    // The index cannot be renamed: the document stays, as does its text.
    fs::create_directories(lib_.folder / "index.json" / "blocker");
    r = add_document(lib_, "b.txt", "beta");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Could not save the document: ", 0), 0u) << r.error();
    ASSERT_EQ(lib_.documents.size(), 1u);
    EXPECT_TRUE(fs::exists(lib_.folder / (lib_.documents[0].id + ".txt")));
}

TEST(DocumentIds, FormatAndUniqueness) {
    // Both numbers are written in hex, the second padded to four digits: 0 and 0 give "0" +
    // "0000".
    EXPECT_EQ(format_document_id(0, 0), "00000");
    EXPECT_EQ(format_document_id(0x1890abcdef123456ull, 0x2a), "1890abcdef123456002a");
    // The padding is a minimum, not a cut: 0x12345 keeps its five digits, giving "1" + "12345".
    EXPECT_EQ(format_document_id(1, 0x12345), "112345");
    std::string a = make_document_id(), b = make_document_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 20u);
    EXPECT_TRUE(is_valid_document_id(a));
}

TEST_F(DocsCommandsTest, ConcurrentImportsInterleaveOnlyAtTheLock) {
    std::vector<std::thread> threads;
    // Four threads with ten names each: the thread number keeps the names distinct, and 40 stays
    // under the limit of 50, so no import may be refused or replace another. Each thread copies t
    // because the loop goes on changing it.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::string> names;
            for (int i = 0; i < 10; ++i) names.push_back("3-" + std::to_string(t) + "-" + std::to_string(i));
            add_document_files(lib_, names, fake_extract);
        });
    // The list is read without a lock below, so the writers must have ended.
    for (auto& th : threads) th.join();
    EXPECT_EQ(lib_.documents.size(), 40u);
    // Reloading shows that the index left on disk has all the documents, in the same order as
    // memory.
    auto loaded = load_document_library(root_ / "data");
    EXPECT_EQ(document_infos(loaded.documents), document_infos(lib_.documents));
}

}  // namespace
