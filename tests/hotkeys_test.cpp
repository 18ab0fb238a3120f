// Hot keys against a real X server: an Xvfb of the test's own, keys typed
// with xdotool (XTEST), so grabs and lock states behave as on a desktop.
#include "platform/hotkeys.h"
#include "platform/linux/hotkeys_x11.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace app::platform {
namespace {

// Walks PATH one colon at a time and tests each folder for an executable of that name. With PATH
// "/a::/b" it tries /a, skips the empty part and then tries /b. An unset PATH falls back to the
// two usual folders.
bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive because start equals the size after a trailing colon. substr at that
    // position is still valid and gives an empty part, which is skipped.
    while (start <= all.size()) {
        size_t colon = all.find(':', start);
        std::string dir = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

// Xvfb picks a free display itself (-displayfd) and writes its number once it
// accepts clients. -noreset: without it the server resets whenever its last
// client leaves, and refuses connections meanwhile.
class Xvfb {
public:
    // Forks the server and learns its display number through a pipe. Returns false when the pipe
    // cannot be made or no number arrives, which also covers a failed exec.
    bool start() {
        int fds[2];
        // Close-on-exec keeps the pipe's own descriptors out of the server. The copy dup2 makes on
        // descriptor 3 does not carry the flag, so that one stays open for -displayfd.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and buffered output the
            // child inherited from the test program.
            _exit(127);
        }
        // While the parent held a write end, a child that died early would not show as end of
        // file, and the loop below would sit out its timeout.
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // The 20 seconds apply to each byte, not to the whole number. Reading "99" and a line feed
        // gives display ":99"; end of file or a timeout also ends the loop.
        while (poll(&p, 1, 20000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) return false;
        display_ = ":" + number;
        return true;
    }
    ~Xvfb() {
        // The guard matters because kill with -1, the initial value, would signal every process
        // the user may signal. After a start that failed past the fork, the child is still stopped
        // and reaped here.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Stores events as text in order of arrival. The mutex is needed because wait_for blocks the
// test's thread, so the callback has to run on another one.
class Recorder {
public:
    HotkeyCallback callback() {
        return [this](const HotkeyEvent& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e.accelerator + " " + hotkey_state_name(e.state));
            cv_.notify_all();
        };
    }
    // Waits (up to a generous limit) for `n` events and returns all so far.
    std::vector<std::string> wait_for(size_t n) {
        std::unique_lock lock(mu_);
        // The count is tested before sleeping, so events that came earlier are seen too. On
        // timeout the shorter list is returned, and the caller's comparison then shows what was
        // missing.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
        return events_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// One server serves the whole suite, while each test opens its own Hotkeys and Recorder. Lock
// states therefore carry over from test to test unless they are switched back.
class HotkeysX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves server_ null without an error, since SetUp reports a missing program as a skip.
        // With Xvfb installed, a null server_ means that it failed to start.
        if (!on_path("Xvfb")) return;
        server_ = new Xvfb;
        if (!server_->start()) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_NE(server_, nullptr) << "Xvfb did not start";
        ASSERT_TRUE(on_path("xdotool")) << "xdotool is needed to type keys";
        auto opened = open_x11_hotkeys(server_->display(), recorder_.callback());
        ASSERT_TRUE(opened.ok()) << opened.error();
        hotkeys_ = std::move(*opened);
    }

    void xdotool(const std::string& args) {
        // DISPLAY is set for this one command only, so the keys go to the test's server and the
        // test's own environment stays as it was.
        std::string cmd = "DISPLAY=" + server_->display() + " xdotool " + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    std::unique_ptr<Hotkeys> hotkeys_;
    Recorder recorder_;
    static Xvfb* server_;
};
Xvfb* HotkeysX11::server_ = nullptr;

// A second X client of the test's own.
struct OtherClient {
    explicit OtherClient(const std::string& display) {
        conn = xcb_connect(display.c_str(), nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        syms = xcb_key_symbols_alloc(conn);
    }
    ~OtherClient() {
        // Release the grabs and wait for the server to have done so: a bare
        // disconnect is processed later, racing the next grab of the key.
        xcb_ungrab_key(conn, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY);
        // The focus itself is not wanted. The server handles one connection's requests in order,
        // so a reply to this one proves that the ungrab before it was carried out.
        free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        xcb_key_symbols_free(syms);
        xcb_disconnect(conn);
    }
    // Takes the first key that produces the symbol, or 0 when there is none. The list is allocated
    // by the library and has to be freed here.
    xcb_keycode_t keycode(xcb_keysym_t sym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, sym);
        xcb_keycode_t c = codes ? codes[0] : 0;
        free(codes);
        return c;
    }
    // The checked form waits for the server's answer. False means an error came back, as it does
    // when another client already holds the same key with the same modifiers.
    bool grab(xcb_keycode_t code, uint16_t mods) {
        auto cookie = xcb_grab_key_checked(conn, 1, root, mods, code, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* e = xcb_request_check(conn, cookie);
        free(e);
        return e == nullptr;
    }
    // The pointer's mask also carries the keyboard's modifier and lock bits, which is why it can
    // tell whether a lock is on.
    uint16_t modifier_state() {
        auto* r = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
        uint16_t mask = r ? r->mask : 0;
        free(r);
        return mask;
    }
    xcb_connection_t* conn;
    xcb_window_t root;
    xcb_key_symbols_t* syms;
};

const std::string kPressed = "CommandOrControl+Alt+H Pressed";
const std::string kReleased = "CommandOrControl+Alt+H Released";

TEST_F(HotkeysX11, ReportsPressAndReleaseUnderTheRegisteredText) {
    ASSERT_TRUE(hotkeys_->register_accelerator("CommandOrControl+Alt+H").ok());
    xdotool("key ctrl+alt+h");
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<std::string>{kPressed, kReleased}));
}

// A repeat pair that leaked through would put a second "Pressed" for H ahead of the J events, and
// the first four entries would no longer match.
TEST_F(HotkeysX11, OneHoldIsOnePressAndOneReleaseDespiteAutoRepeat) {
    ASSERT_TRUE(hotkeys_->register_accelerator("CommandOrControl+Alt+H").ok());
    ASSERT_TRUE(hotkeys_->register_accelerator("CommandOrControl+Alt+J").ok());
    // Held well past the server's repeat delay, so X sends repeat pairs.
    xdotool("keydown ctrl+alt+h sleep 1.5 keyup h keyup alt keyup ctrl");
    // A second shortcut afterwards marks the end: events arrive in order.
    xdotool("key ctrl+alt+j");
    EXPECT_EQ(recorder_.wait_for(4),
              (std::vector<std::string>{kPressed, kReleased, "CommandOrControl+Alt+J Pressed",
                                        "CommandOrControl+Alt+J Released"}));
}

// A key grab matches an exact set of modifiers. With Num Lock on, the key arrives with Mod2 added
// to Control and Mod1, so a grab on the plain combination alone would miss it.
TEST_F(HotkeysX11, FiresWhateverLockIsOn) {
    ASSERT_TRUE(hotkeys_->register_accelerator("CommandOrControl+Alt+H").ok());
    OtherClient probe(server_->display());
    const struct {
        const char* keys;
        uint16_t must_have;
    } locks[] = {
        {"Num_Lock", XCB_MOD_MASK_2},
        {"Caps_Lock", XCB_MOD_MASK_LOCK},
        {"Num_Lock Caps_Lock", XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK},
    };
    for (const auto& l : locks) {
        recorder_.clear();
        xdotool(std::string("key ") + l.keys);
        // Lock keys toggle, so the state is checked after each press. One lost press would
        // otherwise turn the remaining cases upside down.
        ASSERT_EQ(probe.modifier_state() & l.must_have, l.must_have) << l.keys << " is not on";
        xdotool("key ctrl+alt+h");
        EXPECT_EQ(recorder_.wait_for(2), (std::vector<std::string>{kPressed, kReleased})) << l.keys;
        xdotool(std::string("key ") + l.keys);  // back off for the next case
        ASSERT_EQ(probe.modifier_state() & l.must_have, 0) << l.keys << " stays on";
    }
}

TEST_F(HotkeysX11, RefusesAKeyAnotherProgramHolds) {
    auto other = std::make_unique<OtherClient>(server_->display());
    ASSERT_TRUE(other->grab(other->keycode(XK_h), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));

    Status refused = hotkeys_->register_accelerator("CommandOrControl+Alt+H");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the shortcut CommandOrControl+Alt+H is already in use by another program");
    // The refused one left no grab behind, not even for a lock variant that
    // the other program does not hold; the others still register.
    EXPECT_TRUE(other->grab(other->keycode(XK_h), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK));
    EXPECT_FALSE(hotkeys_->unregister_accelerator("CommandOrControl+Alt+H").ok());
    EXPECT_TRUE(hotkeys_->register_accelerator("CommandOrControl+Alt+L").ok());

    // The destructor returns only once the server has dropped the grabs, so the registration below
    // cannot run into them.
    other.reset();  // the other program goes away
    ASSERT_TRUE(hotkeys_->register_accelerator("CommandOrControl+Alt+H").ok());
    xdotool("key ctrl+alt+h");
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<std::string>{kPressed, kReleased}));
}

TEST_F(HotkeysX11, TheSameCombinationTwiceIsAnError) {
    ASSERT_TRUE(hotkeys_->register_accelerator("CommandOrControl+Alt+H").ok());
    // The second spelling names the same keys in another order and case, so duplicates are judged
    // by the combination. The error still quotes the text as the caller wrote it.
    for (const char* again : {"CommandOrControl+Alt+H", "alt+ctrl+h"}) {
        Status s = hotkeys_->register_accelerator(again);
        ASSERT_FALSE(s.ok()) << again;
        EXPECT_EQ(s.error(), std::string("the shortcut ") + again + " is already registered");
    }
    Status bad = hotkeys_->register_accelerator("CommandOrControl+Alt+");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid accelerator \"CommandOrControl+Alt+\": empty part");
    Status missing = hotkeys_->unregister_accelerator("CommandOrControl+Alt+Q");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "the shortcut CommandOrControl+Alt+Q is not registered");
}

TEST_F(HotkeysX11, UnregisteringStopsEventsAndFreesTheKey) {
    for (const char* a : {"CommandOrControl+Alt+H", "CommandOrControl+Alt+Up", "CommandOrControl+Alt+L"})
        ASSERT_TRUE(hotkeys_->register_accelerator(a).ok()) << a;

    ASSERT_TRUE(hotkeys_->unregister_accelerator("CommandOrControl+Alt+L").ok());
    // L is typed first, so if it were still grabbed its events would stand ahead of those for Up
    // in the list.
    xdotool("key ctrl+alt+l ctrl+alt+Up");
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<std::string>{"CommandOrControl+Alt+Up Pressed",
                                                               "CommandOrControl+Alt+Up Released"}));

    recorder_.clear();
    ASSERT_TRUE(hotkeys_->unregister_all().ok());
    xdotool("key ctrl+alt+h ctrl+alt+Up");
    // Another client can now take the key, and a new shortcut afterwards
    // shows that nothing from the old ones was still on its way.
    OtherClient other(server_->display());
    EXPECT_TRUE(other.grab(other.keycode(XK_h), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    ASSERT_TRUE(hotkeys_->register_accelerator("CommandOrControl+Alt+J").ok());
    xdotool("key ctrl+alt+j");
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<std::string>{"CommandOrControl+Alt+J Pressed",
                                                               "CommandOrControl+Alt+J Released"}));
}

}  // namespace
}  // namespace app::platform
