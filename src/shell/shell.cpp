/*
 * Builds the parts of the web-view shell, opens the configured windows and carries events between
 * threads, pages and the program's hooks. The constructor wires the shared parts, start() then
 * creates the windows and runs the setup hook last, so the hook can find the windows by label.
 * Page messages go through the bridge, while events go through the hub, which comes back here to
 * look up the target window by label. Work arriving from other threads is queued to the shell's
 * own thread before it touches windows or registries. Page-store writes are flushed on each way
 * out shown here: exit(), aboutToQuit and the destructor.
 */
#include "shell/shell.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QRandomGenerator>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>

#include <chrono>
#include <utility>

#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/hotkeys.h"
#include "platform/memory.h"
#include "shell/asset_scheme.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/page_store.h"
#include "shell/shortcuts.h"
#include "shell/tray_icon.h"
#include "shell/web_window.h"

namespace app {

using nlohmann::json;

// Each of the 32 digits is one of 16 values, so the key carries 32 × 4 = 128 random bits. They
// come from the operating system's generator, not from a seeded sequence that could repeat between
// runs.
std::string make_invocation_key() {
    static const char* hex = "0123456789abcdef";
    std::string key;
    auto* rng = QRandomGenerator::system();
    for (int i = 0; i < 32; ++i) key.push_back(hex[rng->bounded(16)]);
    return key;
}

namespace {
constexpr const char* kTarget = "app_lib::shell";
constexpr auto kStartUpSettle = std::chrono::milliseconds(500);
}  // namespace

// The configuration is held by reference, so the caller must keep it alive as long as the shell.
// The order below matters: the bridge takes references to the hub, the registry and the store, so
// these must exist first.
Shell::Shell(const AppConfig& config, ShellHooks hooks, ShellPaths paths, QObject* parent)
    : QObject(parent), config_(config), hooks_(std::move(hooks)), paths_(std::move(paths)),
      key_(make_invocation_key()) {
    // An off-the-record profile: the pages keep nothing in browser storage.
    profile_ = new QWebEngineProfile(this);
    scheme_ = new AssetSchemeHandler(config_, this);
    profile_->installUrlSchemeHandler(kAssetScheme, scheme_);
    store_ = std::make_unique<shell::PageStoreFacility>(paths_.app_data_dir);
    // The window is looked up at each delivery, so text for a label that no longer has a window is
    // dropped.
    events_ = std::make_unique<EventHub>([this](const std::string& label, const std::string& text) {
        if (WebWindow* w = web_window(label)) w->post_to_page(text);
    });

    // The event is copied and queued, so the registry and the windows are touched only on the
    // shell's thread, whichever thread reports the key. The owner is looked up when the queued
    // call runs: a shortcut released in the meantime is ignored.
    auto hk = platform::open_hotkeys([this](const platform::HotkeyEvent& e) {
        platform::HotkeyEvent copy = e;
        QMetaObject::invokeMethod(
            this,
            [this, copy] {
                const std::string* owner = shortcuts_ ? shortcuts_->owner(copy.accelerator) : nullptr;
                if (!owner) return;
                events_->deliver("shell://global-shortcut",
                                 json{{"shortcut", copy.accelerator}, {"state", platform::hotkey_state_name(copy.state)}},
                                 owner);
            },
            Qt::QueuedConnection);
    });
    // A registry is made even without hot keys, because the bridge needs one to refer to and pages
    // then get the reason as an error.
    if (hk) shortcuts_ = std::make_unique<ShortcutRegistry>(std::move(*hk), std::string());
    else shortcuts_ = std::make_unique<ShortcutRegistry>(nullptr, hk.error());
    // To every window: the editor lists what the prompter could not register.
    shortcuts_->on_refused_changed([this](const json& refused) {
        // The list is turned into text and parsed again to get the ordered JSON type the hub
        // takes. Invalid UTF-8 in an error text is replaced, since dump() would otherwise throw.
        events_->deliver("shell://global-shortcut-refused", nlohmann::ordered_json::parse(refused.dump(-1, ' ', false, json::error_handler_t::replace)), nullptr);
    });

    bridge_ = new Bridge(*this, *events_, *shortcuts_, *store_, this);

    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { flush_before_exit(); });
}

// The windows are declared before the store, the hub and the registry, so by default they would be
// destroyed after them. Resetting them here lets them go while the hub and store still exist, and
// before the profile, a child object that the QObject base deletes last. Emptied slots stay in the
// vector, hence the null checks in the lookups.
Shell::~Shell() {
    flush_before_exit();
    shortcuts_.reset();
    for (auto& w : windows_) w.reset();
}

Status Shell::start() {
    QPixmap pm;
    if (!config_.icon_png || !config_.icon_png_size) {
        log::warn(kTarget, "failed to load the default window icon from the application icon resource: {}",
                  "the program carries no icon");
    } else if (!pm.loadFromData(config_.icon_png, static_cast<uint>(config_.icon_png_size), "PNG")) {
        log::warn(kTarget, "failed to load the default window icon from the application icon resource: {}",
                  "the embedded image could not be decoded");
    } else {
        default_icon_ = QIcon(pm);
    }
    for (const auto& wc : config_.windows) {
        auto win = std::make_unique<WebWindow>(*this, wc, profile_);
        if (!default_icon_.isNull()) win->setWindowIcon(default_icon_);
        win->load_page();
        // Lives to the end of this loop pass, so the centring and the first show do not reach the
        // page as moves made by the user.
        WebWindow::OwnGeometry own(*win);
        if (wc.center) {
            if (QScreen* s = QGuiApplication::primaryScreen()) {
                const QRect avail = s->availableGeometry();
                // Centres by the configured size: in a 1920x1040 area at 0,0 the centre is
                // 959,519, so an 800x600 window goes to 559,219.
                win->move(avail.center() - QPoint(wc.width / 2, wc.height / 2));
            }
        }
        if (wc.visible) {
            win->QWidget::show();
            if (wc.focus) {
                win->raise();
                win->activateWindow();
            }
        } else {
            // Create the native window now so it has a handle before it is shown.
            win->winId();
        }
        connect(win.get(), &WebWindow::page_load_finished, this, [this](bool) { release_start_up_memory(); });
        windows_.push_back(std::move(win));
    }
    if (!hooks_.setup) return {};
    return hooks_.setup(*this);
}

// Runs after each page load, and goes on only when the last window has loaded. The flag keeps
// later reloads from scheduling it again.
void Shell::release_start_up_memory() {
    if (start_up_memory_released_) return;
    for (const auto& w : windows_)
        if (!w->page_loaded()) return;
    start_up_memory_released_ = true;
    // The pages' first round of commands and renders follows their load
    // closely; what it frees is handed back with the rest.
    QTimer::singleShot(kStartUpSettle, this, [] { platform::release_free_heap(); });
}

// QCoreApplication::exit only asks the loop to end, so writes that come in after this flush are
// left to the one at aboutToQuit.
void Shell::exit(int code) {
    flush_before_exit();
    QCoreApplication::exit(code);
}

void Shell::flush_before_exit() {
    if (store_) store_->flush_all();
}

Status Shell::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    // On the shell's thread the event is delivered before this returns. From another thread the
    // name and payload are copied, as the caller's references may be gone when the loop runs;
    // success then means queued, not delivered.
    if (QThread::currentThread() == thread()) {
        events_->deliver(event, payload, nullptr);
        return {};
    }
    const bool queued = QMetaObject::invokeMethod(
        this, [this, event, payload] { events_->deliver(event, payload, nullptr); }, Qt::QueuedConnection);
    if (!queued) return err("the event loop is not running");
    return {};
}

// Does not change threads as emit_all does, so call it on the shell's thread.
void Shell::deliver_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
    events_->deliver(event, payload, &label);
}

ShellWindow* Shell::window(const std::string& label) { return web_window(label); }

WebWindow* Shell::web_window(const std::string& label) const {
    for (const auto& w : windows_)
        if (w && w->label() == label) return w.get();
    return nullptr;
}

std::vector<std::string> Shell::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& w : windows_)
        if (w) labels.push_back(w->label());
    return labels;
}

void Shell::spawn(std::function<void()> task) {
    Runtime::get().spawn_task(std::move(task));
}

// Queued even when called on the shell's thread, so fn runs after the current handler has
// returned.
void Shell::post_main(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

void Shell::handle_page_message(WebWindow& from, const std::string& text) { bridge_->handle(from, text); }

void Shell::window_event(WebWindow& win, WindowEvent& ev) {
    // The hook runs first because it may set prevent_default, which keeps the window.
    if (hooks_.window_event) hooks_.window_event(*this, win, ev);
    if (ev.kind == WindowEvent::Kind::CloseRequested && !ev.prevent_default) {
        // A closed window is gone until the next start.
        QPointer<WebWindow> p(&win);
        // Removal waits until the close handler has returned. The QPointer turns null if the
        // window is destroyed before then.
        QTimer::singleShot(0, this, [this, p] {
            if (p) remove_window(p.data());
        });
    }
}

void Shell::remove_window(WebWindow* win) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() == win) {
            // The label belongs to the window, so both clean-ups come before it is given up.
            // Ownership then passes to deleteLater(), because erasing a filled slot would delete
            // the window at once.
            events_->forget_window(win->label());
            shortcuts_->release_window(win->label());
            it->release()->deleteLater();
            windows_.erase(it);
            return;
        }
    }
}

Status Shell::create_tray(TrayConfig config) {
    // The icon is loaded in start(), before the setup hook, so a tray created from that hook gets
    // it.
    tray_ = new TrayIcon(std::move(config), default_icon_, this);
    tray_->show();
    return {};
}

}  // namespace app
