#include "shell/shell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QRandomGenerator>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>

#include <utility>

#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/hotkeys.h"
#include "shell/asset_scheme.h"
#include "shell/page_store.h"
#include "shell/web_window.h"

namespace app {

using nlohmann::json;

std::string make_invocation_key() {
    static const char* hex = "0123456789abcdef";
    std::string key;
    auto* rng = QRandomGenerator::system();
    for (int i = 0; i < 32; ++i) key.push_back(hex[rng->bounded(16)]);
    return key;
}

namespace {

constexpr const char* kTarget = "app_lib::shell";

std::string text_arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

Result<double> number_arg(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return err(std::string("missing number `") + key + "`");
    return it->get<double>();
}

json monitor_json(const Monitor& m) {
    return json{{"name", m.name},
                {"position", {{"x", m.left}, {"y", m.top}}},
                {"size", {{"width", m.width}, {"height", m.height}}},
                {"scaleFactor", m.scale_factor}};
}

}  // namespace

Shell::Shell(const AppConfig& config, ShellHooks hooks, ShellPaths paths, QObject* parent)
    : QObject(parent), config_(config), hooks_(std::move(hooks)), paths_(std::move(paths)),
      key_(make_invocation_key()) {
    // An off-the-record profile: the pages keep nothing in browser storage.
    profile_ = new QWebEngineProfile(this);
    scheme_ = new AssetSchemeHandler(config_, this);
    profile_->installUrlSchemeHandler(kAssetScheme, scheme_);
    store_ = std::make_unique<shell::PageStoreFacility>(paths_.app_data_dir);

    auto hk = platform::open_hotkeys([this](const platform::HotkeyEvent& e) {
        platform::HotkeyEvent copy = e;
        QMetaObject::invokeMethod(
            this,
            [this, copy] {
                auto owner = shortcut_owner_.find(copy.accelerator);
                if (owner == shortcut_owner_.end()) return;
                deliver_event("shell://global-shortcut",
                              json{{"shortcut", copy.accelerator}, {"state", platform::hotkey_state_name(copy.state)}},
                              &owner->second);
            },
            Qt::QueuedConnection);
    });
    if (hk) hotkeys_ = std::move(*hk);
    else hotkeys_error_ = hk.error();

    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { flush_before_exit(); });
}

Shell::~Shell() {
    flush_before_exit();
    hotkeys_.reset();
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
        if (wc.center) {
            if (QScreen* s = QGuiApplication::primaryScreen()) {
                const QRect avail = s->availableGeometry();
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
        windows_.push_back(std::move(win));
    }
    if (!hooks_.setup) return {};
    return hooks_.setup(*this);
}

void Shell::exit(int code) {
    flush_before_exit();
    QCoreApplication::exit(code);
}

void Shell::flush_before_exit() {
    if (store_) store_->flush_all();
}

Status Shell::emit_all(const std::string& event, const json& payload) {
    if (QThread::currentThread() == thread()) {
        deliver_event(event, payload, nullptr);
        return {};
    }
    const bool queued = QMetaObject::invokeMethod(
        this, [this, event, payload] { deliver_event(event, payload, nullptr); }, Qt::QueuedConnection);
    if (!queued) return err("the event loop is not running");
    return {};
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

void Shell::post_main(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

void Shell::deliver_event(const std::string& event, const json& payload, const std::string* only_label) {
    for (const auto& w : windows_) {
        if (!w) continue;
        if (only_label && w->label() != *only_label) continue;
        auto lw = listeners_.find(w->label());
        if (lw == listeners_.end()) continue;
        auto le = lw->second.find(event);
        if (le == lw->second.end() || le->second.empty()) continue;
        json msg = {{"event", event}, {"payload", payload}, {"listeners", le->second}};
        w->post_to_page(msg.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

void Shell::reply_to(QPointer<WebWindow> win, long long id, bool ok, const std::string& json_text) {
    auto send = [win, id, ok, json_text] {
        if (!win) return;
        std::string msg = "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
                          json_text + "}";
        win->post_to_page(msg);
    };
    if (QThread::currentThread() == thread()) send();
    else QMetaObject::invokeMethod(this, send, Qt::QueuedConnection);
}

void Shell::handle_page_message(WebWindow& from, const std::string& text) {
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return;
    const long long id = msg.value("id", 0LL);
    const std::string cmd = msg["cmd"].get<std::string>();
    json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : json::object();
    QPointer<WebWindow> win(&from);

    auto answer = [this, win, id](const Result<json>& r) {
        if (id == 0) return;  // fire-and-forget
        if (r.ok()) reply_to(win, id, true, r.value().dump(-1, ' ', false, json::error_handler_t::replace));
        else reply_to(win, id, false, json(r.error()).dump(-1, ' ', false, json::error_handler_t::replace));
    };

    if (cmd.rfind("plugin:", 0) == 0) {
        if (!config_.permissions.allows(from.label(), cmd)) {
            answer(err(cmd + " not allowed on window " + from.label()));
            return;
        }
        auto r = shell_operation(from, cmd, args);
        answer(r);
        return;
    }
    if (cmd == "dialog|alert" || cmd == "dialog|confirm") {
        // The facility's own replacements of alert and confirm.
        auto* box = new QMessageBox(QMessageBox::NoIcon, from.windowTitle(),
                                    QString::fromStdString(text_arg(args, "message")),
                                    cmd == "dialog|alert" ? QMessageBox::Ok : (QMessageBox::Ok | QMessageBox::Cancel),
                                    &from);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        if (cmd == "dialog|confirm") {
            connect(box, &QMessageBox::finished, this, [this, win, id, box](int) {
                const bool ok = box->clickedButton() == box->button(QMessageBox::Ok);
                reply_to(win, id, true, ok ? "true" : "false");
            });
        }
        box->open();
        return;
    }

    CommandCall call;
    call.window_label = from.label();
    call.name = cmd;
    call.args = std::move(args);
    call.reply = [this, win, id](bool ok, std::string json_text) { reply_to(win, id, ok, json_text); };
    if (!hooks_.command_handler || !hooks_.command_handler(std::move(call))) {
        answer(err("Command " + cmd + " not found"));
    }
}

Result<json> Shell::shell_operation(WebWindow& from, const std::string& op, const json& args) {
    const std::string area = op.substr(7, op.find('|') == std::string::npos ? std::string::npos : op.find('|') - 7);
    const std::string name = op.find('|') == std::string::npos ? std::string() : op.substr(op.find('|') + 1);

    if (area == "event") {
        const std::string event = text_arg(args, "event");
        if (name == "listen") {
            if (event.empty()) return err("invalid args `event` for command `listen`: missing event name");
            const long long lid = next_listener_++;
            listeners_[from.label()][event].insert(lid);
            return json(lid);
        }
        if (name == "unlisten") {
            auto it = args.find("eventId");
            if (it != args.end() && it->is_number_integer()) listeners_[from.label()][event].erase(it->get<long long>());
            return json(nullptr);
        }
        if (name == "emit" || name == "emit_to") {
            if (event.empty()) return err("invalid args `event` for command `" + name + "`: missing event name");
            const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
            if (name == "emit") {
                deliver_event(event, payload, nullptr);
            } else {
                const std::string target = text_arg(args, "target");
                deliver_event(event, payload, &target);
            }
            return json(nullptr);
        }
    } else if (area == "store") {
        auto r = store_->handle(name, nlohmann::ordered_json::parse(args.dump(-1, ' ', false, json::error_handler_t::replace)));
        if (!r) return err(r.error());
        return json::parse(r.value().dump(-1, ' ', false, json::error_handler_t::replace));
    } else if (area == "log") {
        if (name == "log") {
            int level = args.contains("level") && args["level"].is_number_integer() ? args["level"].get<int>() : 3;
            std::string location = text_arg(args, "location");
            if (hooks_.page_log) hooks_.page_log(level, text_arg(args, "message"), location);
            return json(nullptr);
        }
    } else if (area == "global-shortcut") {
        return shortcut_operation(from, name, args);
    } else if (area == "window") {
        return window_operation(from, name, args);
    } else if (area == "app") {
        if (name == "version") return json(config_.identity.version);
        if (name == "name") return json(config_.identity.product_name);
        if (name == "identifier") return json(config_.identity.identifier);
        if (name == "shell_version") return json(std::string("qt ") + qVersion());
        if (name == "bundle_type") return json(nullptr);
    } else if (area == "webview") {
        if (name == "get_all_webviews") {
            json list = json::array();
            for (const auto& l : window_labels()) list.push_back({{"label", l}, {"windowLabel", l}});
            return list;
        }
    }
    return err("unknown shell operation " + op);
}

Result<json> Shell::shortcut_operation(WebWindow& from, const std::string& name, const json& args) {
    if (!hotkeys_) return err("global shortcuts are not available: " + hotkeys_error_);
    std::vector<std::string> accels;
    if (auto it = args.find("shortcuts"); it != args.end() && it->is_array()) {
        for (const auto& a : *it)
            if (a.is_string()) accels.push_back(a.get<std::string>());
    }
    if (name == "register") {
        if (accels.empty()) return err("invalid args `shortcuts` for command `register`: no shortcut given");
        for (const auto& a : accels) {
            Status s = hotkeys_->register_accelerator(a);
            if (!s) return err(s.error());
            shortcut_owner_[a] = from.label();
        }
        return json(nullptr);
    }
    if (name == "unregister") {
        for (const auto& a : accels) {
            Status s = hotkeys_->unregister_accelerator(a);
            if (!s) return err(s.error());
            shortcut_owner_.erase(a);
        }
        return json(nullptr);
    }
    if (name == "unregister_all") {
        Status s = hotkeys_->unregister_all();
        if (!s) return err(s.error());
        shortcut_owner_.clear();
        return json(nullptr);
    }
    return err("unknown shell operation plugin:global-shortcut|" + name);
}

Result<json> Shell::window_operation(WebWindow& from, const std::string& name, const json& args) {
    std::string label = text_arg(args, "label");
    if (label.empty()) label = from.label();
    WebWindow* w = web_window(label);
    if (!w) return err("window not found: " + label);
    const json value = args.contains("value") ? args["value"] : json(nullptr);

    if (name == "set_size" || name == "set_position") {
        if (!value.is_object()) return err("invalid args `value` for command `" + name + "`: expected a map");
        const std::string type = value.value("type", std::string("Logical"));
        const double scale = type == "Physical" ? w->scale_factor() : 1.0;
        if (name == "set_size") {
            auto wd = number_arg(value, "width");
            auto ht = number_arg(value, "height");
            if (!wd || !ht) return err("invalid args `value` for command `set_size`: expected width and height");
            w->set_inner_size_logical(*wd / scale, *ht / scale);
        } else {
            auto x = number_arg(value, "x");
            auto y = number_arg(value, "y");
            if (!x || !y) return err("invalid args `value` for command `set_position`: expected x and y");
            if (type == "Physical") {
                Status s = w->set_outer_position({static_cast<int32_t>(*x), static_cast<int32_t>(*y)});
                if (!s) return err(s.error());
            } else {
                w->set_position_logical(*x, *y);
            }
        }
        return json(nullptr);
    }
    if (name == "set_resizable") {
        if (!value.is_boolean()) return err("invalid args `value` for command `set_resizable`: expected a boolean");
        w->set_resizable(value.get<bool>());
        return json(nullptr);
    }
    if (name == "set_focus") {
        Status s = w->set_focus();
        if (!s) return err(s.error());
        return json(nullptr);
    }
    if (name == "start_dragging") {
        Status s = w->start_dragging();
        if (!s) return err(s.error());
        return json(nullptr);
    }
    if (name == "scale_factor") return json(w->scale_factor());
    if (name == "title") return json(w->windowTitle().toStdString());
    if (name == "theme") return json(nullptr);
    if (name == "inner_size") {
        auto s = w->inner_size();
        return json{{"width", s.width}, {"height", s.height}};
    }
    if (name == "outer_size") {
        auto s = w->outer_size();
        return json{{"width", s->width}, {"height", s->height}};
    }
    if (name == "inner_position") {
        auto p = w->inner_position();
        return json{{"x", p.x}, {"y", p.y}};
    }
    if (name == "outer_position") {
        auto p = w->outer_position();
        return json{{"x", p.x}, {"y", p.y}};
    }
    if (name == "is_visible") return json(w->isVisible());
    if (name == "is_focused") return json(w->isActiveWindow());
    if (name == "is_enabled") return json(w->isEnabled());
    if (name == "is_fullscreen") return json(w->isFullScreen());
    if (name == "is_maximized") return json(w->isMaximized());
    if (name == "is_minimized") return json(w->isMinimized());
    if (name == "is_maximizable" || name == "is_minimizable" || name == "is_closable") return json(true);
    if (name == "is_decorated") return json(w->config().decorations);
    if (name == "is_resizable") return json(w->resizable());
    if (name == "is_always_on_top") return json(bool(w->windowFlags() & Qt::WindowStaysOnTopHint));
    if (name == "current_monitor" || name == "primary_monitor") {
        auto m = name == "current_monitor" ? w->current_monitor() : w->primary_monitor();
        if (!m) return err(m.error());
        if (!m.value()) return json(nullptr);
        return monitor_json(*m.value());
    }
    if (name == "available_monitors") {
        json list = json::array();
        for (QScreen* s : QGuiApplication::screens()) list.push_back(monitor_json(monitor_of(s)));
        return list;
    }
    if (name == "cursor_position") {
        const QPoint p = QCursor::pos();
        return json{{"x", p.x()}, {"y", p.y()}};
    }
    if (name == "get_all_windows") return json(window_labels());
    return err("unknown shell operation plugin:window|" + name);
}

void Shell::window_event(WebWindow& win, WindowEvent& ev) {
    if (hooks_.window_event) hooks_.window_event(*this, win, ev);
    if (ev.kind == WindowEvent::Kind::CloseRequested && !ev.prevent_default) {
        // A closed window is gone until the next start.
        QPointer<WebWindow> p(&win);
        QTimer::singleShot(0, this, [this, p] {
            if (p) remove_window(p.data());
        });
    }
}

void Shell::remove_window(WebWindow* win) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() == win) {
            listeners_.erase(win->label());
            for (auto s = shortcut_owner_.begin(); s != shortcut_owner_.end();) {
                if (s->second == win->label()) s = shortcut_owner_.erase(s);
                else ++s;
            }
            it->release()->deleteLater();
            windows_.erase(it);
            return;
        }
    }
}

Status Shell::create_tray(TrayConfig config) {
    tray_config_ = std::move(config);
    tray_ = new QSystemTrayIcon(this);
    tray_->setObjectName(QString::fromStdString(tray_config_.id));
    tray_->setToolTip(QString::fromStdString(tray_config_.tooltip));
    if (!default_icon_.isNull()) tray_->setIcon(default_icon_);
    auto* menu = new QMenu();
    menu->setObjectName(QStringLiteral("tray-menu"));
    for (const auto& item : tray_config_.menu) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(QString::fromStdString(item.label));
        a->setObjectName(QString::fromStdString(item.id));
        const std::string id = item.id;
        connect(a, &QAction::triggered, this, [this, id] {
            if (tray_config_.on_menu_event) tray_config_.on_menu_event(id);
        });
    }
    connect(this, &QObject::destroyed, menu, [menu] { delete menu; });
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (!tray_config_.on_icon_event) return;
        TrayIconEvent ev;
        switch (reason) {
            case QSystemTrayIcon::Trigger:
                ev.kind = TrayIconEvent::Kind::Click;
                ev.button = MouseButton::Left;
                break;
            case QSystemTrayIcon::Context:
                ev.kind = TrayIconEvent::Kind::Click;
                ev.button = MouseButton::Right;
                break;
            case QSystemTrayIcon::MiddleClick:
                ev.kind = TrayIconEvent::Kind::Click;
                ev.button = MouseButton::Middle;
                break;
            case QSystemTrayIcon::DoubleClick:
                ev.kind = TrayIconEvent::Kind::DoubleClick;
                break;
            default:
                return;
        }
        ev.state = ButtonState::Up;
        tray_config_.on_icon_event(ev);
    });
    tray_->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        log::warn(kTarget, "no system tray is running; the tray icon appears when one starts");
    return {};
}

}  // namespace app
