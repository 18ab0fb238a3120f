/*
 * Checks logging from the single record up to the file on disk. Pure functions turn a level,
 * target, message and time into one JSON line; a Facility passes such lines to its sinks, and
 * CappedFileSink keeps them in a file that starts again when a line would take it past 40000
 * bytes. The free functions such as info and warn write through whichever Facility was last given
 * to install, which is state shared by the whole process. Tests that put one in place therefore
 * take it out again with install(nullptr).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "lib/log.h"
#include "lib/log_sinks.h"

namespace fs = std::filesystem;
using namespace app::log;
using std::chrono::system_clock;

namespace {

fs::path make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvinel-log-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
    // afterwards.
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    return fs::path(tmpl);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Treats the line feed as an ending, not as a separator: "a\nb\n" gives two lines with no empty
// one after them, while an empty line in the middle is kept.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));  // unterminated: a fault the tests want to see
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// The text is compared as a whole because parsing it would hide a change in the order of the keys.
TEST(FormatLogRecord, WholeLineHasTheFiveKeysInOrder) {
    EXPECT_EQ(format_log_record(Level::Info, "app_lib", "quit requested from editor", 1735000000000),
              R"({"level":"INFO","message":"quit requested from editor","service":"vessiront",)"
              R"("target":"app_lib","timestamp_ms":1735000000000})");
}

TEST(FormatLogRecord, Escaping) {
    struct Case {
        std::string message;
        std::string written;  // the message member as it appears in the line
    };
    const Case cases[] = {
        {"say \"hi\" \\ now\tand\nthen", R"("say \"hi\" \\ now\tand\nthen")"},
        {"\b\f\r", R"("\b\f\r")"},
        {"esc \x1b one \x01 us \x1f nul " + std::string(1, '\0'), R"("esc \u001b one \u0001 us \u001f nul \u0000")"},
        {"caf\xc3\xa9 \xe2\x80\x94 a/b \x7f", "\"caf\xc3\xa9 \xe2\x80\x94 a/b \x7f\""},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},  // replaced by U+FFFD, not thrown
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string line = format_log_record(Level::Warn, "t", c.message, 7);
        EXPECT_EQ(line, R"({"level":"WARN","message":)" + c.written +
                            R"(,"service":"vessiront","target":"t","timestamp_ms":7})")
            << "message: " << c.message;
        // Readers split the file at line feeds, so a raw one inside a record would break it in
        // two.
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // Targets are escaped the same way.
    EXPECT_NE(format_log_record(Level::Error, "web\"view\n", "m", 0).find(R"("target":"web\"view\n")"),
              std::string::npos);
}

TEST(FormatLogRecord, LevelTexts) {
    const std::pair<Level, std::string> cases[] = {
        {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"},
        {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
    for (const auto& [level, text] : cases)
        EXPECT_EQ(format_log_record(level, "t", "m", 0).rfind("{\"level\":\"" + text + "\",", 0), 0u) << text;
}

TEST(TimestampMs, FromTheWallClock) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    struct Case {
        system_clock::time_point t;
        uint64_t ms;
    };
    // The result is unsigned, so times before the epoch have to become 0 instead of wrapping to a
    // huge number. 1999999 ns is 1.999999 ms and gives 1.
    const Case cases[] = {
        {epoch - seconds(86400), 0},  // clock set before 1970
        {epoch - nanoseconds(100), 0},
        {epoch, 0},
        {epoch + duration_cast<system_clock::duration>(nanoseconds(1999999)), 1},  // rounded down
        {epoch + milliseconds(1735000000000), 1735000000000},
    };
    for (const auto& c : cases) EXPECT_EQ(timestamp_ms(c.t), c.ms);
}

// A facility writing into a string, with a clock the test controls.
class FacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // The clock reads now_ at the time of the call, so a test can set it before logging, and
        // it counts its calls to show how often a record was formatted.
        install(std::make_shared<Facility>(std::vector<spdlog::sink_ptr>{sink}, [this] {
            ++clock_reads_;
            return now_;
        }));
    }
    // The sink refers to out_ and the clock to this fixture, so the facility has to be gone before
    // either is destroyed.
    void TearDown() override { install(nullptr); }

    // Parsing throws on a line that is not valid JSON, so a malformed record fails the test even
    // where no field is compared.
    std::vector<nlohmann::ordered_json> records() {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& line : split_lines(out_.str())) out.push_back(nlohmann::ordered_json::parse(line));
        return out;
    }

    std::ostringstream out_;
    std::atomic<int> clock_reads_{0};
    system_clock::time_point now_ = system_clock::time_point{} + std::chrono::milliseconds(1735000000000);
};

TEST_F(FacilityTest, InfoAndAboveAreWrittenDebugAndTraceDroppedBeforeFormatting) {
    debug("app_lib", "hidden {}", 1);
    trace("app_lib", "hidden {}", 2);
    EXPECT_FALSE(enabled(Level::Debug));
    EXPECT_EQ(clock_reads_, 0);  // never reached the formatter
    EXPECT_EQ(out_.str(), "");

    info("app_lib::tray", "menu item {} clicked", "quit");
    warn("app_lib::capture", "capture {} dropped {} audio chunks", "them", 3);
    error("app_lib", "initial top-center placement failed: {}", "no monitor");
    EXPECT_EQ(out_.str(),
              R"({"level":"INFO","message":"menu item quit clicked","service":"vessiront","target":"app_lib::tray","timestamp_ms":1735000000000})"
              "\n"
              R"({"level":"WARN","message":"capture them dropped 3 audio chunks","service":"vessiront","target":"app_lib::capture","timestamp_ms":1735000000000})"
              "\n"
              R"({"level":"ERROR","message":"initial top-center placement failed: no monitor","service":"vessiront","target":"app_lib","timestamp_ms":1735000000000})"
              "\n");
}

// One record is formatted once: every output receives the same line, with one
// reading of the clock, even when the clock moves between outputs.
TEST(LogOutputs, EveryOutputGetsTheSameLine) {
    std::ostringstream first, second;
    std::atomic<int> reads{0};
    install(std::make_shared<Facility>(
        std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::ostream_sink_mt>(first),
                                      std::make_shared<spdlog::sinks::ostream_sink_mt>(second)},
        [&reads] { return system_clock::time_point{} + std::chrono::milliseconds(1735000000000 + 7 * reads++); }));
    info("app_lib", "one record");
    warn("app_lib::tray", "another");
    install(nullptr);
    // Two records reach two outputs with only two readings. A reading per output would make four,
    // and the first record would carry a time ending in 000 in one stream and 007 in the other.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(first.str(), second.str());
    EXPECT_EQ(first.str(),
              R"({"level":"INFO","message":"one record","service":"vessiront","target":"app_lib","timestamp_ms":1735000000000})"
              "\n"
              R"({"level":"WARN","message":"another","service":"vessiront","target":"app_lib::tray","timestamp_ms":1735000000007})"
              "\n");
}

TEST_F(FacilityTest, ClockBefore1970GivesZero) {
    now_ = system_clock::time_point{} - std::chrono::hours(24 * 365);
    info("app_lib", "old clock");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["timestamp_ms"], 0);
    // A negative number would parse as signed, so this also shows that the time was not written
    // below zero.
    EXPECT_TRUE(recs[0]["timestamp_ms"].is_number_unsigned());
}

// Levels 5, 4 and 3 from the page become ERROR, WARN and INFO; the lower ones and the out-of-range
// 6 leave no line. A location is joined to the target after "webview::", and without one the
// target is plain "webview".
TEST_F(FacilityTest, PageRecords) {
    struct Case {
        int level;
        std::optional<std::string> location;
        std::string level_text;  // empty: no line
        std::string target;
    };
    const Case cases[] = {
        {5, "src/editor/App.tsx:12:3", "ERROR", "webview::src/editor/App.tsx:12:3"},
        {4, std::nullopt, "WARN", "webview"},
        {3, "prompter", "INFO", "webview::prompter"},
        {2, "x", "", ""},
        {1, std::nullopt, "", ""},
        {0, std::nullopt, "", ""},
        {6, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        // Empties the stream so that records() sees only the present case.
        out_.str("");
        // The message is itself JSON, yet it has to come back as one string with its quotes
        // intact, not as a nested object.
        const std::string message = R"({"event":"ask_ai_failed","error":"x"})";
        if (c.location)
            log_page_record(c.level, message, *c.location);
        else
            log_page_record(c.level, message);
        auto recs = records();
        if (c.level_text.empty()) {
            EXPECT_TRUE(recs.empty()) << "level " << c.level;
            continue;
        }
        ASSERT_EQ(recs.size(), 1u) << "level " << c.level;
        EXPECT_EQ(recs[0]["level"], c.level_text);
        EXPECT_EQ(recs[0]["target"], c.target);
        EXPECT_EQ(recs[0]["message"], message);
    }
}

// With no facility even Error counts as disabled. The last two calls have no output to check; the
// test passes if they return.
TEST(LogNotInstalled, CallsAreHarmless) {
    install(nullptr);
    EXPECT_FALSE(enabled(Level::Error));
    error("app_lib", "nowhere {}", 1);
    log_page_record(5, "nowhere");
}

// ---- the capped file ------------------------------------------------------------

class CappedFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir_); }

    // A logger whose lines are the bare message and a line feed, so sizes are exact.
    std::shared_ptr<spdlog::logger> plain_logger() {
        // Replacing the formatter takes the JSON out of the sizes: a text of 19 characters is
        // exactly 20 bytes in the file.
        auto sink = std::make_shared<CappedFileSink>(file());
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, "\n"));
        return std::make_shared<spdlog::logger>("t", sink);
    }
    // SetUp creates only dir_, so the "logs" folder below it is missing unless prefill makes it,
    // and the sink has to cope with that.
    fs::path file() const { return dir_ / "logs" / "Quorvinel.log"; }
    // The size includes the final line feed: prefill(39980) writes 39979 letters and one line
    // feed.
    void prefill(size_t bytes) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << std::string(bytes > 0 ? bytes - 1 : 0, 'x') << (bytes ? "\n" : "");
    }

    fs::path dir_;
};

TEST_F(CappedFileTest, RotationBoundary) {
    const std::string line19(19, 'L');  // 20 bytes with the line feed
    struct Case {
        size_t existing;
        uint64_t size_after;
        bool only_the_new_line;
    };
    // The new line is 20 bytes. 39980 + 20 is exactly 40000 and is appended; 39981 + 20 is 40001,
    // so the old content goes and only the 20 new bytes remain.
    const Case cases[] = {
        {39980, 40000, false},  // fits exactly
        {39981, 20, true},      // one byte too many: started again
        {39990, 20, true},
        {0, 20, true},          // no file yet
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "logs");
        if (c.existing) prefill(c.existing);
        // A new sink for each case has to take the existing size from the disk. The logger is a
        // temporary, so it is destroyed before the size is read.
        plain_logger()->info(line19);
        EXPECT_EQ(fs::file_size(file()), c.size_after) << "existing " << c.existing;
        std::string content = read_file(file());
        EXPECT_EQ(content.substr(content.size() - 20), line19 + "\n");
        if (c.only_the_new_line) {
            EXPECT_EQ(content, line19 + "\n");
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "logs"), fs::directory_iterator{}), 1)
            << "no second file is kept";
    }
}

TEST_F(CappedFileTest, SizeIsTrackedAcrossLinesAndOversizedLinesAreWrittenWhole) {
    auto logger = plain_logger();
    const std::string line19(19, 'a');
    // 2000 lines of 20 bytes fill the file to exactly 40000 through one sink, so the next line has
    // to start it again.
    for (int i = 0; i < 2000; ++i) logger->info(line19);
    EXPECT_EQ(fs::file_size(file()), 40000u);
    // Swapping the first letter keeps the length at 19 but tells this line apart from the ones
    // before it.
    logger->info("b" + line19.substr(1));
    EXPECT_EQ(read_file(file()), "b" + line19.substr(1) + "\n");

    const std::string huge(50000, 'h');
    logger->info(huge);  // non-empty file: started again, then written whole
    EXPECT_EQ(read_file(file()), huge + "\n");
    logger->info(line19);  // past the limit already: started again
    EXPECT_EQ(read_file(file()), line19 + "\n");
}

TEST_F(CappedFileTest, LinesFromTwoThreadsStayWhole) {
    auto sink = std::make_shared<CappedFileSink>(file());
    install(std::make_shared<Facility>(std::vector<spdlog::sink_ptr>{sink}));
    // Staying below the limit matters because a restart would drop earlier lines, and the count at
    // the end would fail for the wrong reason.
    constexpr int kPerThread = 100;  // about 27000 bytes in all: below the limit
    auto work = [](char tag) {
        for (int i = 0; i < kPerThread; ++i) info("app_lib::test", "thread={} n={} pad={}", tag, i, std::string(20, tag));
    };
    std::thread a(work, 'a'), b(work, 'b');
    a.join();
    b.join();
    install(nullptr);

    std::set<std::string> seen;
    for (const auto& line : split_lines(read_file(file()))) {
        auto rec = nlohmann::ordered_json::parse(line);  // throws on a torn line
        ASSERT_EQ(rec.size(), 5u);
        EXPECT_EQ(rec["target"], "app_lib::test");
        seen.insert(rec["message"].get<std::string>());
    }
    // Thread letter and number make each message unique, so a lost line would leave fewer than 200
    // in the set.
    EXPECT_EQ(seen.size(), 2u * kPerThread);
}

TEST_F(CappedFileTest, InitLoggingCreatesTheFolderAndAppends) {
    const fs::path folder = dir_ / "local" / "logs";
    fs::create_directories(folder);
    std::ofstream(folder / "Quorvinel.log") << "earlier run\n";
    fs::remove_all(dir_ / "other");

    ASSERT_TRUE(init_logging(dir_ / "other" / "logs").ok());  // created when missing
    // The second call replaces the facility of the first, so the record below goes to this folder.
    // Two lines at the end show that the earlier content was kept.
    ASSERT_TRUE(init_logging(folder).ok());
    info("app_lib", "started");
    install(nullptr);

    EXPECT_TRUE(fs::is_directory(dir_ / "other" / "logs"));
    auto lines = split_lines(read_file(folder / "Quorvinel.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    auto rec = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(rec["message"], "started");
    EXPECT_EQ(rec["level"], "INFO");
}

TEST_F(CappedFileTest, InitLoggingFailsWhenTheFolderCannotBeCreated) {
    // A regular file stands where a parent folder is needed, so creation fails whatever rights the
    // test runs with.
    std::ofstream(dir_ / "plain-file") << "x";
    app::Status s = init_logging(dir_ / "plain-file" / "logs");
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(s.error().empty());
}
