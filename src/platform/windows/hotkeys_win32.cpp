// Windows hot keys: RegisterHotKey on a message-only window that lives on a
// thread of its own. Hot keys belong to the thread of their window, so every
// register and unregister is handed to that thread with SendMessage.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/accelerator.h"
#include "platform/hotkeys.h"

namespace app::platform {
namespace {

// Offset from WM_APP, the range Windows leaves to applications, so these cannot collide with
// system messages. For all three, lp carries a pointer to a Request.
constexpr UINT kMsgRegister = WM_APP + 1;
constexpr UINT kMsgUnregister = WM_APP + 2;
constexpr UINT kMsgUnregisterAll = WM_APP + 3;
// WM_HOTKEY has no release; the key's state is polled at this interval
// while it is held.
constexpr UINT kReleasePollMs = 15;
constexpr wchar_t kWindowClass[] = L"QuorvinelHotkeyWindow";

// Letters, digits, F keys and numpad digits are mapped by offset, which needs each of those runs
// to be contiguous and in order in Key. Key::C gives 'A' + 2 = 0x43 and Key::F13 gives VK_F1 + 12
// = 0x7C. Returns 0, which is no virtual key, for a key without a mapping; do_register turns that
// into an error.
UINT virtual_key(Key key) {
    auto k = static_cast<int>(key);
    if (key >= Key::A && key <= Key::Z) return 'A' + (k - static_cast<int>(Key::A));
    if (key >= Key::Digit0 && key <= Key::Digit9) return '0' + (k - static_cast<int>(Key::Digit0));
    if (key >= Key::F1 && key <= Key::F24) return VK_F1 + (k - static_cast<int>(Key::F1));
    if (key >= Key::Numpad0 && key <= Key::Numpad9)
        return VK_NUMPAD0 + (k - static_cast<int>(Key::Numpad0));
    switch (key) {
        case Key::Space: return VK_SPACE;
        case Key::Enter: return VK_RETURN;
        case Key::Escape: return VK_ESCAPE;
        case Key::Tab: return VK_TAB;
        case Key::Backspace: return VK_BACK;
        case Key::Delete: return VK_DELETE;
        case Key::Insert: return VK_INSERT;
        case Key::Home: return VK_HOME;
        case Key::End: return VK_END;
        case Key::PageUp: return VK_PRIOR;
        case Key::PageDown: return VK_NEXT;
        case Key::Up: return VK_UP;
        case Key::Down: return VK_DOWN;
        case Key::Left: return VK_LEFT;
        case Key::Right: return VK_RIGHT;
        case Key::PrintScreen: return VK_SNAPSHOT;
        case Key::Pause: return VK_PAUSE;
        case Key::ScrollLock: return VK_SCROLL;
        case Key::Minus: return VK_OEM_MINUS;
        case Key::Equal: return VK_OEM_PLUS;  // the "=" key, "+" when shifted
        case Key::Comma: return VK_OEM_COMMA;
        case Key::Period: return VK_OEM_PERIOD;
        // The numbered OEM codes name key positions whose characters depend on the keyboard
        // layout; the pairs here are those of the US layout.
        case Key::Slash: return VK_OEM_2;
        case Key::Backslash: return VK_OEM_5;
        case Key::Semicolon: return VK_OEM_1;
        case Key::Quote: return VK_OEM_7;
        case Key::Backquote: return VK_OEM_3;
        case Key::BracketLeft: return VK_OEM_4;
        case Key::BracketRight: return VK_OEM_6;
        case Key::NumpadAdd: return VK_ADD;
        case Key::NumpadSubtract: return VK_SUBTRACT;
        case Key::NumpadMultiply: return VK_MULTIPLY;
        case Key::NumpadDivide: return VK_DIVIDE;
        case Key::NumpadDecimal: return VK_DECIMAL;
        default: return 0;
    }
}

// Control and Shift together give MOD_NOREPEAT | MOD_CONTROL | MOD_SHIFT = 0x4006.
UINT win_modifiers(uint8_t mods) {
    UINT m = MOD_NOREPEAT;  // one WM_HOTKEY per press, however long it is held
    if (mods & kModControl) m |= MOD_CONTROL;
    if (mods & kModAlt) m |= MOD_ALT;
    if (mods & kModShift) m |= MOD_SHIFT;
    if (mods & kModSuper) m |= MOD_WIN;
    return m;
}

// One call handed to the window's thread. It lives on the caller's stack, which is enough because
// SendMessageW returns only after handle() has filled in result. acc stays null for
// kMsgUnregisterAll, whose handler does not read it.
struct Request {
    const Accelerator* acc = nullptr;
    Status result;
};

// Public methods run on the caller's thread and only parse and send; the do_ methods run on the
// window's thread and own the table. start() must have succeeded before anything is registered,
// since it is what sets hwnd_.
class Win32Hotkeys final : public Hotkeys {
public:
    explicit Win32Hotkeys(HotkeyCallback cb) : on_event_(std::move(cb)) {}

    // WM_CLOSE makes the window's thread unregister everything, destroy the window and leave its
    // message loop, which lets the join return. It must not run on the window's thread, for
    // instance from the callback, because a thread cannot join itself. After a failed start() both
    // conditions are false and nothing happens.
    ~Win32Hotkeys() override {
        if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    // Blocks until run() reports whether the window exists, so a successful return means that
    // hwnd_ is set and requests can be sent. On failure run() has nothing left to do, and the
    // thread is joined here.
    Status start() {
        std::promise<Status> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        Status s = started.get();
        if (!s) thread_.join();
        return s;
    }

    Status register_accelerator(const std::string& text) override {
        auto parsed = parse_accelerator(text);
        if (!parsed) return err(parsed.error());
        Request r{&*parsed, {}};
        SendMessageW(hwnd_, kMsgRegister, 0, reinterpret_cast<LPARAM>(&r));
        return r.result;
    }

    Status unregister_accelerator(const std::string& text) override {
        auto parsed = parse_accelerator(text);
        if (!parsed) return err(parsed.error());
        Request r{&*parsed, {}};
        SendMessageW(hwnd_, kMsgUnregister, 0, reinterpret_cast<LPARAM>(&r));
        return r.result;
    }

    Status unregister_all() override {
        Request r;
        SendMessageW(hwnd_, kMsgUnregisterAll, 0, reinterpret_cast<LPARAM>(&r));
        return r.result;
    }

private:
    // held is true from the Pressed event until the Released event, while a timer with the same id
    // as the hot key polls vk.
    struct Entry {
        Accelerator acc;
        UINT vk = 0;
        bool held = false;
    };

    void run(std::promise<Status>& ready) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Win32Hotkeys::window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = kWindowClass;
        // The class is registered for the whole process and stays registered, so a second
        // Win32Hotkeys finds it present and can use it as it is.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            ready.set_value(err("cannot register the hot-key window class (system error " +
                                std::to_string(GetLastError()) + ")"));
            return;
        }
        // `this` travels as the creation parameter and reaches window_proc with WM_NCCREATE.
        HWND hwnd = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    instance, this);
        if (!hwnd) {
            ready.set_value(err("cannot create the hot-key window (system error " +
                                std::to_string(GetLastError()) + ")"));
            return;
        }
        // Stored before the promise is set: the future then guarantees that the thread waiting in
        // start() sees the handle.
        hwnd_ = hwnd;
        ready.set_value(Status{});
        MSG msg;
        // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with > 0 ends the loop
        // for both.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // Ties the C-style callback to its object through the window's user data. Messages that come
    // before WM_NCCREATE find a null pointer there and get the default handling.
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Hotkeys*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self) {
            if (auto handled = self->handle(hwnd, msg, wp, lp)) return *handled;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    // On the window's thread.
    std::optional<LRESULT> handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        // An empty optional sends the message on to DefWindowProcW; 0 is a real answer and could
        // not serve as that signal. WM_NCCREATE depends on this, because answering it with 0 would
        // abort the creation of the window.
        switch (msg) {
            case kMsgRegister: {
                auto* r = reinterpret_cast<Request*>(lp);
                r->result = do_register(hwnd, *r->acc);
                return 0;
            }
            case kMsgUnregister: {
                auto* r = reinterpret_cast<Request*>(lp);
                r->result = do_unregister(hwnd, *r->acc);
                return 0;
            }
            case kMsgUnregisterAll: {
                auto* r = reinterpret_cast<Request*>(lp);
                r->result = do_unregister_all(hwnd);
                return 0;
            }
            case WM_HOTKEY: {
                auto it = entries_.find(static_cast<int>(wp));
                // A hot key still marked held is not reported again, so Pressed and Released
                // events alternate for an entry.
                if (it == entries_.end() || it->second.held) return 0;
                it->second.held = true;
                // The hot-key id doubles as the timer id, which is how WM_TIMER finds its entry.
                SetTimer(hwnd, it->first, kReleasePollMs, nullptr);
                emit(it->second.acc.text, HotkeyState::Pressed);
                return 0;
            }
            case WM_TIMER: {
                auto it = entries_.find(static_cast<int>(wp));
                // KillTimer does not remove a WM_TIMER already in the queue, so one can arrive
                // after its entry was erased.
                if (it == entries_.end()) {
                    KillTimer(hwnd, wp);
                    return 0;
                }
                // The high bit means the key is down now. Only the main key is polled: with
                // Ctrl+F5, letting go of Ctrl changes nothing, and Released follows once F5 is up.
                if (GetAsyncKeyState(static_cast<int>(it->second.vk)) & 0x8000) return 0;
                KillTimer(hwnd, wp);
                it->second.held = false;
                emit(it->second.acc.text, HotkeyState::Released);
                return 0;
            }
            case WM_CLOSE:
                (void)do_unregister_all(hwnd);  // going away: nothing to tell
                // Comes after the unregistering, which still needs the window handle. It sends
                // WM_DESTROY, whose WM_QUIT ends the loop in run().
                DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return std::nullopt;
        }
    }

    Status do_register(HWND hwnd, const Accelerator& acc) {
        // Compares the combination rather than the text, and comes before RegisterHotKey so that a
        // shortcut held by this object is not blamed on another program.
        for (const auto& [id, e] : entries_) {
            if (e.acc.same_combination(acc))
                return err("the shortcut " + acc.text + " is already registered");
        }
        UINT vk = virtual_key(acc.key);
        if (vk == 0) return err("the key of the shortcut " + acc.text + " is not on this keyboard");
        // Ids are not reused, even after a failed registration, so a late WM_HOTKEY or WM_TIMER
        // for an old id cannot hit a newer entry.
        int id = next_id_++;
        if (!RegisterHotKey(hwnd, id, win_modifiers(acc.modifiers), vk)) {
            DWORD code = GetLastError();
            if (code == ERROR_HOTKEY_ALREADY_REGISTERED)
                return err("the shortcut " + acc.text + " is already in use by another program");
            return err("the shortcut " + acc.text + " could not be registered (system error " +
                       std::to_string(code) + ")");
        }
        entries_[id] = Entry{acc, vk, false};
        return {};
    }

    Status do_unregister(HWND hwnd, const Accelerator& acc) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!it->second.acc.same_combination(acc)) continue;
            // Copied out because the erase below invalidates the iterator. The entry goes even
            // when UnregisterHotKey then fails, so a second attempt reports the shortcut as not
            // registered.
            int id = it->first;
            KillTimer(hwnd, id);
            entries_.erase(it);
            if (!UnregisterHotKey(hwnd, id))
                return err("the shortcut " + acc.text + " could not be unregistered (system error " +
                           std::to_string(GetLastError()) + ")");
            return {};
        }
        return err("the shortcut " + acc.text + " is not registered");
    }

    // Carries on past a failure and gathers the texts, so two failures read "A, B". The table is
    // emptied in either case.
    Status do_unregister_all(HWND hwnd) {
        std::string failed;
        for (const auto& [id, e] : entries_) {
            KillTimer(hwnd, id);
            if (!UnregisterHotKey(hwnd, id)) failed += (failed.empty() ? "" : ", ") + e.acc.text;
        }
        entries_.clear();
        if (!failed.empty()) return err("could not unregister the shortcuts " + failed);
        return {};
    }

    // Runs the callback on the window's thread. Until it returns, no further hot key or timer is
    // handled and requests from other threads wait.
    void emit(const std::string& text, HotkeyState state) {
        if (on_event_) on_event_(HotkeyEvent{text, state});
    }

    HotkeyCallback on_event_;
    std::thread thread_;
    HWND hwnd_ = nullptr;
    std::map<int, Entry> entries_;  // by hot-key id; touched only on the window's thread
    int next_id_ = 1;
};

}  // namespace

// The object is handed out only once its window exists; on failure it is destroyed here and only
// the error text is passed on.
Result<std::unique_ptr<Hotkeys>> open_hotkeys(HotkeyCallback on_event) {
    auto hotkeys = std::make_unique<Win32Hotkeys>(std::move(on_event));
    Status s = hotkeys->start();
    if (!s) return err(s.error());
    return std::unique_ptr<Hotkeys>(std::move(hotkeys));
}

}  // namespace app::platform
