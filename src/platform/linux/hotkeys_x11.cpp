/*
 * Registers global shortcuts by grabbing keys on the X root window and reports presses and
 * releases through a callback. Callers' threads send the grabs and ungrabs and wait for the
 * server, one operation at a time under op_mu_. A reader thread takes events off the same
 * connection, matches them against grabs_ and calls the callback with mu_ released. Both sides
 * share the grab and key state under mu_, and an eventfd wakes the reader when it must look again.
 * A release is held back briefly so that auto-repeat does not show up as repeated releases and
 * presses.
 */
#include "platform/linux/hotkeys_x11.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/accelerator.h"

namespace app::platform {
namespace {

constexpr uint8_t kBadAccess = 10;

// How long a key release waits for the press that would make it an X
// auto-repeat pair. The server writes both at once, so this is generous.
constexpr std::chrono::milliseconds kRepeatGrace{30};

// The ranges work by offset, which needs the keys to run in the same order in Key as in the X
// keysyms: Key::C is 2 past Key::A and so gives XK_a + 2, which is XK_c.
xcb_keysym_t keysym_of(Key key) {
    auto k = static_cast<int>(key);
    if (key >= Key::A && key <= Key::Z) return XK_a + (k - static_cast<int>(Key::A));
    if (key >= Key::Digit0 && key <= Key::Digit9) return XK_0 + (k - static_cast<int>(Key::Digit0));
    if (key >= Key::F1 && key <= Key::F24) return XK_F1 + (k - static_cast<int>(Key::F1));
    if (key >= Key::Numpad0 && key <= Key::Numpad9)
        return XK_KP_0 + (k - static_cast<int>(Key::Numpad0));
    switch (key) {
        case Key::Space: return XK_space;
        case Key::Enter: return XK_Return;
        case Key::Escape: return XK_Escape;
        case Key::Tab: return XK_Tab;
        case Key::Backspace: return XK_BackSpace;
        case Key::Delete: return XK_Delete;
        case Key::Insert: return XK_Insert;
        case Key::Home: return XK_Home;
        case Key::End: return XK_End;
        case Key::PageUp: return XK_Prior;
        case Key::PageDown: return XK_Next;
        case Key::Up: return XK_Up;
        case Key::Down: return XK_Down;
        case Key::Left: return XK_Left;
        case Key::Right: return XK_Right;
        case Key::PrintScreen: return XK_Print;
        case Key::Pause: return XK_Pause;
        case Key::ScrollLock: return XK_Scroll_Lock;
        case Key::Minus: return XK_minus;
        case Key::Equal: return XK_equal;
        case Key::Comma: return XK_comma;
        case Key::Period: return XK_period;
        case Key::Slash: return XK_slash;
        case Key::Backslash: return XK_backslash;
        case Key::Semicolon: return XK_semicolon;
        case Key::Quote: return XK_apostrophe;
        case Key::Backquote: return XK_grave;
        case Key::BracketLeft: return XK_bracketleft;
        case Key::BracketRight: return XK_bracketright;
        case Key::NumpadAdd: return XK_KP_Add;
        case Key::NumpadSubtract: return XK_KP_Subtract;
        case Key::NumpadMultiply: return XK_KP_Multiply;
        case Key::NumpadDivide: return XK_KP_Divide;
        case Key::NumpadDecimal: return XK_KP_Decimal;
        default: return XCB_NO_SYMBOL;
    }
}

class X11Hotkeys final : public Hotkeys {
public:
    // Takes over conn and wake_fd, which the destructor closes. The key table and modifier masks
    // are filled in before the reader starts, and the masks are not written again, so they are
    // read without a lock.
    X11Hotkeys(xcb_connection_t* conn, xcb_window_t root, int wake_fd, HotkeyCallback cb)
        : conn_(conn), root_(root), wake_fd_(wake_fd), on_event_(std::move(cb)) {
        syms_ = xcb_key_symbols_alloc(conn_);
        read_modifier_masks();
        reader_ = std::thread([this] { run(); });
    }

    ~X11Hotkeys() override {
        // stop_ is set before the wake, or the reader could test it too early and go back to an
        // endless poll. The join comes before anything is freed, and it means the object must not
        // be destroyed from inside the callback, which runs on that thread.
        stop_ = true;
        wake();
        reader_.join();
        // Closing the connection drops its grabs.
        xcb_key_symbols_free(syms_);
        xcb_disconnect(conn_);
        close(wake_fd_);
    }

    Status register_accelerator(const std::string& text) override {
        auto parsed = parse_accelerator(text);
        if (!parsed) return err(parsed.error());
        // Held to the end, so the duplicate check below still holds when the grab is added,
        // although mu_ is released during the round trips.
        std::lock_guard op(op_mu_);
        if (xcb_connection_has_error(conn_)) return err("the connection to the X display is lost");

        Grab grab;
        grab.acc = std::move(*parsed);
        {
            std::lock_guard lock(mu_);
            for (const Grab& g : grabs_) {
                if (g.acc.same_combination(grab.acc))
                    return err("the shortcut " + text + " is already registered");
            }
            grab.mods = x_modifiers(grab.acc.modifiers);
            xcb_keysym_t sym = keysym_of(grab.acc.key);
            if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, sym)) {
                for (xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c) {
                    if (std::find(grab.keycodes.begin(), grab.keycodes.end(), *c) == grab.keycodes.end())
                        grab.keycodes.push_back(*c);
                }
                free(codes);
            }
        }
        if (grab.keycodes.empty())
            return err("the key of the shortcut " + text + " is not on this keyboard");

        // All the requests are sent before any reply is awaited, which saves a round trip for
        // each. One keycode with four lock variants makes four requests, two keycodes make eight.
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t code : grab.keycodes) {
            for (uint16_t locks : lock_variants()) {
                cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, grab.mods | locks, code,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            }
        }
        uint8_t failure = 0;
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
                // BadAccess takes precedence because it has its own message: errors 2, 10, 2 leave
                // 10.
                if (failure == 0 || e->error_code == kBadAccess) failure = e->error_code;
                free(e);
            }
        }
        if (failure != 0 || xcb_connection_has_error(conn_)) {
            // Drop the lock variants that did succeed (only this client's grabs
            // go; the other program keeps its own), in effect before returning.
            ungrab(grab);
            (void)sync();
            if (failure == kBadAccess)
                return err("the shortcut " + text + " is already in use by another program");
            if (failure != 0)
                return err("the shortcut " + text + " could not be registered (X error " +
                           std::to_string(failure) + ")");
            return err("the connection to the X display is lost");
        }
        {
            std::lock_guard lock(mu_);
            grabs_.push_back(std::move(grab));
        }
        wake();
        return {};
    }

    Status unregister_accelerator(const std::string& text) override {
        auto parsed = parse_accelerator(text);
        if (!parsed) return err(parsed.error());
        std::lock_guard op(op_mu_);
        Grab removed;
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(grabs_.begin(), grabs_.end(),
                                   [&](const Grab& g) { return g.acc.same_combination(*parsed); });
            if (it == grabs_.end()) return err("the shortcut " + text + " is not registered");
            // The grab leaves grabs_ before the server is told, so a press read in between matches
            // nothing. A key still down is forgotten too, so no Released event follows for a
            // shortcut removed while pressed.
            removed = std::move(*it);
            grabs_.erase(it);
            forget_held(removed);
        }
        ungrab(removed);
        return sync();
    }

    Status unregister_all() override {
        std::lock_guard op(op_mu_);
        std::vector<Grab> removed;
        {
            std::lock_guard lock(mu_);
            // Swapped out so that mu_ is not held during the round trip. The grabs stay forgotten
            // even if sync then reports a lost connection.
            removed.swap(grabs_);
            held_.clear();
            pending_release_.reset();
        }
        for (const Grab& g : removed) ungrab(g);
        return sync();
    }

private:
    // mods holds the modifiers without the lock bits, which are added when grabbing and ungrabbing
    // and masked off when events are matched.
    struct Grab {
        Accelerator acc;
        uint16_t mods = 0;
        std::vector<xcb_keycode_t> keycodes;
    };
    // A release not yet reported. time is the server's timestamp, compared with that of the next
    // press; deadline is on the local clock and says when to stop waiting.
    struct PendingRelease {
        xcb_keycode_t keycode;
        xcb_timestamp_t time;
        std::chrono::steady_clock::time_point deadline;
    };

    // Alt, Super and Num Lock sit on whichever ModN the keyboard map says.
    void read_modifier_masks() {
        auto cookie = xcb_get_modifier_mapping(conn_);
        xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(conn_, cookie, nullptr);
        if (!reply) return;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        // The reply is eight rows of per keycodes, one row for each modifier bit. With per at 4,
        // row 3 (Mod1) starts at index 12 and gives the bit 1 << 3 = 8. A zero code is an unused
        // slot.
        int per = reply->keycodes_per_modifier;
        uint16_t alt = 0, super = 0, num = 0;
        for (int mod = 0; mod < 8; ++mod) {
            for (int i = 0; i < per; ++i) {
                xcb_keycode_t code = codes[mod * per + i];
                if (code == 0) continue;
                for (int col = 0; col < 4; ++col) {
                    xcb_keysym_t s = xcb_key_symbols_get_keysym(syms_, code, col);
                    uint16_t bit = static_cast<uint16_t>(1u << mod);
                    if (s == XK_Num_Lock) num |= bit;
                    if (s == XK_Alt_L || s == XK_Alt_R) alt |= bit;
                    if (s == XK_Super_L || s == XK_Super_R) super |= bit;
                }
            }
        }
        free(reply);
        // Keep to one bit each; the usual map has Alt on Mod1, Num Lock on Mod2, Super on Mod4.
        auto lowest = [](uint16_t m, uint16_t fallback) -> uint16_t {
            // m & -m keeps the lowest set bit: 0x48 gives 0x08.
            return m ? static_cast<uint16_t>(m & -m) : fallback;
        };
        alt_mask_ = lowest(alt, XCB_MOD_MASK_1);
        num_mask_ = lowest(num, XCB_MOD_MASK_2);
        // A bit already taken for Alt is left out first: super 0x48 with Alt at 0x08 gives 0x40,
        // not 0x08.
        super_mask_ = lowest(super & ~alt_mask_, XCB_MOD_MASK_4);
    }

    uint16_t x_modifiers(uint8_t mods) const {
        uint16_t m = 0;
        if (mods & kModControl) m |= XCB_MOD_MASK_CONTROL;
        if (mods & kModShift) m |= XCB_MOD_MASK_SHIFT;
        if (mods & kModAlt) m |= alt_mask_;
        if (mods & kModSuper) m |= super_mask_;
        return m;
    }

    // A grab matches only its exact modifier state, so each lock combination
    // gets a grab of its own.
    std::vector<uint16_t> lock_variants() const {
        // With Num Lock on Mod2 the list is 0, 2, 16 and 18. Should Num Lock share the Lock bit,
        // the last two would only repeat the first two.
        std::vector<uint16_t> v{0, XCB_MOD_MASK_LOCK};
        if (num_mask_ != XCB_MOD_MASK_LOCK) {
            v.push_back(num_mask_);
            v.push_back(static_cast<uint16_t>(num_mask_ | XCB_MOD_MASK_LOCK));
        }
        return v;
    }

    void ungrab(const Grab& g) {
        // Must go through the same variants as the registration, or some grabs would stay behind.
        // The requests may sit in xcb's buffer until sync flushes them.
        for (xcb_keycode_t code : g.keycodes) {
            for (uint16_t locks : lock_variants()) xcb_ungrab_key(conn_, code, root_, g.mods | locks);
        }
    }

    // Round trip, so the ungrabs are in effect when the call returns.
    Status sync() {
        xcb_get_input_focus_reply_t* r =
            xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
        free(r);
        wake();
        if (!r) return err("the connection to the X display is lost");
        return {};
    }

    void forget_held(const Grab& g) {
        for (xcb_keycode_t code : g.keycodes) {
            held_.erase(code);
            if (pending_release_ && pending_release_->keycode == code) pending_release_.reset();
        }
    }

    // Another thread's round trip may have queued events without the socket
    // showing readable to the reader again: wake it to look.
    void wake() {
        uint64_t one = 1;
        ssize_t n = write(wake_fd_, &one, sizeof one);
        (void)n;
    }

    void run() {
        pthread_setname_np(pthread_self(), "hotkeys");
        int xfd = xcb_get_file_descriptor(conn_);
        std::vector<HotkeyEvent> out;
        while (!stop_) {
            {
                std::lock_guard lock(mu_);
                // Takes every queued event before sleeping, because an event already read into
                // xcb's queue does not make the socket readable.
                while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                    handle(ev, out);
                    free(ev);
                }
                if (pending_release_ && std::chrono::steady_clock::now() >= pending_release_->deadline)
                    flush_release(out);
            }
            // Runs without mu_, so the callback may register or unregister shortcuts itself.
            deliver(out);
            if (xcb_connection_has_error(conn_)) return;

            int timeout = -1;
            {
                std::lock_guard lock(mu_);
                if (pending_release_) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        pending_release_->deadline - std::chrono::steady_clock::now());
                    // The cast drops fractions, so 29.7 ms left becomes 29; the added 1 keeps poll
                    // from waking just before the deadline. A deadline already past gives 1 ms.
                    timeout = static_cast<int>(std::max<long long>(0, left.count()) + 1);
                }
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
                // Reading resets the counter to zero; otherwise the next poll would return at
                // once.
                uint64_t count;
                ssize_t n = read(wake_fd_, &count, sizeof count);
                (void)n;
            }
        }
    }

    void deliver(std::vector<HotkeyEvent>& out) {
        for (const HotkeyEvent& e : out) {
            if (on_event_) on_event_(e);
        }
        out.clear();
    }

    void flush_release(std::vector<HotkeyEvent>& out) {
        // Needs mu_ held and a release pending. The event carries the text stored at the press, so
        // both ends of a key stroke name the same shortcut.
        auto it = held_.find(pending_release_->keycode);
        if (it != held_.end()) {
            out.push_back({it->second, HotkeyState::Released});
            held_.erase(it);
        }
        pending_release_.reset();
    }

    // Called with mu_ held.
    void handle(xcb_generic_event_t* ev, std::vector<HotkeyEvent>& out) {
        // The top bit marks events sent by a client through SendEvent and is not part of the type.
        uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
            if (pending_release_) {
                // X auto-repeat: a release and a press of the same key at the same time.
                if (pending_release_->keycode == k->detail && pending_release_->time == k->time) {
                    pending_release_.reset();
                    return;
                }
                // Any other press means the waiting release was real, and it must be reported
                // first to keep the order.
                flush_release(out);
            }
            if (held_.count(k->detail)) return;
            // The low byte holds the eight modifier bits, so pointer buttons drop out; then the
            // lock bits go. 0x114 (button 1, Num Lock on Mod2, Control) becomes 0x14, then 0x04.
            uint16_t mods = k->state & 0xff & ~(XCB_MOD_MASK_LOCK | num_mask_);
            for (const Grab& g : grabs_) {
                if (g.mods != mods) continue;
                if (std::find(g.keycodes.begin(), g.keycodes.end(), k->detail) == g.keycodes.end())
                    continue;
                held_[k->detail] = g.acc.text;
                out.push_back({g.acc.text, HotkeyState::Pressed});
                return;
            }
        } else if (type == XCB_KEY_RELEASE) {
            auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
            if (pending_release_) flush_release(out);
            // Matched by key alone: the modifiers may already be up.
            if (!held_.count(k->detail)) return;
            // The key stays in held_ until the release is flushed, so a repeat press can still
            // cancel it.
            pending_release_ = PendingRelease{k->detail, k->time,
                                              std::chrono::steady_clock::now() + kRepeatGrace};
        } else if (type == XCB_MAPPING_NOTIFY) {
            // Keeps the keycode lookups of later registrations in step with a changed layout.
            xcb_refresh_keyboard_mapping(syms_, reinterpret_cast<xcb_mapping_notify_event_t*>(ev));
        }
    }

    xcb_connection_t* conn_;
    xcb_window_t root_;
    int wake_fd_;
    HotkeyCallback on_event_;
    xcb_key_symbols_t* syms_ = nullptr;
    uint16_t alt_mask_ = XCB_MOD_MASK_1;
    uint16_t super_mask_ = XCB_MOD_MASK_4;
    uint16_t num_mask_ = XCB_MOD_MASK_2;

    std::mutex op_mu_;  // one register or unregister at a time
    std::mutex mu_;     // grabs_, held_, pending_release_, syms_
    std::vector<Grab> grabs_;
    std::map<xcb_keycode_t, std::string> held_;  // grabbed keys now down
    std::optional<PendingRelease> pending_release_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<Hotkeys>> open_x11_hotkeys(const std::string& display,
                                                  HotkeyCallback on_event) {
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    // xcb_connect returns an object even on failure, so only the error check tells, and the failed
    // object still has to be released with xcb_disconnect.
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        const char* env = std::getenv("DISPLAY");
        std::string name = !display.empty() ? display : (env ? env : "");
        return err("cannot connect to the X display \"" + name + "\"");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Steps from the first screen to the one named in the display: for :0.1 the loop runs once.
    // Running out of screens leaves rem at 0.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(conn);
        return err("the X display has no screen " + std::to_string(screen_number));
    }
    xcb_window_t root = it.data->root;
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        xcb_disconnect(conn);
        return err("cannot create the hot-key thread's wake-up descriptor");
    }
    // From here the object owns the connection and the descriptor; the error paths above release
    // what was open by then.
    return std::unique_ptr<Hotkeys>(new X11Hotkeys(conn, root, wake_fd, std::move(on_event)));
}

Result<std::unique_ptr<Hotkeys>> open_hotkeys(HotkeyCallback on_event) {
    return open_x11_hotkeys("", std::move(on_event));
}

}  // namespace app::platform
