#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/runtime.h"
#include "platform/child_process.h"
#include "platform/os_info.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/stand_in.h"
#include "whisper/server.h"

namespace fs = std::filesystem;
using namespace app;
using namespace app::whisper;
using namespace app::test_support;
using namespace std::chrono_literals;

namespace {

class WhisperServerTest : public ::testing::Test {
protected:
    // Selects the serving mode explicitly and clears the delay variable, so a test does not depend
    // on what an earlier one in the same process left set.
    void SetUp() override {
        qapp();
        root_ = make_temp_folder("whisper_server");
        engine_ = root_ / "engine";
        records_ = root_ / "records";
        install_stand_in(engine_, records_);
        set_stand_in_mode("serve");
        ::unsetenv("STANDIN_READY_DELAY_MS");
    }
    // Runs after a failed ASSERT as well, so the folder is removed either way.
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, engine_, records_;
};

// Half is rounded down and then held between 2 and 8: 5 gives 2, 6 gives 3, 1 is raised to 2 and
// 32 is cut to 8. An unknown count and a count of zero both give 4.
TEST(WhisperServerThreads, HalfTheProcessorsWithinTwoToEight) {
    const std::pair<std::optional<unsigned>, unsigned> cases[] = {
        {1u, 2u}, {4u, 2u}, {5u, 2u}, {6u, 3u}, {12u, 6u}, {17u, 8u}, {18u, 8u}, {32u, 8u}, {std::nullopt, 4u}, {0u, 4u}};
    for (auto [count, threads] : cases) EXPECT_EQ(server_thread_count(count), threads) << count.value_or(0);
}

TEST(WhisperServerExit, StatusTexts) {
    EXPECT_EQ(platform::exit_status_text({false, 3}), "exit code: 3");
    // As an int this code is negative. It has to appear as unsigned hex, while a small code such
    // as 3 stays decimal.
    EXPECT_EQ(platform::exit_status_text({false, int(0xC0000135u)}), "exit code: 0xc0000135");
    EXPECT_EQ(platform::exit_status_text({true, 9}), "signal: 9");
}

TEST_F(WhisperServerTest, StartsTheProgramAsToldAndEndsItOnTheLastRelease) {
    // Must exist before the start, or the ready line would be logged with nothing capturing it.
    LogCapture logs;
    ServerStart start = start_whisper_server(engine_);
    ASSERT_TRUE(start.server) << start.error->display();
    const uint16_t port = start.server->port();
    EXPECT_EQ(start.server->inference_url(), "http://127.0.0.1:" + std::to_string(port) + "/inference");

    nlohmann::json rec = stand_in_start(records_);
    ASSERT_TRUE(rec.is_object());
    // Worked out from this machine's processor count, so the expected arguments hold on any
    // machine.
    const std::string threads =
        std::to_string(server_thread_count(platform::system_os_info().processor_count()));
    EXPECT_EQ(rec["argv"], (nlohmann::json{(engine_ / "bin" / "whisper-server").string(), "-m",
                                          (engine_ / "ggml-base.en.bin").string(), "--host", "127.0.0.1", "--port",
                                          std::to_string(port), "-t", threads, "-l", "en", "-nt"}));
    EXPECT_EQ(rec["cwd"], (engine_ / "bin").string());
    EXPECT_EQ(rec["stdout"], "/dev/null");
    const int pid = rec["pid"].get<int>();
    EXPECT_EQ(pid, start.server->child().pid());
    bool logged = false;
    for (const auto& s : logs.summary())
        logged |= s.rfind("INFO app_lib::whisper::server whisper server ready on port " + std::to_string(port) + " in ", 0) == 0;
    EXPECT_TRUE(logged);

    // Two holders: the process lives until both have let go.
    SharedServer second = start.server;
    start.server.reset();
    EXPECT_TRUE(process_alive(pid));
    second.reset();
    // The process has to be gone as soon as the last release returns, with no waiting here.
    EXPECT_FALSE(process_alive(pid));
}

TEST_F(WhisperServerTest, StartFailures) {
    struct Case {
        const char* name;
        std::string mode;
        // Empty when the start is expected to succeed.
        std::string message;
    };
    const Case cases[] = {
        {"a 404 on the root counts as ready", "root404", ""},
        {"an early exit names its code", "exit:3", "Could not start Whisper: process exited (exit code: 3)"},
        {"a server that never listens", "never-listen", "Whisper did not become ready in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's record, so the pid checked below can only come from this
        // start.
        fs::remove(records_ / "start.json");
        set_stand_in_mode(c.mode);
        ServerStart start = start_whisper_server(engine_, ServerTimings{700ms, 250ms, 2000ms});
        nlohmann::json rec = stand_in_start(records_);
        ASSERT_TRUE(rec.is_object());
        if (c.message.empty()) {
            EXPECT_TRUE(start.server);
            continue;
        }
        ASSERT_TRUE(start.error);
        EXPECT_FALSE(start.server);
        EXPECT_EQ(start.error->display(), c.message);
        // The record shows that the process did run, so a failed start has to end it and not just
        // report the error.
        EXPECT_FALSE(process_alive(rec["pid"].get<int>()));
    }
}

// Each handle takes its callback off the quit signal when it goes, whether the
// start succeeded or failed after the process had started.
TEST_F(WhisperServerTest, StartsLeaveTheQuitSignalAsTheyFoundIt) {
    // The runtime is shared by the whole test program, so counts are compared with this starting
    // value and not with zero.
    const size_t before = Runtime::get().quit_signal()->pending_callbacks();
    // The second "serve" follows a failed start, which shows that the failure does not disturb a
    // later one.
    for (const std::string mode : {"serve", "exit:3", "serve"}) {
        SCOPED_TRACE(mode);
        set_stand_in_mode(mode);
        ServerStart start = start_whisper_server(engine_, ServerTimings{700ms, 50ms, 2000ms});
        EXPECT_EQ(bool(start.server), mode == "serve");
        if (start.server) {
            EXPECT_EQ(Runtime::get().quit_signal()->pending_callbacks(), before + 1);
        }
        // After a failed start the handle is already empty and this does nothing; the callback
        // must be gone by then.
        start.server.reset();
        EXPECT_EQ(Runtime::get().quit_signal()->pending_callbacks(), before);
    }
}

TEST_F(WhisperServerTest, NothingToStart) {
    // The marker stays in place, so the start gets as far as running the program and fails there.
    fs::permissions(engine_ / "bin" / "whisper-server", fs::perms::owner_read | fs::perms::owner_write);
    ServerStart start = start_whisper_server(engine_);
    ASSERT_TRUE(start.error);
    EXPECT_EQ(start.error->display(), "Could not start Whisper: Permission denied");

    // The program still cannot be executed, yet the message changes: the marker is checked first.
    fs::remove(engine_ / "installed.ok");
    start = start_whisper_server(engine_);
    ASSERT_TRUE(start.error);
    EXPECT_EQ(start.error->display(), "Whisper is not downloaded yet");
}

}  // namespace
