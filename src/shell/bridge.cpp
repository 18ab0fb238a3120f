#include "shell/bridge.h"

#include <QMessageBox>
#include <QThread>

#include <utility>

#include "shell/events.h"
#include "shell/page_store.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"
#include "shell/web_window.h"
#include "shell/window_ops.h"

namespace app {

using nlohmann::json;

namespace {

std::string text_arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

Bridge::Bridge(Shell& shell, EventHub& events, ShortcutRegistry& shortcuts, shell::PageStoreFacility& store,
               QObject* parent)
    : QObject(parent), shell_(shell), events_(events), shortcuts_(shortcuts), store_(store) {}

void Bridge::reply_to(QPointer<WebWindow> win, long long id, bool ok, const std::string& json_text) {
    auto send = [win, id, ok, json_text] {
        if (!win) return;
        std::string msg = "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
                          json_text + "}";
        win->post_to_page(msg);
    };
    if (QThread::currentThread() == thread()) send();
    else QMetaObject::invokeMethod(this, send, Qt::QueuedConnection);
}

void Bridge::handle(WebWindow& from, const std::string& text) {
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
        if (!shell_.config().permissions.allows(from.label(), cmd)) {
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
    const auto& handler = shell_.hooks().command_handler;
    if (!handler || !handler(std::move(call))) {
        answer(err("Command " + cmd + " not found"));
    }
}

Result<json> Bridge::shell_operation(WebWindow& from, const std::string& op, const json& args) {
    const std::string area = op.substr(7, op.find('|') == std::string::npos ? std::string::npos : op.find('|') - 7);
    const std::string name = op.find('|') == std::string::npos ? std::string() : op.substr(op.find('|') + 1);

    if (area == "event") {
        return events_.operation(from.label(), name, args);
    } else if (area == "store") {
        auto r = store_.handle(name, nlohmann::ordered_json::parse(args.dump(-1, ' ', false, json::error_handler_t::replace)));
        if (!r) return err(r.error());
        return json::parse(r.value().dump(-1, ' ', false, json::error_handler_t::replace));
    } else if (area == "log") {
        if (name == "log") {
            int level = args.contains("level") && args["level"].is_number_integer() ? args["level"].get<int>() : 3;
            std::string location = text_arg(args, "location");
            if (shell_.hooks().page_log) shell_.hooks().page_log(level, text_arg(args, "message"), location);
            return json(nullptr);
        }
    } else if (area == "global-shortcut") {
        return shortcuts_.operation(from.label(), name, args);
    } else if (area == "window") {
        WindowLookup lookup{[this](const std::string& l) { return shell_.web_window(l); },
                            [this] { return shell_.window_labels(); }};
        return window_operation(from, name, args, lookup);
    } else if (area == "app") {
        const auto& identity = shell_.config().identity;
        if (name == "version") return json(identity.version);
        if (name == "name") return json(identity.product_name);
        if (name == "identifier") return json(identity.identifier);
        if (name == "shell_version") return json(std::string("qt ") + qVersion());
        if (name == "bundle_type") return json(nullptr);
    } else if (area == "webview") {
        if (name == "get_all_webviews") {
            json list = json::array();
            for (const auto& l : shell_.window_labels()) list.push_back({{"label", l}, {"windowLabel", l}});
            return list;
        }
    }
    return err("unknown shell operation " + op);
}

}  // namespace app
