// The single-instance guard: hand-over from a second process, the start-up
// race, recovery after a crash, refusal of foreign and malformed clients,
// and the private folder it works in.
#include "shell/single_instance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using app::shell::SingleInstanceGuard;

namespace {

// Also the name of the folder that the guard makes inside the runtime folder, as dir() below
// relies on.
constexpr const char* kAppId = "com.vessiront.desktop";

// Made once and never deleted, so it is there for every fixture; its arguments are static because
// QCoreApplication keeps referring to them.
QCoreApplication& qapp() {
    static int argc = 1;
    static char name[] = "shell_single_instance_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

// Serves this thread's sockets and timers while it waits. `done` is called on every pass and once
// more at the end, so it must stand being asked again after it has returned true.
bool pump_until(const std::function<bool()>& done, int limit_ms = 15000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Waits for the whole time, because the condition never holds, while events are still served.
void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

// Runs `body` in a forked child while this process keeps its event loop
// going; returns the child's exit code, or -1 when it had to be killed.
int run_child(const std::function<int()>& body, int limit_ms = 15000) {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and static destructors that the child inherited, so it cannot
    // repeat the parent's clean-up or its test report.
    if (pid == 0) ::_exit(body());
    int status = 0;
    bool reaped = false;
    // `reaped` remembers the success: pump_until asks once more at the end, and a second waitpid
    // for a child already collected would return -1 and look like a failure.
    bool ended = pump_until([&] { return reaped = reaped || ::waitpid(pid, &status, WNOHANG) == pid; }, limit_ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal also gives -1, which no exit code can equal, since those lie
    // between 0 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives 0 when the arguments were handed over and 1 when they were not. The second instance needs
// a process of its own, because the first can answer only while this process runs its event loop.
int hand_over_in_child(const std::vector<std::string>& args, const std::string& cwd) {
    return run_child([&] {
        SingleInstanceGuard second(kAppId);
        return second.try_hand_over(args, cwd) ? 0 : 1;
    });
}

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed structure, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Builds a message as a length of four bytes, highest byte first, followed by the body.
// `claimed_length` lets a test announce a length that does not match the body.
std::string framed(const std::string& body, std::optional<uint32_t> claimed_length = std::nullopt) {
    uint32_t len = claimed_length.value_or(static_cast<uint32_t>(body.size()));
    // Each cast keeps the lowest 8 bits, so a length of 258 becomes the bytes 0, 0, 1, 2.
    std::string out{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    return out + body;
}

// Sends raw bytes (then, with `half_close`, ends its sending side) and reports
// what came back: "ack", "closed", or "no-connect".
std::string raw_exchange(const std::string& path, const std::string& bytes, bool half_close = false) {
    int fd = connect_to(path);
    if (fd < 0) return "no-connect";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Ends only the sending direction: the server sees that no more bytes will come, while its
    // reply could still be received.
    if (half_close) ::shutdown(fd, SHUT_WR);
    // The receive limit of 12 seconds lies below the 15 seconds of pump_until, so the receive
    // gives up while the event loop is still running. A timeout is reported as "closed" too.
    timeval tv{12, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char reply = 0;
    ssize_t n = ::recv(fd, &reply, 1, 0);
    ::close(fd);
    return (n == 1 && reply == 0x01) ? "ack" : "closed";
}

// The same from another thread, with this thread's event loop serving it.
std::string raw_exchange_pumped(const std::string& path, const std::string& bytes, bool half_close = false) {
    // recv blocks, so on this thread it would stop the event loop that has to accept the
    // connection and answer it.
    auto result = std::async(std::launch::async, raw_exchange, path, bytes, half_close);
    pump_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
}

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

// Points XDG_RUNTIME_DIR at a temporary folder of its own for each test, so the tests meet neither
// each other's sockets nor an instance that the user is running.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        ASSERT_TRUE(runtime_.isValid());
        ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
        // saved_ stays empty when the variable was not set, so that TearDown removes it again
        // instead of leaving an empty one.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

    std::string dir() const { return runtime_.path().toStdString() + "/" + kAppId; }
    std::string socket_path() const { return dir() + "/instance.sock"; }

    // The first instance, listening and recording what it is handed.
    std::unique_ptr<SingleInstanceGuard> first_instance() {
        auto guard = std::make_unique<SingleInstanceGuard>(kAppId);
        // This call has to come before listen(): it finds no one to hand over to, returns false
        // and leaves this guard holding the lock as the first instance.
        EXPECT_FALSE(guard->try_hand_over({"quorvinel"}, "/"));
        // The callback writes to launches_ through `this`. The guards are locals of the tests and
        // so are gone before the fixture.
        auto listening = guard->listen([this](std::vector<std::string> args, std::string cwd) {
            launches_.push_back({std::move(args), std::move(cwd)});
        });
        EXPECT_TRUE(listening.ok()) << listening.error();
        return guard;
    }

    QTemporaryDir runtime_;
    std::optional<std::string> saved_;
    std::vector<Launch> launches_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverItsArgumentsAndWorkingFolder) {
    auto first = first_instance();
    EXPECT_EQ(first->socket_path(), socket_path());

    // The blank and the letters outside ASCII must arrive unchanged, and the order and number of
    // the arguments must stay the same.
    const std::vector<std::string> args = {"quorvinel", "--flag", "with space", "ünïcödé", ""};
    EXPECT_EQ(hand_over_in_child(args, "/home/someone/work dir"), 0);
    ASSERT_TRUE(pump_until([&] { return !launches_.empty(); }, 2000));
    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].args, args);
    EXPECT_EQ(launches_[0].cwd, "/home/someone/work dir");

    // And again: the server keeps serving.
    EXPECT_EQ(hand_over_in_child({"quorvinel"}, "/tmp"), 0);
    ASSERT_TRUE(pump_until([&] { return launches_.size() == 2; }, 2000));
    EXPECT_EQ(launches_[1].cwd, "/tmp");

    struct stat st {};
    // The guard made this folder itself, and only its owner may have access to it.
    ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, LaunchWaitsForAnInstanceThatIsStillStarting) {
    // The first instance holds the lock but builds its application before it listens.
    SingleInstanceGuard first(kAppId);
    ASSERT_FALSE(first.try_hand_over({"quorvinel"}, "/"));

    // Forked by hand instead of through run_child, because the parent has to call listen() while
    // the child is still waiting.
    pid_t pid = ::fork();
    if (pid == 0) {
        SingleInstanceGuard second(kAppId);
        ::_exit(second.try_hand_over({"quorvinel", "late"}, "/srv") ? 0 : 1);
    }
    // Gives the child time to find the lock held and no socket to connect to, the state in which
    // it must wait instead of giving up.
    pump_for(400);
    ASSERT_TRUE(first.listen([this](std::vector<std::string> args, std::string cwd) {
                         launches_.push_back({std::move(args), std::move(cwd)});
                     }).ok());
    int status = 0;
    bool reaped = false;
    // As in run_child, the flag keeps a child already collected from being asked for twice. The
    // loop also serves the child's connection meanwhile.
    ASSERT_TRUE(pump_until([&] { return reaped = reaped || ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].args, (std::vector<std::string>{"quorvinel", "late"}));
}

TEST_F(SingleInstanceTest, StartAfterACrashReplacesTheStaleSocket) {
    // An instance that dies without cleaning up: it held the lock and left
    // its socket file behind.
    const std::string path = socket_path();
    int crashed = run_child([&] {
        SingleInstanceGuard doomed(kAppId);
        // Takes the lock like a real first instance; exit code 1 would mean that someone answered.
        if (doomed.try_hand_over({"quorvinel"}, "/")) return 1;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Bound by hand, not by the guard, so that no clean-up belongs to this socket file. It
        // stays behind when the process ends.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) return 2;
        ::_exit(0);  // no destructors: the socket file stays
    });
    ASSERT_EQ(crashed, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    // The file is still a socket, but nobody listens on it, so connecting fails. Without this
    // check a live server could pass for a leftover.
    ASSERT_EQ(raw_exchange(path, framed("{}")), "no-connect") << "the leftover must be stale";

    // Its listen() has to get past the leftover file, since binding to a path that exists fails.
    auto next = first_instance();
    EXPECT_EQ(hand_over_in_child({"quorvinel", "after-crash"}, "/"), 0);
    ASSERT_TRUE(pump_until([&] { return !launches_.empty(); }, 2000));
    EXPECT_EQ(launches_[0].args.back(), "after-crash");
}

TEST_F(SingleInstanceTest, MalformedMessagesAreRefusedAndServingGoesOn) {
    auto first = first_instance();
    const std::string path = socket_path();
    // "oversized" announces 4294967295 bytes but sends two, so the length alone must be enough to
    // refuse it. "cut short" keeps the 4 length bytes and 6 of the 21 bytes of the body.
    const std::pair<const char*, std::string> bad[] = {
        {"not JSON", framed("hello")},
        {"not an object", framed("[1,2]")},
        {"args not texts", framed(R"({"args":[1],"cwd":"/"})")},
        {"cwd missing", framed(R"({"args":[]})")},
        {"oversized", framed("{}", 0xffffffffu)},
        {"cut short", framed(R"({"args":[],"cwd":"/"})").substr(0, 10)},
    };
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        // A sender that stops halfway is let go when it closes; the others at once.
        EXPECT_EQ(raw_exchange_pumped(path, bytes, std::string(name) == "cut short"), "closed");
    }
    // None of the refused messages may have reached the callback, not even in part.
    EXPECT_TRUE(launches_.empty());
    // A correct message on the same socket is still acknowledged, so the bad ones did not stop the
    // server.
    EXPECT_EQ(raw_exchange_pumped(path, framed(R"({"args":["a"],"cwd":"/x"})")), "ack");
    ASSERT_TRUE(pump_until([&] { return !launches_.empty(); }, 2000));
    EXPECT_EQ(launches_[0].cwd, "/x");
}

TEST_F(SingleInstanceTest, ConnectionsOfAnotherUserAreRefused) {
    // Only root can change its user id to another one, as the child does below.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto first = first_instance();
    // Open the folder and socket so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(runtime_.path().toLocal8Bit().constData(), 0755), 0);
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket_path().c_str(), 0777), 0);
    const std::string path = socket_path();
    int outcome = run_child([&] {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Code 10 marks a failed switch, so it is not mistaken for a refusal.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        std::string r = raw_exchange(path, framed(R"({"args":["intruder"],"cwd":"/"})"));
        // Only a connection that was accepted and then closed gives 0. If the file permissions
        // stopped the child, the result would be 2 and the peer check would not have been tested.
        return r == "closed" ? 0 : r == "ack" ? 1 : 2;
    });
    EXPECT_EQ(outcome, 0);
    // Leaves time for a late callback, so the empty list means that nothing was handed over.
    pump_for(100);
    EXPECT_TRUE(launches_.empty());
    ::chmod(dir().c_str(), 0700);
}

TEST(SingleInstancePeerCheck, ComparesThePeersUid) {
    int pair[2];
    // Both ends belong to this process, so the peer's user id is its own and the answer is known
    // without a second user.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(SingleInstanceGuard::peer_has_uid(pair[0], ::geteuid()));
    EXPECT_FALSE(SingleInstanceGuard::peer_has_uid(pair[0], ::geteuid() + 1));
    ::close(pair[0]);
    ::close(pair[1]);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A pipe has no peer to ask about; the check must then answer false instead of letting it
    // through.
    EXPECT_FALSE(SingleInstanceGuard::peer_has_uid(pipe_fds[0], ::geteuid())) << "not a socket";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(SingleInstancePrivateDir, AcceptsOnlyAPrivateFolderOfThisUser) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const std::string base = tmp.path().toStdString();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        bool accepted;
        // Marks the case that needs root to give a folder to another user; it is left out for
        // everyone else.
        bool root_only;
    };
    // "open to others" sets its mode with chmod because mkdir applies the umask: with 077, a
    // requested 0755 would become 0700 and the folder would be private after all.
    const Case cases[] = {
        {"missing: created", [](const std::string&) {}, true, false},
        {"existing 0700", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, true, false},
        {"open to others",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0755);
         },
         false, false},
        {"owner has no write",
         [](const std::string& p) { ::mkdir(p.c_str(), 0500); },
         false, false},
        {"symbolic link",
         [&](const std::string& p) {
             ::mkdir((p + "-target").c_str(), 0700);
             ::symlink((p + "-target").c_str(), p.c_str());
         },
         false, false},
        {"a file", [](const std::string& p) { ::close(::creat(p.c_str(), 0600)); }, false, false},
        {"another user's",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             (void)::chown(p.c_str(), 65534, 65534);
         },
         false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) continue;
        // Each case gets a path of its own, so what one case prepares cannot affect the next.
        const std::string path = base + "/case" + std::to_string(n++);
        c.prepare(path);
        app::Status s = SingleInstanceGuard::ensure_private_dir(path);
        EXPECT_EQ(s.ok(), c.accepted) << (s.ok() ? "accepted" : s.error());
        if (c.accepted) {
            struct stat st {};
            // lstat does not follow links, so the check is about the path itself and not about
            // something it points to.
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

TEST(SingleInstancePrivateDir, WithoutRuntimeDirFallsBackToAPrivateTmpFolder) {
    std::optional<std::string> saved;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved = old;
    ::unsetenv("XDG_RUNTIME_DIR");
    // The process id keeps test runs going on at the same time from sharing a folder under /tmp.
    const std::string id = "quorvinel-test-" + std::to_string(::getpid());
    auto dir = SingleInstanceGuard::runtime_dir(id);
    // Restored right after the call, before the first ASSERT that could leave the test early and
    // keep the variable unset for later ones.
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    ASSERT_TRUE(dir.ok()) << dir.error();
    // Since /tmp is shared between users, the folder name ends in the user id: id "x" for user
    // 1000 gives /tmp/x-1000.
    EXPECT_EQ(*dir, "/tmp/" + id + "-" + std::to_string(::geteuid()));
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::rmdir(dir->c_str());

    // The id becomes part of a path, so one that climbs out of the runtime folder is refused.
    EXPECT_FALSE(SingleInstanceGuard::runtime_dir("../escape").ok());
}

}  // namespace
