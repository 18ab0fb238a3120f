#include "shell/bridge.h"

#include <QMessageBox>
#include <QThread>

#include <utility>

#include "lib/log.h"
#include "shell/events.h"
#include "lib/json_input.h"
#include "shell/page_message.h"
#include "shell/page_store.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"
#include "shell/web_window.h"
#include "shell/window_ops.h"

namespace app {

using nlohmann::json;

namespace {

constexpr const char* kTarget = "app_lib::shell";

// A refusal as the page receives it: the text as a JSON string.
std::string error_text(const std::string& text) {
    // With the replace handler, invalid UTF-8 in the text becomes U+FFFD; the default handler
    // would throw while an error is being reported.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Moves a value between the two JSON types through its text. The value is
// already bounded (a message, or the store's content, which a store reply
// wraps in a level or two more), so the bound here only guards the copy.
template <class To, class From>
Result<To> convert_json(const From& value) {
    auto parsed =
        parse_bounded<To>(value.dump(-1, ' ', false, json::error_handler_t::replace), 2 * kMaxJsonDepth);
    if (!parsed.value) return err("internal error: " + parsed.error);
    return std::move(*parsed.value);
}

// A missing key and a value of the wrong type both give empty text, so a dialog without a usable
// message still opens.
std::string text_arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

Bridge::Bridge(Shell& shell, EventHub& events, ShortcutRegistry& shortcuts, shell::PageStoreFacility& store,
               QObject* parent)
    : QObject(parent), shell_(shell), events_(events), shortcuts_(shortcuts), store_(store) {}

// json_text must already be serialised JSON, since it is spliced in unquoted: id 7 with value
// "1.2" in quotes gives {"id":7,"ok":true,"value":"1.2"}.
void Bridge::reply_to(QPointer<WebWindow> win, long long id, bool ok, const std::string& json_text) {
    // Everything is captured by copy because the lambda may run after the caller has returned; the
    // window is tested only when it runs.
    auto send = [win, id, ok, json_text] {
        if (!win) return;
        std::string msg = "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
                          json_text + "}";
        win->post_to_page(msg);
    };
    // The page is posted to only on the bridge's thread. A call from another thread is queued to
    // that thread's event loop instead of running here.
    if (QThread::currentThread() == thread()) send();
    else QMetaObject::invokeMethod(this, send, Qt::QueuedConnection);
}

void Bridge::handle(WebWindow& from, const std::string& text) {
    // The pointer and the label are taken before anything can throw, so the failure path never has
    // to touch `from` itself.
    QPointer<WebWindow> win(&from);
    const std::string label = from.label();
    // Stays 0 until the message has been read; an exception before that is logged but not
    // answered.
    long long id = 0;
    // Nothing a page sends may throw across the event loop.
    try {
        shell::PageMessageRead read = shell::read_page_message(text);
        if (!read.message) {
            // A message that cannot be used is still answered if its id could be recovered;
            // otherwise the log is the only trace of it.
            if (read.reply_id != 0) reply_to(win, read.reply_id, false, error_text(read.problem));
            else log::warn(kTarget, "page message from window {} dropped: {}", label, read.problem);
            return;
        }
        // Stored before route() runs, so that an exception thrown there is reported under the
        // right id.
        id = read.message->id;
        route(from, std::move(*read.message));
    } catch (const std::exception& e) {
        failed(win, label, id, e.what());
    } catch (...) {
        failed(win, label, id, "unknown exception");
    }
}

// Runs inside a catch block of handle(), so it needs its own try: a second exception, say from
// building the text, would otherwise leave through the event loop.
void Bridge::failed(QPointer<WebWindow> win, const std::string& label, long long id, const std::string& what) {
    try {
        log::error(kTarget, "page message from window {} failed: {}", label, what);
        if (id != 0) reply_to(win, id, false, error_text("internal error: " + what));
    } catch (...) {
    }
}

void Bridge::route(WebWindow& from, shell::PageMessage msg) {
    const long long id = msg.id;
    const std::string& cmd = msg.cmd;
    QPointer<WebWindow> win(&from);

    auto answer = [this, win, id](const Result<json>& r) {
        if (id == 0) return;  // fire-and-forget
        if (r.ok()) reply_to(win, id, true, r.value().dump(-1, ' ', false, json::error_handler_t::replace));
        else reply_to(win, id, false, error_text(r.error()));
    };

    // Shell operations must pass the permission list, matched on the exact window label and the
    // whole command text. Commands without the prefix do not go through this check.
    if (cmd.rfind("plugin:", 0) == 0) {
        if (!shell_.config().permissions.allows(from.label(), cmd)) {
            answer(err(cmd + " not allowed on window " + from.label()));
            return;
        }
        answer(shell_operation(from, cmd, msg.args));
        return;
    }
    if (cmd == "dialog|alert" || cmd == "dialog|confirm") {
        // The facility's own replacements of alert and confirm.
        auto* box = new QMessageBox(QMessageBox::NoIcon, from.windowTitle(),
                                    QString::fromStdString(text_arg(msg.args, "message")),
                                    cmd == "dialog|alert" ? QMessageBox::Ok : (QMessageBox::Ok | QMessageBox::Cancel),
                                    &from);
        // The box deletes itself once closed, and as a child of the window it also goes when the
        // window does.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        if (cmd == "dialog|confirm") {
            // open() below returns at once, so the answer to a confirm is sent from here when the
            // user closes the box. Any outcome but the Ok button counts as false.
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
    // Only args is moved out of msg; cmd refers into msg and is still needed for the "not found"
    // text below.
    call.args = std::move(msg.args);
    // Holds the window pointer and the id by value, so the handler may keep it and answer later or
    // from another thread.
    call.reply = [this, win, id](bool ok, std::string json_text) { reply_to(win, id, ok, json_text); };
    const auto& handler = shell_.hooks().command_handler;
    // A false return means that the handler does not know the command, and the refusal is then
    // sent from here.
    if (!handler || !handler(std::move(call))) {
        answer(err("Command " + cmd + " not found"));
    }
}

Result<json> Bridge::shell_operation(WebWindow& from, const std::string& op, const json& args) {
    // "plugin:" is 7 characters long. In "plugin:event|listen" the bar is at 12, so the area is 12
    // - 7 = 5 characters, "event", and the name is "listen". Without a bar the name is empty.
    const std::string area = op.substr(7, op.find('|') == std::string::npos ? std::string::npos : op.find('|') - 7);
    const std::string name = op.find('|') == std::string::npos ? std::string() : op.substr(op.find('|') + 1);

    if (area == "event") {
        return events_.operation(from.label(), name, args);
    } else if (area == "store") {
        // The store works on ordered_json and the messages on json, so the arguments and the
        // result are each converted. The way back sorts object keys by name.
        auto in = convert_json<nlohmann::ordered_json>(args);
        if (!in) return err(in.error());
        auto r = store_.handle(name, *in);
        if (!r) return err(r.error());
        return convert_json<json>(*r);
    } else if (area == "log") {
        if (name == "log") {
            auto call = shell::read_page_log_args(args);
            if (!call) return err(call.error());
            // Without a log hook the entry is dropped and the page still gets a success.
            if (shell_.hooks().page_log) shell_.hooks().page_log(call->level, call->message, call->location);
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
            // Each window is listed as holding one webview that shares its label.
            for (const auto& l : shell_.window_labels()) list.push_back({{"label", l}, {"windowLabel", l}});
            return list;
        }
    }
    // Reached for an unknown area, and also when a known area above has no operation of that name.
    return err("unknown shell operation " + op);
}

}  // namespace app
