#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/fake/fake_platform.h"
#include "support/qt_app.h"
#include "support/stand_in.h"
#include "transcription/transcription.h"

namespace fs = std::filesystem;
using namespace app;
using namespace app::test_support;
using namespace std::chrono_literals;

namespace {

// Minimal app handle that keeps each event as its name, a space and the JSON text. Spawned tasks
// run on detached threads that nobody joins, which is why the tests poll. post_main() runs its
// function at once on the calling thread.
class EventApp : public AppHandle {
public:
    void exit(int) override {}
    Status emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu_);
        // Ordered JSON keeps the keys in insertion order, so a test can compare the whole text.
        events_.push_back(event + " " + payload.dump());
        return Status::success();
    }
    ShellWindow* window(const std::string&) override { return nullptr; }
    StateRegistry& states() override { return registry; }
    void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
    Status create_tray(TrayConfig) override { return Status::success(); }
    void post_main(std::function<void()> fn) override { fn(); }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    StateRegistry registry;

private:
    std::mutex mu_;
    std::vector<std::string> events_;
};

class WhisperStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        root_ = make_temp_folder("whisper_start");
        records_ = root_ / "records";
        install_stand_in(root_ / "engine", records_);
        set_stand_in_mode("serve");
        // stop_sessions() is given only the app, so the transcriber is registered there.
        app_.registry.manage(transcriber_);
        // A plain pointer: `audio_` is declared before `env_` and so outlives it.
        env_.audio = &audio_;
    }
    void TearDown() override {
        ::unsetenv("STANDIN_READY_DELAY_MS");
        fs::remove_all(root_);
    }
    // Tries `p` every 10 ms until it holds or the limit passes. The last call after the deadline
    // decides the result, so `p` runs at least once even with a limit of zero.
    template <class P>
    bool eventually(P p, std::chrono::milliseconds limit = 5000ms) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (p()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return p();
    }
    bool has_event(const std::string& e) {
        auto all = app_.events();
        return std::find(all.begin(), all.end(), e) != all.end();
    }

    fs::path root_, records_;
    EventApp app_;
    std::shared_ptr<Transcriber> transcriber_ = std::make_shared<Transcriber>();
    platform::fake::FakeAudioSystem audio_;
    ListeningEnv env_;
};

TEST_F(WhisperStartTest, LiveOnceTheServerAnswersAndTheServerEndsWithTheSessions) {
    ASSERT_TRUE(start_listening(app_, *transcriber_, root_ / "engine", true, Engine::Whisper, env_).ok());
    ASSERT_TRUE(eventually([&] { return has_event(R"(transcript:state {"state":"live","sources":["them","you"]})"); }))
        << (app_.events().empty() ? "" : app_.events().back());
    const int pid = stand_in_start(records_)["pid"].get<int>();
    EXPECT_TRUE(process_alive(pid));
    stop_sessions(app_);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

TEST_F(WhisperStartTest, StoppingWhileTheServerStartsSendsNoLateLive) {
    ::setenv("STANDIN_READY_DELAY_MS", "500", 1);
    ASSERT_TRUE(start_listening(app_, *transcriber_, root_ / "engine", false, Engine::Whisper, env_).ok());
    // The record shows that the process is running, while the 500 ms delay keeps it from being
    // ready when the stop comes.
    nlohmann::json rec = stand_in_start(records_);
    ASSERT_TRUE(rec.is_object());
    const int pid = rec["pid"].get<int>();
    stop_sessions(app_);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    // Looked at only after the process has gone. The quotes limit the match to the JSON string
    // "live".
    for (const auto& e : app_.events()) EXPECT_EQ(e.find("\"live\""), std::string::npos) << e;
}

TEST_F(WhisperStartTest, AStartFailureIsAnErrorOfThem) {
    set_stand_in_mode("exit:3");
    ASSERT_TRUE(start_listening(app_, *transcriber_, root_ / "engine", false, Engine::Whisper, env_).ok());
    EXPECT_TRUE(eventually([&] {
        // The raw string needs the delimiter x because the message itself contains )" after the
        // exit code, which would end a plain raw string early.
        return has_event(
            R"x(transcript:state {"state":"error","source":"them","message":"Could not start Whisper: process exited (exit code: 3)"})x");
    })) << (app_.events().empty() ? "" : app_.events().back());
}

}  // namespace
