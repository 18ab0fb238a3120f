// Register/unregister round trip of the Windows hot keys, for a Windows
// machine or wine (no GoogleTest in the cross tool chain). With "--input" it
// also types Ctrl+Alt+H with SendInput and expects Pressed, then Released.
// Prints each check and closes with "N passed, N failed"; exit status 0 when
// every check holds.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hotkeys.h"

using namespace app::platform;

namespace {

int passes = 0;
int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    ++(ok ? passes : failures);
}

void check_error(const app::Status& s, const std::string& expected) {
    check(!s.ok() && s.error() == expected,
          "refused with \"" + expected + "\"" + (s.ok() ? " (it succeeded)" : " (got \"" + s.error() + "\")"));
}

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    HotkeyCallback callback() {
        return [this](const HotkeyEvent& e) {
            std::lock_guard lock(mu);
            events.push_back(e.accelerator + " " + hotkey_state_name(e.state));
            cv.notify_all();
        };
    }
    std::vector<std::string> wait_for(size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= n; });
        return events;
    }
};

void send_keys(const std::vector<std::pair<WORD, bool>>& keys) {
    std::vector<INPUT> in;
    for (auto [vk, up] : keys) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = vk;
        i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        in.push_back(i);
    }
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

}  // namespace

int main(int argc, char** argv) {
    bool with_input = argc > 1 && std::strcmp(argv[1], "--input") == 0;
    Recorder rec, other_rec;
    auto opened = open_hotkeys(rec.callback());
    check(opened.ok(), "open" + (opened.ok() ? std::string() : ": " + opened.error()));
    if (!opened.ok()) return 1;
    auto& hk = *opened;

    const std::string accel = "CommandOrControl+Alt+H";
    app::Status s = hk->register_accelerator(accel);
    check(s.ok(), "register " + accel + (s.ok() ? "" : ": " + s.error()));
    check_error(hk->register_accelerator("ctrl+alt+h"), "the shortcut ctrl+alt+h is already registered");
    check_error(hk->register_accelerator("Ctrl+Alt+Nope"),
                "invalid accelerator \"Ctrl+Alt+Nope\": unknown key \"Nope\"");

    // A second facility has a window and thread of its own: to the system it
    // is another owner, like another program.
    auto other = open_hotkeys(other_rec.callback());
    check(other.ok(), "open a second facility");
    if (!other.ok()) return 1;
    check_error((*other)->register_accelerator(accel),
                "the shortcut " + accel + " is already in use by another program");

    if (with_input) {
        send_keys({{VK_CONTROL, false}, {VK_MENU, false}, {'H', false}});
        check(rec.wait_for(1).size() == 1, "Ctrl+Alt+H pressed gives Pressed");
        Sleep(200);  // held a while: no release may be reported yet
        check(rec.wait_for(1).size() == 1, "no Released while the key is held");
        send_keys({{'H', true}, {VK_MENU, true}, {VK_CONTROL, true}});
        auto got = rec.wait_for(2);
        check(got == std::vector<std::string>{accel + " Pressed", accel + " Released"},
              "Ctrl+Alt+H typed gives Pressed then Released (" + std::to_string(got.size()) + " events)");
    }

    s = hk->unregister_accelerator(accel);
    check(s.ok(), "unregister " + accel + (s.ok() ? "" : ": " + s.error()));
    check_error(hk->unregister_accelerator(accel), "the shortcut " + accel + " is not registered");
    s = (*other)->register_accelerator(accel);
    check(s.ok(), "the freed combination registers elsewhere" + (s.ok() ? "" : ": " + s.error()));

    check(hk->register_accelerator("CommandOrControl+Alt+Up").ok(), "register CommandOrControl+Alt+Up");
    check(hk->unregister_all().ok(), "unregister all");
    check(hk->register_accelerator("CommandOrControl+Alt+Up").ok(), "register it again after unregister all");
    check((*other)->unregister_all().ok(), "unregister all of the second facility");

    std::printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
