/*
 * Tests the path of a command from its name and JSON arguments to a body and then to a single
 * reply. Bodies run either on the main thread or as a task on another thread, and a main-thread
 * body may defer its reply. The fake shell queues main-thread work instead of running it, so a
 * task or deferred reply arrives only once the test pumps the queue, while a plain main-thread
 * command has replied when invoke_handler returns. Reply callbacks write into locals by reference,
 * so each test must receive its reply before those locals go away. The last group runs the core
 * commands against managed state and a temporary folder.
 */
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

#include <spdlog/sinks/ostream_sink.h>

#include "lib/dispatcher.h"
#include "lib/log_sinks.h"
#include "lib/states.h"

namespace fs = std::filesystem;
using namespace app;

namespace {

// The shell as commands see it: tasks run on real threads, work posted to the
// main thread waits until the test (the main thread here) runs it.
class FakeApp : public AppHandle {
public:
    // Destroying a joinable std::thread ends the process, so the workers are joined first. This
    // happens while the mutex and the queue still exist, because a finishing task may still post
    // to them.
    ~FakeApp() override {
        for (auto& t : workers_) t.join();
    }
    // Records the code instead of ending the process, so the test can go on and inspect it.
    void exit(int code) override { exit_codes.push_back(code); }
    Status emit_all(const std::string&, const nlohmann::json&) override { return Status::success(); }
    ShellWindow* window(const std::string&) override { return nullptr; }
    StateRegistry& states() override { return registry; }
    // workers_ is not guarded by the mutex, so spawn has to be called from the test's own thread.
    void spawn(std::function<void()> task) override { workers_.emplace_back(std::move(task)); }
    Status create_tray(TrayConfig) override { return Status::success(); }
    void post_main(std::function<void()> fn) override {
        // Tasks and deferred completions post from their own threads, hence the lock around the
        // queue.
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
        cv_.notify_all();
    }
    // Runs posted work here until `done()` or a generous deadline.
    template <class Pred>
    bool run_main_until(Pred done) {
        // One deadline covers the whole loop; it does not start again for each piece of work.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is tested before each wait and without the lock. It may therefore read
        // plain locals, as long as only posted work, which runs on this thread, changes them.
        while (!done()) {
            std::unique_lock lock(mutex_);
            // The predicate absorbs spurious wake-ups. False means the time ran out with nothing
            // posted, and the caller's assertion then fails instead of hanging.
            if (!cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return false;
            auto fn = std::move(posted_.front());
            posted_.pop_front();
            // The lock is released before the work runs, because that work may call post_main,
            // which takes the same non-recursive mutex.
            lock.unlock();
            fn();
        }
        return true;
    }

    // Runs whatever has been posted so far.
    void drain() {
        for (;;) {
            std::unique_lock lock(mutex_);
            // Returns as soon as the queue is empty and never waits. Work posted by the functions
            // it runs is taken too, because the queue is looked at again after each one.
            if (posted_.empty()) return;
            auto fn = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            fn();
        }
    }

    StateRegistry registry;
    std::vector<int> exit_codes;

private:
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
};

// Counts the replies instead of only keeping the last, so that both an absent reply and a repeated
// one show up.
struct Outcome {
    bool known = false;
    int replies = 0;
    CommandReply reply;
};

// Suits only commands that reply before invoke_handler returns, because the callback refers to the
// local out. Tests with task or deferred replies build their own Invocation and keep its target
// alive.
Outcome invoke(const Dispatcher& d, AppHandle& app, const std::string& name, const std::string& args) {
    Outcome out;
    // args must be valid JSON text, since parse throws otherwise; "null" is allowed and is used
    // for a call without arguments.
    Invocation inv{name, nlohmann::json::parse(args), [&out](CommandReply r) {
                       ++out.replies;
                       out.reply = std::move(r);
                   }};
    out.known = d.invoke_handler(app, std::move(inv));
    return out;
}

// The error text of a failed reply (a JSON string).
std::string error_text(const CommandReply& r) {
    // An EXPECT does not stop the helper, so it carries on and returns the raw JSON when the reply
    // is not a string. The caller's comparison then shows what arrived.
    EXPECT_FALSE(r.ok) << r.json;
    auto v = nlohmann::json::parse(r.json);
    EXPECT_TRUE(v.is_string()) << r.json;
    return v.is_string() ? v.get<std::string>() : r.json;
}

fs::path make_temp_dir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string that ends in
    // them. The folder exists when this returns, and the caller removes it.
    std::string tmpl = (fs::temp_directory_path() / "quorvinel-disp-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    return fs::path(tmpl);
}

// Commands shaped like the real ones, whose bodies echo what they read.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each body reads its arguments in a fixed order and returns at the first refusal, so that
        // order decides which error a call with several bad arguments reports.
        ASSERT_TRUE(dispatcher_.add("save_api_key", {Runs::Main, [this](CommandContext& c) -> Result<Json> {
            ++bodies_run_;
            auto provider = c.args().get<KeyProvider>("provider");
            if (!provider) return err(provider.error());
            auto key = c.args().get<std::string>("key");
            if (!key) return err(key.error());
            // Echoes the length of the key rather than its text; "abc" gives 3.
            return Json{{"provider", to_text(*provider)}, {"keyLength", key->size()}};
        }}).ok());
        ASSERT_TRUE(dispatcher_.add("start_listening", {Runs::Main, [this](CommandContext& c) -> Result<Json> {
            ++bodies_run_;
            auto mic = c.args().get<bool>("includeMic");
            if (!mic) return err(mic.error());
            auto engine = c.args().get<Engine>("engine");
            if (!engine) return err(engine.error());
            return Json{{"includeMic", *mic}, {"engine", to_text(*engine)}};
        }}).ok());
        // Reads provider, conversation, question and webSearch in that order. A row that tests
        // webSearch therefore needs the first three to be valid.
        ASSERT_TRUE(dispatcher_.add("ask_ai", {Runs::Main, [this](CommandContext& c) -> Result<Json> {
            ++bodies_run_;
            auto provider = c.args().get<AiProvider>("provider");
            if (!provider) return err(provider.error());
            auto conversation = c.args().get<std::string>("conversation");
            if (!conversation) return err(conversation.error());
            auto question = c.args().get<std::string>("question");
            if (!question) return err(question.error());
            auto web = c.args().get<bool>("webSearch");
            if (!web) return err(web.error());
            return Json(7);
        }}).ok());
    }

    Dispatcher dispatcher_;
    FakeApp app_;
    // Counts how many bodies were entered, which lets a test show that a refused name ran nothing.
    int bodies_run_ = 0;
};

// The inside of an object without its braces: valid arguments for ask_ai except webSearch. The
// rows add the braces and append the value under test.
constexpr const char* kAsk = R"("provider":"gemini","conversation":"Them: hi","question":"why?")";

}  // namespace

TEST_F(DispatcherTest, ArgumentRefusals) {
    struct Case {
        std::string command;
        std::string args;
        std::string error;
    };
    const std::string key_list = "expected one of `deepgram`, `anthropic`, `google`";
    // An enum argument may be a string or a map with one key and a null value, so {"google":null}
    // means google. An empty map or one with two keys is refused as a map, and a value other than
    // null as "expected unit". Variant names are case-sensitive. A number written 2.0 is still
    // described as floating point, and arguments of null behave like an empty object, so the first
    // key read is reported as absent.
    const Case cases[] = {
        {"ask_ai", R"({"provider":"gemini","conversation":"c","webSearch":true})",
         "invalid args `question` for command `ask_ai`: command ask_ai missing required key question"},
        {"ask_ai", std::string("{") + kAsk + R"(,"webSearch":"true"})",
         R"(invalid args `webSearch` for command `ask_ai`: invalid type: string "true", expected a boolean)"},
        {"ask_ai", std::string("{") + kAsk + R"(,"webSearch":1})",
         "invalid args `webSearch` for command `ask_ai`: invalid type: integer `1`, expected a boolean"},
        {"ask_ai", std::string("{") + kAsk + R"(,"webSearch":-3})",
         "invalid args `webSearch` for command `ask_ai`: invalid type: integer `-3`, expected a boolean"},
        {"ask_ai", std::string("{") + kAsk + R"(,"webSearch":1.5})",
         "invalid args `webSearch` for command `ask_ai`: invalid type: floating point `1.5`, expected a boolean"},
        {"ask_ai", std::string("{") + kAsk + R"(,"webSearch":2.0})",
         "invalid args `webSearch` for command `ask_ai`: invalid type: floating point `2.0`, expected a boolean"},
        {"ask_ai", std::string("{") + kAsk + R"(,"webSearch":null})",
         "invalid args `webSearch` for command `ask_ai`: invalid type: null, expected a boolean"},
        {"ask_ai", std::string("{") + kAsk + R"(,"webSearch":[true]})",
         "invalid args `webSearch` for command `ask_ai`: invalid type: sequence, expected a boolean"},
        {"ask_ai", std::string("{") + kAsk + R"(,"webSearch":{}})",
         "invalid args `webSearch` for command `ask_ai`: invalid type: map, expected a boolean"},
        {"ask_ai", R"({"provider":"gemini","conversation":false,"question":"q","webSearch":true})",
         "invalid args `conversation` for command `ask_ai`: invalid type: boolean `false`, expected a string"},
        {"ask_ai", R"({"provider":"claude","conversation":"c","question":"q","webSearch":true})",
         "invalid args `provider` for command `ask_ai`: unknown variant `claude`, expected `anthropic` or `gemini`"},
        {"save_api_key", R"({"provider":"Google","key":"k"})",
         "invalid args `provider` for command `save_api_key`: unknown variant `Google`, " + key_list},
        {"save_api_key", R"({"provider":{"Google":null},"key":"k"})",
         "invalid args `provider` for command `save_api_key`: unknown variant `Google`, " + key_list},
        {"save_api_key", R"({"provider":{"google":1},"key":"k"})",
         "invalid args `provider` for command `save_api_key`: invalid type: integer `1`, expected unit"},
        {"save_api_key", R"({"provider":{"google":"x"},"key":"k"})",
         R"(invalid args `provider` for command `save_api_key`: invalid type: string "x", expected unit)"},
        {"save_api_key", R"({"provider":{"google":null,"deepgram":null},"key":"k"})",
         "invalid args `provider` for command `save_api_key`: invalid value: map, expected map with a single key"},
        {"save_api_key", R"({"provider":{},"key":"k"})",
         "invalid args `provider` for command `save_api_key`: invalid value: map, expected map with a single key"},
        {"save_api_key", R"({"provider":true,"key":"k"})",
         "invalid args `provider` for command `save_api_key`: invalid type: boolean `true`, expected string or map"},
        {"save_api_key", R"({"provider":["google"],"key":"k"})",
         "invalid args `provider` for command `save_api_key`: invalid type: sequence, expected string or map"},
        {"save_api_key", R"({"provider":"google","key":5})",
         "invalid args `key` for command `save_api_key`: invalid type: integer `5`, expected a string"},
        {"save_api_key", R"({"provider":"google","key":null})",
         "invalid args `key` for command `save_api_key`: invalid type: null, expected a string"},
        {"start_listening", R"({})",
         "invalid args `includeMic` for command `start_listening`: command start_listening missing required key includeMic"},
        {"start_listening", R"(null)",
         "invalid args `includeMic` for command `start_listening`: command start_listening missing required key includeMic"},
        {"start_listening", R"({"includeMic":"yes"})",
         R"(invalid args `includeMic` for command `start_listening`: invalid type: string "yes", expected a boolean)"},
        {"start_listening", R"({"includeMic":true,"engine":"Whisper"})",
         "invalid args `engine` for command `start_listening`: unknown variant `Whisper`, expected `deepgram` or `whisper`"},
        {"start_listening", R"({"includeMic":true,"engine":3})",
         "invalid args `engine` for command `start_listening`: invalid type: integer `3`, expected string or map"},
    };
    for (const auto& c : cases) {
        Outcome out = invoke(dispatcher_, app_, c.command, c.args);
        ASSERT_TRUE(out.known);
        // These commands run on the main thread and do not defer, so the one reply is already
        // there without pumping the queue.
        ASSERT_EQ(out.replies, 1) << c.args;
        EXPECT_EQ(error_text(out.reply), c.error) << c.command << " " << c.args;
    }
}

TEST_F(DispatcherTest, AcceptedArguments) {
    struct Case {
        std::string command;
        std::string args;
        std::string result;
    };
    // Unknown keys are ignored, the order of the keys does not matter, and empty strings are
    // valid. The row built from kAsk contains question twice and is still accepted.
    const Case cases[] = {
        {"save_api_key", R"({"provider":{"google":null},"key":"abc"})", R"({"provider":"google","keyLength":3})"},
        {"save_api_key", R"({"key":"abcd","provider":"deepgram","unused":[1]})",
         R"({"provider":"deepgram","keyLength":4})"},
        {"start_listening", R"({"includeMic":false,"engine":{"whisper":null}})",
         R"({"includeMic":false,"engine":"whisper"})"},
        {"ask_ai", std::string("{") + kAsk + R"(,"question":"","webSearch":false})", "7"},
        {"ask_ai", R"({"provider":{"anthropic":null},"conversation":"","question":"q","webSearch":true})", "7"},
    };
    for (const auto& c : cases) {
        Outcome out = invoke(dispatcher_, app_, c.command, c.args);
        ASSERT_TRUE(out.known);
        ASSERT_EQ(out.replies, 1);
        EXPECT_TRUE(out.reply.ok) << out.reply.json;
        EXPECT_EQ(out.reply.json, c.result) << c.args;
    }
}

TEST_F(DispatcherTest, ValueDescriptionsQuoteStrings) {
    // A map is described by its kind only; its contents do not appear in the message.
    Outcome out = invoke(dispatcher_, app_, "save_api_key", R"({"provider":"google","key":{"a":1}})");
    EXPECT_EQ(error_text(out.reply), "invalid args `key` for command `save_api_key`: invalid type: map, expected a string");
    // The JSON escapes decode to a quote, a backslash and a newline, and the message escapes them
    // again, so it stays on one line.
    out = invoke(dispatcher_, app_, "start_listening", R"({"includeMic":"a\"b\\c\nd"})");
    EXPECT_EQ(error_text(out.reply),
              R"(invalid args `includeMic` for command `start_listening`: invalid type: string "a\"b\\c\nd", expected a boolean)");
}

TEST_F(DispatcherTest, UnknownNamesAreNotAnswered) {
    // Names are matched exactly: a different case or a trailing space makes a name unknown.
    // install_whisper is simply not registered in this fixture.
    for (const char* name : {"Quit_App", "ASK_AI", "ask_ai ", "no_such_command", "", "install_whisper"}) {
        Outcome out = invoke(dispatcher_, app_, name, "{}");
        EXPECT_FALSE(out.known) << name;
        // The callback is not called for an unknown name; the false return value is the only sign,
        // and answering is left to the caller.
        EXPECT_EQ(out.replies, 0) << name;
    }
    EXPECT_EQ(bodies_run_, 0);
}

TEST_F(DispatcherTest, RegistrationFollowsTheTable) {
    auto body = [](CommandContext&) -> Result<Json> { return Json(nullptr); };
    // Registration is refused for a name the table does not have, for a second body under the same
    // name, for a thread kind that differs from the table, and for an empty body.
    EXPECT_FALSE(dispatcher_.add("Quit_App", {Runs::Main, body}).ok());
    EXPECT_FALSE(dispatcher_.add("ask_ai", {Runs::Main, body}).ok());        // twice
    EXPECT_FALSE(dispatcher_.add("add_documents", {Runs::Main, body}).ok()); // a task command
    EXPECT_FALSE(dispatcher_.add("list_documents", {Runs::Main, nullptr}).ok());
    // A refused registration leaves nothing behind, which is why the correct one below can still
    // succeed.
    EXPECT_FALSE(dispatcher_.has("add_documents"));
    EXPECT_TRUE(dispatcher_.add("add_documents", {Runs::Task, body}).ok());
}

TEST_F(DispatcherTest, TaskCommandsRunOffTheMainThreadAndReplyOnIt) {
    const auto main_thread = std::this_thread::get_id();
    std::thread::id body_thread;
    ASSERT_TRUE(dispatcher_.add("add_documents", {Runs::Task, [&](CommandContext& c) -> Result<Json> {
        // Written on the worker and read on the main thread. The read comes after the reply, which
        // passed through the queue's mutex, so the write is visible by then.
        body_thread = std::this_thread::get_id();
        return Json{{"documents", Json::array()}, {"failures", Json::array()}};
    }}).ok());

    std::thread::id reply_thread;
    Outcome out;
    Invocation inv{"add_documents", nlohmann::json::object(), [&](CommandReply r) {
                       reply_thread = std::this_thread::get_id();
                       ++out.replies;
                       out.reply = std::move(r);
                   }};
    ASSERT_TRUE(dispatcher_.invoke_handler(app_, std::move(inv)));
    // The reply is only posted by the worker, so it cannot arrive until this thread runs the
    // queue.
    ASSERT_TRUE(app_.run_main_until([&] { return out.replies > 0; }));
    EXPECT_NE(body_thread, main_thread);
    EXPECT_EQ(reply_thread, main_thread);
    EXPECT_EQ(out.reply.json, R"({"documents":[],"failures":[]})");
}

TEST_F(DispatcherTest, DeferredMainRepliesComeLaterOnTheMainThreadWhileOthersAnswer) {
    const auto main_thread = std::this_thread::get_id();
    std::thread worker;
    // The gate holds the worker back until the test opens it. Without it the worker could complete
    // early, and the test would no longer show that other commands answer while this one waits.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;
    ASSERT_TRUE(dispatcher_.add("api_key_status", {Runs::Main, [&](CommandContext& c) -> Result<Json> {
        Deferred later = c.defer();
        // The handle is captured by value, so the worker keeps it alive after the body returns.
        // The gate variables are captured by reference and outlive the thread, which is joined
        // below.
        worker = std::thread([&, later] {
            std::unique_lock lock(gate_mutex);
            gate_cv.wait(lock, [&] { return open; });
            later->complete(Json{{"deepgram", true}});
        });
        return Json("ignored");  // the deferred outcome is the reply
    }}).ok());

    std::thread::id reply_thread;
    Outcome out;
    Invocation inv{"api_key_status", nlohmann::json::object(), [&](CommandReply r) {
                       reply_thread = std::this_thread::get_id();
                       ++out.replies;
                       out.reply = std::move(r);
                   }};
    ASSERT_TRUE(dispatcher_.invoke_handler(app_, std::move(inv)));
    // The body has returned by now, but deferring has turned its return value into something other
    // than the reply.
    EXPECT_EQ(out.replies, 0);

    // The main thread is free meanwhile: another command answers at once.
    Outcome other = invoke(dispatcher_, app_, "start_listening", R"({"includeMic":false,"engine":"deepgram"})");
    EXPECT_EQ(other.replies, 1);
    EXPECT_EQ(out.replies, 0);

    {
        // The flag is changed under the mutex, so the worker cannot miss the notification between
        // testing the flag and going to sleep.
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(app_.run_main_until([&] { return out.replies > 0; }));
    // Joining after the reply has been seen does not block for long, since completing was the
    // worker's last step.
    worker.join();
    EXPECT_EQ(out.replies, 1);
    EXPECT_EQ(reply_thread, main_thread);
    EXPECT_TRUE(out.reply.ok);
    EXPECT_EQ(out.reply.json, R"({"deepgram":true})");
}

// However a deferring body ends, the page gets exactly one reply.
TEST_F(DispatcherTest, DeferredBodiesReplyExactlyOnce) {
    struct Case {
        const char* name;
        // The vector lets a body keep its handle beyond its own return, so that dropping the
        // handle is not what ends the command.
        std::function<Result<Json>(CommandContext&, std::vector<Deferred>&)> body;
        bool ok;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"only the first completion counts",
         [](CommandContext& c, std::vector<Deferred>&) -> Result<Json> {
             // The handle takes the first outcome, 1, and ignores the second value, the later
             // error and the returned 3.
             auto d = c.defer();
             d->complete(Json(1));
             d->complete(Json(2));
             d->complete(err("late"));
             return Json(3);
         },
         true, "1"},
        {"an error completion is the command's error",
         [](CommandContext& c, std::vector<Deferred>& keep) -> Result<Json> {
             // Kept alive in the vector, so the reply can come only from the error completion.
             keep.push_back(c.defer());
             keep.back()->complete(err("Could not reach the store"));
             return Json(nullptr);
         },
         false, R"("Could not reach the store")"},
        {"a handle dropped without completing",
         [](CommandContext& c, std::vector<Deferred>&) -> Result<Json> {
             (void)c.defer();
             // The last handle was dropped uncompleted, so the command would never answer; an
             // internal error is sent in its place.
             return Json(nullptr);
         },
         false, R"("internal error: the command ended without a reply")"},
        {"a throw after deferring",
         [](CommandContext& c, std::vector<Deferred>& keep) -> Result<Json> {
             // With the handle kept alive, the error must come from the exception and not from a
             // dropped handle.
             keep.push_back(c.defer());
             throw std::runtime_error("boom");
         },
         false, R"("internal error: boom")"},
        {"defer is the same handle each time",
         [](CommandContext& c, std::vector<Deferred>&) -> Result<Json> {
             auto a = c.defer();
             auto b = c.defer();
             // Comparing the two handles gives true only if both refer to the same pending reply;
             // the completion through b then answers the command.
             b->complete(Json(a == b));
             return Json(nullptr);
         },
         true, "true"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new dispatcher for each case, because a name can be registered only once.
        Dispatcher d;
        // Declared outside the body so that kept handles live until the test clears them, after
        // the first reply.
        std::vector<Deferred> keep;
        ASSERT_TRUE(d.add("capture_status", {Runs::Main, [&](CommandContext& c) { return tc.body(c, keep); }}).ok());
        Outcome out;
        Invocation inv{"capture_status", nlohmann::json::object(), [&](CommandReply r) {
                           ++out.replies;
                           out.reply = std::move(r);
                       }};
        ASSERT_TRUE(d.invoke_handler(app_, std::move(inv)));
        // Never from inside the body: the reply goes through the event loop.
        EXPECT_EQ(out.replies, 0);
        ASSERT_TRUE(app_.run_main_until([&] { return out.replies > 0; }));
        keep.clear();  // a late drop must not reply again
        // Runs anything the late drop may have posted; a second reply would raise the count
        // checked next.
        app_.drain();
        EXPECT_EQ(out.replies, 1);
        EXPECT_EQ(out.reply.ok, tc.ok);
        EXPECT_EQ(out.reply.json, tc.json);
    }
}

TEST_F(DispatcherTest, TaskBodiesCannotDefer) {
    // Starts as true, so a false at the end also proves that the body ran.
    bool got_handle = true;
    ASSERT_TRUE(dispatcher_.add("add_documents", {Runs::Task, [&](CommandContext& c) -> Result<Json> {
        got_handle = c.defer() != nullptr;
        return Json(5);
    }}).ok());
    Outcome out;
    Invocation inv{"add_documents", nlohmann::json::object(), [&](CommandReply r) {
                       ++out.replies;
                       out.reply = std::move(r);
                   }};
    ASSERT_TRUE(dispatcher_.invoke_handler(app_, std::move(inv)));
    // Waiting for the reply also makes the write to got_handle on the worker visible here.
    ASSERT_TRUE(app_.run_main_until([&] { return out.replies > 0; }));
    EXPECT_FALSE(got_handle);
    EXPECT_EQ(out.reply.json, "5");
}

TEST_F(DispatcherTest, MissingStateIsRefused) {
    ASSERT_TRUE(register_core_commands(dispatcher_).ok());
    // Nothing has been put into this fixture's registry, so the lookup of the state fails. The
    // command still counts as known, and the refusal is an ordinary error reply.
    Outcome out = invoke(dispatcher_, app_, "whisper_status", "{}");
    ASSERT_TRUE(out.known);
    EXPECT_EQ(error_text(out.reply), "state not managed for field `whisper` on command `whisper_status`");
    // The state is looked up before the arguments are read.
    out = invoke(dispatcher_, app_, "set_ai_notes", "{}");
    EXPECT_EQ(error_text(out.reply), "state not managed for field `answers` on command `set_ai_notes`");
}

// ---- the core commands ---------------------------------------------------------------

class CoreCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(register_core_commands(dispatcher_).ok());
        dir_ = make_temp_dir();
        app_.registry.manage(answers_);
        // Only the path is set here; the folder itself does not exist until a test creates it,
        // which the first status check relies on.
        whisper_ = std::make_shared<WhisperState>(dir_ / "whisper" / "b5454-base.en");
        app_.registry.manage(whisper_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Dispatcher dispatcher_;
    FakeApp app_;
    fs::path dir_;
    // Shared with the registry, so the tests can read what a command changed and prepare values
    // directly.
    std::shared_ptr<AnswersState> answers_ = std::make_shared<AnswersState>();
    std::shared_ptr<WhisperState> whisper_;
};

TEST_F(CoreCommandsTest, SetAiNotesLimitCountsCodePoints) {
    std::string e_acute;
    // Each step adds one character that takes two bytes in UTF-8, so counting bytes and counting
    // code points give different answers.
    for (int i = 0; i < 100000; ++i) e_acute += "\xc3\xa9";
    struct Case {
        std::string notes;
        bool accepted;
    };
    const Case cases[] = {
        {std::string(100000, 'a'), true},
        {std::string(100001, 'a'), false},
        {e_acute, true},  // 200000 bytes, 100000 characters
        {e_acute + "x", false},
        {"  padded\n", true},  // kept as received, not trimmed
        {"", true},            // clears
    };
    // A known starting value, so the first comparisons do not depend on the default.
    answers_->replace_notes("before");
    for (const auto& c : cases) {
        // The state carries over from case to case, so a refused update must leave the notes of
        // the case before it.
        const std::string previous = answers_->notes_copy();
        // The argument text is built with the JSON library, which escapes the newline in the
        // padded row.
        Outcome out = invoke(dispatcher_, app_, "set_ai_notes", nlohmann::json{{"notes", c.notes}}.dump());
        ASSERT_EQ(out.replies, 1);
        if (c.accepted) {
            EXPECT_EQ(out.reply.json, "null");
            EXPECT_EQ(answers_->notes_copy(), c.notes);
        } else {
            EXPECT_EQ(error_text(out.reply), "Notes are too long (limit 100000 characters)");
            EXPECT_EQ(answers_->notes_copy(), previous);
        }
    }
    // The last row stored an empty string, so the notes have been cleared and not left as they
    // were.
    EXPECT_EQ(answers_->notes_copy(), "");
}

TEST_F(CoreCommandsTest, WhisperStatusFollowsTheThreeFiles) {
    const fs::path dir = whisper_->dir;
    // Creates the parent folders as needed and writes one byte, so the file is present and not
    // empty.
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    // Asks through the dispatcher each time, so every answer reflects the files and the flag as
    // they are at that moment. The extra argument is ignored.
    auto status = [&] {
        Outcome out = invoke(dispatcher_, app_, "whisper_status", R"({"ignored":1})");
        EXPECT_TRUE(out.reply.ok);
        return out.reply.json;
    };
    EXPECT_EQ(status(), R"({"installed":false,"installing":false,"downloadBytes":156892851})");  // no folder

    touch(dir / "installed.ok");
    touch(dir / "ggml-base.en.bin");
    // All three names now exist, but the server program is a directory, so the result must still
    // be not installed.
    fs::create_directories(dir / "bin" / kWhisperServerProgram);  // a folder, not a file
    EXPECT_FALSE(is_whisper_installed(dir));

    // The folder has to go first, because the link below takes the same name.
    fs::remove(dir / "bin" / kWhisperServerProgram);
    touch(dir / "bin" / "server-real");
    fs::create_symlink(dir / "bin" / "server-real", dir / "bin" / kWhisperServerProgram);  // links are followed
    // The flag is reported separately from the files, so installed and installing can both be
    // true.
    whisper_->installing = true;
    EXPECT_EQ(status(), R"({"installed":true,"installing":true,"downloadBytes":156892851})");

    whisper_->installing = false;
    for (const char* gone : {"installed.ok", "ggml-base.en.bin"}) {
        // Moves one file away and then back, so each is absent on its own while the other two stay
        // in place.
        fs::rename(dir / gone, dir / "aside");
        EXPECT_EQ(status(), R"({"installed":false,"installing":false,"downloadBytes":156892851})") << gone;
        fs::rename(dir / "aside", dir / gone);
    }
    fs::remove(dir / "bin" / "server-real");  // dangling link counts as absent
    EXPECT_FALSE(is_whisper_installed(dir));
}

TEST_F(CoreCommandsTest, QuitAppLogsAndExitsWithZero) {
    std::ostringstream logged;
    // The facility replaces the installed one and writes its records to the local stream.
    log::install(std::make_shared<log::Facility>(
        std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)}));
    Outcome out = invoke(dispatcher_, app_, "quit_app", R"({"anything":"ignored"})");
    // The sink holds a reference to logged, so the facility is removed before that stream goes out
    // of scope and before its text is read.
    log::install(nullptr);

    ASSERT_TRUE(out.known);
    EXPECT_EQ(out.reply.json, "null");
    EXPECT_EQ(app_.exit_codes, std::vector<int>{0});
    // parse accepts one JSON value and throws on more text after it, so this also requires the
    // command to have logged exactly one record.
    auto rec = nlohmann::json::parse(logged.str());
    EXPECT_EQ(rec["level"], "INFO");
    EXPECT_EQ(rec["target"], "app_lib");
    EXPECT_EQ(rec["message"], "quit requested from editor");
}
