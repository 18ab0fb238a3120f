// The pages' key-value store: file-name check, atomic and delayed writes,
// flushing on quit, unreadable files kept aside, and the bridge operations.
#include "shell/page_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/small_disk.h"

using app::shell::ordered_json;
using app::shell::PageStoreFacility;

namespace {

// Built on the first call and handed back by later ones. It is never deleted, so no Qt teardown
// runs at exit. The argument count and array are static because QCoreApplication keeps references
// to them for as long as it lives.
QCoreApplication& qapp() {
    static int argc = 1;
    static char name[] = "shell_page_store_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop until `done` or `limit_ms` passed; returns `done()`.
bool pump_until(const std::function<bool()>& done, int limit_ms = 5000) {
    // The condition is tested before the clock, so one that already holds returns at once without
    // running any events.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked afresh rather than remembered, so a condition that came true in the last round of
    // events still counts after the limit has passed. `done` must therefore bear being called once
    // more than the loop needs.
    return done();
}

// The condition never holds, so the loop runs for the full time. A plain sleep would not do: Qt
// timers of this thread fire while its events are processed.
void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

// The marker for a file that cannot be opened is not valid JSON and differs from the empty string
// an empty file gives, so the two cases stay apart in comparisons.
std::string read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
}

// The ASSERT macros leave this function, not the calling test, so after a failure the test is
// marked failed but runs on. The bytes reach the file when `f` closes at the end of the scope.
void write_raw(const QString& path, const std::string& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
}

// The last argument turns exceptions off: text that does not parse gives a discarded value.
// Indexing such a value by key throws, so a missing file cannot pass a check by accident.
ordered_json parse_file(const QString& path) {
    return ordered_json::parse(read_all(path), nullptr, false);
}

// Google Test builds a new object of this class for each test, so no test sees another's folder.
// The temporary folder is removed with the object.
class PageStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        // A fatal failure in SetUp keeps the test body from running, so no test works on an
        // invalid path.
        ASSERT_TRUE(tmp_.isValid());
        // A folder that does not exist yet: the store must create it on write.
        data_dir_ = tmp_.filePath("share/com.vessiront.desktop");
    }

    // Worked out on each call, so a test that points `data_dir_` elsewhere moves this path too.
    QString file() const { return data_dir_ + "/vessiront.json"; }
    // Hidden and system entries are asked for as well, so a leftover temporary file with a leading
    // dot would show up in the comparisons. A folder that does not exist gives an empty list.
    QStringList folder_entries() const {
        return QDir(data_dir_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    // Each call makes a store with nothing in memory. A second one over the same folder stands for
    // the program starting again.
    std::unique_ptr<PageStoreFacility> facility() {
        return std::make_unique<PageStoreFacility>(data_dir_.toStdString());
    }
    // Returns the resource id that the other operations take. A failed load marks the test as
    // failed and gives -1, so the error value is never dereferenced.
    int64_t load(PageStoreFacility& f, int autosave_ms) {
        auto rid = f.load("vessiront.json", autosave_ms);
        EXPECT_TRUE(rid.ok()) << rid.error();
        return rid.ok() ? *rid : -1;
    }

    QTemporaryDir tmp_;
    // Handed to the store when that is built, so a test that wants another folder must change it
    // before calling facility().
    QString data_dir_;
};

TEST_F(PageStoreTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    auto f = facility();
    // With a delay of 60 s the auto-save cannot come due during the test, so each write seen here
    // comes from save().
    const int64_t rid = load(*f, 60000);
    EXPECT_FALSE(QDir(data_dir_).exists()) << "loading must write nothing";

    const std::string big(2 * 1024 * 1024, 'x');
    ASSERT_TRUE(f->set(rid, "script", "Hi — there\n").ok());
    ASSERT_TRUE(f->set(rid, "settings", {{"speedPxPerSec", 12.5}, {"floatingX", nullptr}}).ok());
    ASSERT_TRUE(f->set(rid, "notes", big).ok());
    ASSERT_TRUE(f->save(rid).ok());

    // The whole listing is compared, so any extra entry fails the check, whatever its name.
    EXPECT_EQ(folder_entries(), QStringList{"vessiront.json"});
    ordered_json first = parse_file(file());
    ASSERT_TRUE(first.is_object());
    // Comparing the dumped text checks the key order too: script, settings, notes, as they were
    // first set.
    EXPECT_EQ(first.dump(), (ordered_json{{"script", "Hi — there\n"},
                                          {"settings", {{"speedPxPerSec", 12.5}, {"floatingX", nullptr}}},
                                          {"notes", big}})
                                .dump());

    // A reader holding the old file keeps seeing it whole: the new content
    // arrives as a new file renamed over the old name, not by rewriting it.
    struct stat before {};
    ASSERT_EQ(::stat(file().toLocal8Bit().constData(), &before), 0);
    // An open descriptor belongs to the file itself and not to its name, so it still reaches the
    // old content after a rename has put another file there.
    int reader = ::open(file().toLocal8Bit().constData(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(f->set(rid, "notes", "short").ok());
    ASSERT_TRUE(f->save(rid).ok());
    struct stat after {};
    ASSERT_EQ(::stat(file().toLocal8Bit().constData(), &after), 0);
    // While `reader` is open the old inode cannot be freed and given out again, so equal numbers
    // would mean that the file was rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    std::string old_bytes;
    char buf[65536];
    // The old file holds a 2 MiB value and the buffer 65536 bytes, so at least 33 reads return
    // data (32 would cover the value alone). The loop ends on 0 at the end of the file and on -1
    // for an error.
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) old_bytes.append(buf, size_t(n));
    ::close(reader);
    EXPECT_EQ(ordered_json::parse(old_bytes, nullptr, false), first);
    EXPECT_EQ(parse_file(file())["notes"], "short");
    EXPECT_EQ(folder_entries(), QStringList{"vessiront.json"});
}

TEST_F(PageStoreTest, RefusesEveryOtherFileName) {
    // Near misses of the one allowed name: other case, a trailing space or slash, a path in front.
    // The last entry gives its length, 14 + 1 + 4 = 19, so the text after the NUL stays in the
    // string; a comparison that stops at the NUL would see the allowed name.
    const std::string bad[] = {
        "",
        "other.json",
        "../vessiront.json",
        "./vessiront.json",
        "sub/vessiront.json",
        "vessiront.json/",
        "/tmp/vessiront.json",
        "VESSIRONT.JSON",
        "vessiront.json ",
        "vessiront.json.bak",
        "..",
        "..\\vessiront.json",
        std::string("vessiront.json\0.txt", 19),
    };
    auto f = facility();
    for (const std::string& name : bad) {
        // Dumping the name as JSON escapes the NUL, so the trace shows the full name.
        SCOPED_TRACE(ordered_json(name).dump());
        for (const char* op : {"load", "get_store"}) {
            // Both operations get the same arguments, and the error text is checked so that a
            // refusal for some other reason does not pass.
            auto r = f->handle(op, {{"path", name}, {"autoSave", 300}});
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find("only the file name \"vessiront.json\""), std::string::npos) << r.error();
        }
    }
    // Lists the temporary root and not the data folder, because a name starting with "../" would
    // land outside the latter.
    EXPECT_EQ(QDir(tmp_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{})
        << "nothing may be created anywhere";
    // The refusals must not leave the store unusable for the right name.
    EXPECT_TRUE(f->load("vessiront.json").ok());
}

TEST_F(PageStoreTest, BurstOfChangesGivesOneWriteAfterTheLast) {
    auto f = facility();
    const int64_t rid = load(*f, 300);

    // Changes every 40 ms for about 0.6 s: each restarts the delay, so nothing
    // may be written before the burst ends.
    QElapsedTimer gap;
    // Stays true once set. From then on a write during the burst proves nothing, since the delay
    // may really have run out between two changes.
    bool slow_loop = false;
    for (int i = 0; i < 15; ++i) {
        gap.restart();
        ASSERT_TRUE(f->set(rid, "script", "draft " + std::to_string(i)).ok());
        pump_for(40);
        // A round should take about 40 ms. Past 250 ms it comes too near the 300 ms delay to tell
        // a restarted timer from an expired one.
        slow_loop = slow_loop || gap.elapsed() > 250;
        if (!slow_loop) {
            ASSERT_EQ(f->writes_done(), 0u) << "written during the burst, at change " << i;
        }
    }
    if (slow_loop) GTEST_SKIP() << "event loop too slow here to tell a restarted delay from an expired one";

    ASSERT_TRUE(pump_until([&] { return f->writes_done() > 0; }));
    // More than twice the 300 ms delay, so a second write left over from an earlier change would
    // have happened by now.
    pump_for(700);
    EXPECT_EQ(f->writes_done(), 1u);
    // The counter runs from 0 to 14, so this is the last draft and not the one that started the
    // delay.
    EXPECT_EQ(parse_file(file())["script"], "draft 14");

    // A later change is written again.
    ASSERT_TRUE(f->set(rid, "notes", "n").ok());
    ASSERT_TRUE(pump_until([&] { return f->writes_done() == 2; }));
    EXPECT_EQ(parse_file(file())["notes"], "n");
}

TEST_F(PageStoreTest, PendingChangeReachesDiskOnQuit) {
    struct Case {
        const char* name;
        // Takes the owning pointer by reference so that a case can destroy the store through it.
        std::function<void(std::unique_ptr<PageStoreFacility>&)> quit;
    };
    const Case cases[] = {
        {"flush_all", [](auto& f) { f->flush_all(); }},
        {"aboutToQuit",
         [](auto&) {
             // quit() has no effect before the event loop runs, so it is queued and fires as soon
             // as exec() starts. Leaving exec() then emits aboutToQuit, and the store must write
             // by itself.
             QTimer::singleShot(0, [] { QCoreApplication::quit(); });
             QCoreApplication::exec();
         }},
        {"destroyed", [](auto& f) { f.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the new store loads. The file of the previous case would otherwise be
        // read, and the check that nothing is on disk yet would fail.
        QFile::remove(file());
        auto f = facility();
        // A delay far beyond the test, so only the quit path can write.
        const int64_t rid = load(*f, 60 * 60 * 1000);
        ASSERT_TRUE(f->set(rid, "script", std::string("edited before ") + c.name).ok());
        ASSERT_FALSE(QFile::exists(file()));
        c.quit(f);
        EXPECT_EQ(parse_file(file())["script"], std::string("edited before ") + c.name);
        // The pointer is empty after the "destroyed" case. In the others a second flush must find
        // nothing to do, so the count stays at 1.
        if (f) {
            f->flush_all();  // nothing pending any more
            EXPECT_EQ(f->writes_done(), 1u);
        }
    }
}

// A full disk fails the write at its data, after the file was created: the
// last good file must stay, one line must say so, and the next change after
// room is made must be written.
TEST_F(PageStoreTest, AFullDiskKeepsTheLastGoodFileUntilThereIsRoom) {
    // Declared before the store, so it is destroyed after it: the store's last flush still finds
    // this object alive.
    app::test_support::SmallDisk disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    // Set before facility() is called, since the store is given its folder when it is built.
    data_dir_ = QString::fromStdString((disk.path() / "com.vessiront.desktop").string());

    auto f = facility();
    const int64_t rid = load(*f, 10);
    ASSERT_TRUE(f->set(rid, "script", "# Saved").ok());
    ASSERT_TRUE(f->save(rid).ok());
    const std::string good = read_all(file());
    ASSERT_TRUE(disk.fill()) << disk.free_blocks() << " blocks still free";

    // Started after the good save, so the summary holds what the failures log and nothing from the
    // set-up.
    app::test_support::LogCapture logs;
    // Three edits bring three failed auto-saves with a delay of 10 ms, yet a single log line is
    // expected below: repeated failures must not fill the log.
    for (const char* edit : {"# Lost 1", "# Lost 2", "# Lost 3"}) {
        ASSERT_TRUE(f->set(rid, "script", edit).ok());
        pump_for(60);  // the auto-save runs and fails
        EXPECT_EQ(read_all(file()), good) << "after " << edit;
    }
    // An explicit save hands its error to the caller. The log still has one line afterwards, so
    // this failure adds none.
    auto saved = f->save(rid);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find("No space left on device"), std::string::npos) << saved.error();
    EXPECT_EQ(read_all(file()), good);
    EXPECT_EQ(folder_entries(), QStringList{"vessiront.json"}) << "no temporary file may stay";
    const auto lines = logs.summary();
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    // rfind with position 0 tests for a prefix. What follows it is the detail of the failure,
    // which is left open.
    EXPECT_EQ(lines[0].rfind("WARN app_lib::shell::store auto-save failed: the page store could not be written: ", 0),
              0u)
        << lines[0];

    // The program ends (the quit's flush fails too) and starts again on the full disk.
    f.reset();
    EXPECT_EQ(read_all(file()), good);
    f = facility();
    const int64_t again = load(*f, 10);
    // The first star opens the result and the second the optional value in it. The lost edits were
    // never on disk, so the restarted store sees the last good text.
    EXPECT_EQ(**f->get(again, "script"), "# Saved");

    disk.make_room();
    ASSERT_TRUE(f->set(again, "script", "# After room").ok());
    // The count belongs to the new store object and starts from zero, so 1 is the first write
    // since the restart.
    ASSERT_TRUE(pump_until([&] { return f->writes_done() == 1; }));
    EXPECT_EQ(parse_file(file())["script"], "# After room");
}

TEST_F(PageStoreTest, UnreadableFileIsKeptAsideAndLoadReportsIt) {
    // Two kinds of fault: text that is not valid JSON or UTF-8, and valid JSON whose top level is
    // an array or a string. A store file must be an object.
    const std::string contents[] = {
        "{",
        "",
        "[1, 2]",
        "\"a text\"",
        "{\"script\": \"x\"} trailing",
        std::string("\xff\xfe{\"a\":1}"),
        std::string("{\"script\": \"\xc3\x28\"}"),
    };
    for (const std::string& bytes : contents) {
        // Some entries are not valid UTF-8, on which dump() throws by default; the replace handler
        // makes a readable trace instead.
        SCOPED_TRACE(ordered_json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // Clears the backup of the previous round. With one still there the next would get a
        // numbered name, and the checks on the plain ".bak" would fail.
        QDir(data_dir_).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(data_dir_));
        write_raw(file(), bytes);

        auto f = facility();
        auto first = f->handle("load", {{"path", "vessiront.json"}, {"autoSave", 300}});
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error().rfind("the page store could not be read: ", 0), 0u) << first.error();
        EXPECT_NE(first.error().find("kept as vessiront.json.bak"), std::string::npos) << first.error();
        EXPECT_EQ(read_all(file() + ".bak"), bytes);
        // Together with the check above this shows a move and not a copy: the bytes are under the
        // backup name and the old name is free.
        EXPECT_FALSE(QFile::exists(file()));
        // The call itself succeeds but holds no id, so a failed load leaves no half-open store
        // behind.
        EXPECT_FALSE(f->get_store("vessiront.json")->has_value());

        // The page can go on with an empty store; its first save leaves the backup alone.
        auto second = f->handle("load", {{"path", "vessiront.json"}, {"autoSave", 300}});
        ASSERT_TRUE(second.ok()) << second.error();
        const int64_t rid = second->get<int64_t>();
        EXPECT_EQ(*f->length(rid), 0u);
        ASSERT_TRUE(f->set(rid, "script", "new").ok());
        // Writes now rather than after the 300 ms delay.
        f->flush_all();
        EXPECT_EQ(parse_file(file()), (ordered_json{{"script", "new"}}));
        EXPECT_EQ(read_all(file() + ".bak"), bytes);
    }
}

// Names that hold no plain JSON file of a bounded size: a FIFO (opening it
// would wait for a writer for ever), a directory, a file nested past the
// parser's bound (which would overflow the stack), a file over the size limit.
TEST_F(PageStoreTest, WhatIsNoBoundedRegularFileIsKeptAsideToo) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        const char* fault;
        // The file type expected under the backup name. It shows that the FIFO or directory itself
        // was renamed, and not replaced by a regular file.
        mode_t kept_type;
    };
    // The outer object is one level too, so deep(n) has n + 1 of them: deep(128) has 129, one past
    // the bound.
    const auto deep = [](int levels) {
        return "{\"settings\":" + std::string(size_t(levels), '[') + std::string(size_t(levels), ']') + "}";
    };
    const Case cases[] = {
        {"fifo", [](const QString& p) { ASSERT_EQ(::mkfifo(p.toLocal8Bit().constData(), 0600), 0); },
         "is not a regular file", S_IFIFO},
        {"directory", [](const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }, "is not a regular file", S_IFDIR},
        {"100000 levels deep", [&](const QString& p) { write_raw(p, deep(100000)); }, "nested deeper than 128 levels",
         S_IFREG},
        {"129 levels deep", [&](const QString& p) { write_raw(p, deep(128)); }, "nested deeper than 128 levels",
         S_IFREG},
        {"over the size limit",
         [](const QString& p) {
             // The value alone is as long as the limit, and the 12 bytes of JSON around it take
             // the file past it.
             write_raw(p, "{\"notes\":\"" + std::string(PageStoreFacility::kMaxFileBytes, 'x') + "\"}");
         },
         "larger than the page store's limit", S_IFREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(data_dir_).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(data_dir_));
        c.make(file());

        auto f = facility();
        auto first = f->load("vessiront.json", 300);
        ASSERT_FALSE(first.ok());
        EXPECT_NE(first.error().find(c.fault), std::string::npos) << first.error();
        EXPECT_NE(first.error().find("kept as vessiront.json.bak"), std::string::npos) << first.error();
        struct stat kept {};
        // lstat looks at the entry without opening it, so a FIFO cannot block the test as reading
        // it would.
        ASSERT_EQ(::lstat((file() + ".bak").toLocal8Bit().constData(), &kept), 0);
        // The mask drops the permission bits and leaves the file type.
        EXPECT_EQ(kept.st_mode & S_IFMT, c.kept_type);
        EXPECT_FALSE(QFileInfo::exists(file()));

        auto second = f->load("vessiront.json", 300);
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ(*f->length(*second), 0u);
    }
}

// Within the bound a file reads back; 128 levels is the most it may have.
TEST_F(PageStoreTest, FileAtTheNestingBoundIsRead) {
    ASSERT_TRUE(QDir().mkpath(data_dir_));
    // 127 arrays inside one object make exactly 128 levels.
    write_raw(file(), "{\"settings\":" + std::string(127, '[') + std::string(127, ']') + "}");
    auto f = facility();
    EXPECT_TRUE(f->load("vessiront.json", 300).ok());
}

// The store never writes what it could not read back: a value nested past
// the bound, or one that would take the file past its size limit, is refused
// and the store keeps what it had.
TEST_F(PageStoreTest, ChangesTheFileCouldNotHoldAreRefused) {
    // The empty array is the first level and the loop adds the rest: nested(3) gives [[[]]].
    const auto nested = [](int levels) {
        ordered_json v = ordered_json::array();
        for (int i = 1; i < levels; ++i) v = ordered_json::array({std::move(v)});
        return v;
    };
    auto f = facility();
    const int64_t rid = load(*f, 60000);
    ASSERT_TRUE(f->set(rid, "settings", {{"fontSizePx", 22}}).ok());

    // The value's 128 levels and the store's outer object make 129 in the file. That is why the
    // message speaks of 127 for a value while the file may have 128.
    auto deep = f->set(rid, "settings", nested(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().find("nests deeper than 127 levels"), std::string::npos) << deep.error();

    // The text alone fills the limit, so its key and quotes push the file over it.
    auto big = f->set(rid, "notes", std::string(PageStoreFacility::kMaxFileBytes, 'x'));
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().find("more than its limit of 16777216"), std::string::npos) << big.error();
    // The refused key was not added, and the refused new value did not replace the old one.
    EXPECT_EQ(*f->keys(rid), (std::vector<std::string>{"settings"}));
    EXPECT_EQ(**f->get(rid, "settings"), (ordered_json{{"fontSizePx", 22}}));

    // The deepest value accepted is written, and a fresh start reads it back.
    ASSERT_TRUE(f->set(rid, "settings", nested(127)).ok());
    ASSERT_TRUE(f->save(rid).ok());
    // A second store over the same folder has to take the value from the file.
    auto again = facility();
    auto rid2 = again->load("vessiront.json", 300);
    ASSERT_TRUE(rid2.ok()) << rid2.error();
    EXPECT_EQ(**again->get(*rid2, "settings"), nested(127));
}

TEST_F(PageStoreTest, EarlierBackupsAreNeverReplaced) {
    // The store has not written yet, and write_raw() does not create folders.
    ASSERT_TRUE(QDir().mkpath(data_dir_));
    write_raw(file() + ".bak", "first");
    write_raw(file() + ".bak.1", "second");
    write_raw(file(), "third {");

    auto f = facility();
    auto r = f->load("vessiront.json", 300);
    ASSERT_FALSE(r.ok());
    // ".bak" and ".bak.1" are taken, so the next free number is 2.
    EXPECT_NE(r.error().find("kept as vessiront.json.bak.2"), std::string::npos) << r.error();
    EXPECT_EQ(read_all(file() + ".bak"), "first");
    EXPECT_EQ(read_all(file() + ".bak.1"), "second");
    EXPECT_EQ(read_all(file() + ".bak.2"), "third {");
}

TEST_F(PageStoreTest, ReloadRereadsTheFile) {
    ASSERT_TRUE(QDir().mkpath(data_dir_));
    write_raw(file(), R"({"script": "on disk"})");
    auto f = facility();
    // The long delay keeps the unsaved change below from reaching the disk before the reload.
    const int64_t rid = load(*f, 60000);
    EXPECT_EQ(**f->get(rid, "script"), "on disk");

    // An unsaved change is dropped by a reload.
    ASSERT_TRUE(f->set(rid, "script", "unsaved").ok());
    write_raw(file(), R"({"notes": "changed outside"})");
    ASSERT_TRUE(f->reload(rid).ok());
    EXPECT_EQ(*f->keys(rid), std::vector<std::string>{"notes"});
    // The reload must also forget that a change was waiting; otherwise this flush would write and
    // the count would be 1.
    f->flush_all();
    EXPECT_EQ(f->writes_done(), 0u);

    // A broken file fails the reload, is kept aside, and leaves the content as it was.
    write_raw(file(), "{broken");
    auto r = f->reload(rid);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("the page store could not be read: ", 0), 0u) << r.error();
    EXPECT_EQ(read_all(file() + ".bak"), "{broken");
    EXPECT_EQ(**f->get(rid, "notes"), "changed outside");
}

TEST_F(PageStoreTest, BridgeOperationsAnswerAsThePagesExpect) {
    auto f = facility();
    // On failure it returns a marker string, so the comparison at the call fails visibly and the
    // test goes on without touching the error result.
    auto call = [&](const std::string& op, const ordered_json& args) {
        auto r = f->handle(op, args);
        EXPECT_TRUE(r.ok()) << op << ": " << r.error();
        return r.ok() ? *r : ordered_json("<failed>");
    };
    EXPECT_EQ(call("get_store", {{"path", "vessiront.json"}}), nullptr);
    const ordered_json rid = call("load", {{"path", "vessiront.json"}, {"autoSave", 300}});
    ASSERT_TRUE(rid.is_number_integer());
    // `autoSave` is left out here, so it is optional, and the id of the open store comes back.
    EXPECT_EQ(call("load", {{"path", "vessiront.json"}}), rid) << "a second load opens no second store";
    EXPECT_EQ(call("get_store", {{"path", "vessiront.json"}}), rid);

    // The answer is a pair of value and presence. The second part tells a missing key, [null,
    // false], from one that holds null, [null, true].
    EXPECT_EQ(call("get", {{"rid", rid}, {"key", "script"}}), ordered_json::parse("[null, false]"));
    EXPECT_EQ(call("set", {{"rid", rid}, {"key", "settings"}, {"value", {{"z", 1}, {"a", 2}}}}), nullptr);
    EXPECT_EQ(call("set", {{"rid", rid}, {"key", "script"}, {"value", "text"}}), nullptr);
    // Set a second time, after `script`. The key must keep its first place, which the keys, values
    // and entries checks below show.
    EXPECT_EQ(call("set", {{"rid", rid}, {"key", "settings"}, {"value", {{"z", 3}, {"a", 4}}}}), nullptr);
    EXPECT_EQ(call("set", {{"rid", rid}, {"key", "empty"}, {"value", nullptr}}), nullptr);
    EXPECT_EQ(call("get", {{"rid", rid}, {"key", "empty"}}), ordered_json::parse("[null, true]"));
    EXPECT_EQ(call("get", {{"rid", rid}, {"key", "settings"}}).dump(), R"([{"z":3,"a":4},true])");
    EXPECT_EQ(call("has", {{"rid", rid}, {"key", "script"}}), true);
    EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "empty"}}), true);
    // Tells whether the key was there, so deleting it again is no error but answers false.
    EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "empty"}}), false);
    EXPECT_EQ(call("has", {{"rid", rid}, {"key", "empty"}}), false);
    EXPECT_EQ(call("keys", {{"rid", rid}}).dump(), R"(["settings","script"])");
    EXPECT_EQ(call("values", {{"rid", rid}}).dump(), R"([{"z":3,"a":4},"text"])");
    EXPECT_EQ(call("entries", {{"rid", rid}}).dump(), R"([["settings",{"z":3,"a":4}],["script","text"]])");
    EXPECT_EQ(call("length", {{"rid", rid}}), 2);

    EXPECT_EQ(call("save", {{"rid", rid}}), nullptr);
    EXPECT_EQ(parse_file(file()).dump(), R"({"settings":{"z":3,"a":4},"script":"text"})");
    // Empties the store in memory. The file still has both keys, which is why the reload below
    // brings the length back to 2.
    EXPECT_EQ(call("clear", {{"rid", rid}}), nullptr);
    EXPECT_EQ(call("length", {{"rid", rid}}), 0);
    EXPECT_EQ(call("reload", {{"rid", rid}}), nullptr);
    EXPECT_EQ(call("length", {{"rid", rid}}), 2);
    EXPECT_EQ(call("reset", {{"rid", rid}}), nullptr);
    EXPECT_EQ(call("length", {{"rid", rid}}), 0);
    f->flush_all();
    // An emptied store is written as an empty object; the file is not removed.
    EXPECT_EQ(parse_file(file()), ordered_json::object());
}

TEST_F(PageStoreTest, BridgeRefusesMalformedArguments) {
    auto f = facility();
    const int64_t rid = load(*f, 300);
    ASSERT_TRUE(f->set(rid, "script", "kept").ok());
    struct Case {
        std::string op;
        ordered_json args;
        // Looked for inside the error text, so the message may say more around it.
        std::string error;
    };
    // Wrong types are refused and not converted: "300" is no delay, and neither "1" nor 1.5 is an
    // id. An integer that names no open store gets a different error from an id of the wrong type.
    // A missing `value` is refused too, although an explicit null may be stored.
    const Case cases[] = {
        {"load", ordered_json::object(), "invalid args `path` for command `load`"},
        {"load", {{"path", 7}}, "invalid args `path` for command `load`"},
        {"load", {{"path", "vessiront.json"}, {"autoSave", -1}}, "invalid args `autoSave` for command `load`"},
        {"load", {{"path", "vessiront.json"}, {"autoSave", "300"}}, "invalid args `autoSave` for command `load`"},
        {"load", {{"path", "vessiront.json"}, {"autoSave", 1e12}}, "invalid args `autoSave` for command `load`"},
        {"get", {{"key", "script"}}, "invalid args `rid` for command `get`"},
        {"get", {{"rid", "1"}, {"key", "script"}}, "invalid args `rid` for command `get`"},
        {"get", {{"rid", 1.5}, {"key", "script"}}, "invalid args `rid` for command `get`"},
        {"get", {{"rid", 999}, {"key", "script"}}, "resource id 999 is invalid"},
        {"keys", {{"rid", -3}}, "resource id -3 is invalid"},
        {"has", {{"rid", rid}}, "invalid args `key` for command `has`"},
        {"delete", {{"rid", rid}, {"key", nullptr}}, "invalid args `key` for command `delete`"},
        {"set", {{"rid", rid}, {"key", "script"}}, "invalid args `value` for command `set`"},
        {"set", {{"rid", rid}, {"key", ordered_json::array()}, {"value", 1}}, "invalid args `key` for command `set`"},
        {"clear", ordered_json::array({rid}), "expected an object"},
        {"frobnicate", {{"rid", rid}}, "Command frobnicate not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.args.dump());
        auto r = f->handle(c.op, c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    // None of the refused calls, among them a `set`, a `delete` and a `clear`, may have changed
    // the store.
    EXPECT_EQ(**f->get(rid, "script"), "kept");
    EXPECT_EQ(*f->length(rid), 1u);
}

}  // namespace
