#include "shell/events.h"

#include <utility>

#include "lib/args.h"

namespace app {

using nlohmann::json;

namespace {

// Events under this prefix are the shell's own (moves, resizes, shortcuts).
constexpr std::string_view kShellPrefix = "shell://";

Err bad_arg(const std::string& key, const std::string& op, const std::string& detail) {
    return err("invalid args `" + key + "` for command `" + op + "`: " + detail);
}

// A required, non-empty text argument.
Result<std::string> text_arg(const json& args, const char* key, const std::string& op, const char* missing) {
    // A missing key and an empty string give the same "missing" text; a value of another type is
    // named in the refusal.
    auto it = args.find(key);
    if (it == args.end() || (it->is_string() && it->get_ref<const std::string&>().empty()))
        return bad_arg(key, op, missing);
    if (!it->is_string())
        return bad_arg(key, op, "invalid type: " + args::describe_value(*it) + ", expected a string");
    return it->get<std::string>();
}

}  // namespace

EventHub::EventHub(PostFn post) : post_(std::move(post)) {}

void EventHub::deliver(const std::string& event, const json& payload, const std::string* only_label) {
    // The table is being walked while post_ runs, so post_ must not remove a window's entry before
    // it returns.
    for (const auto& [label, events] : listeners_) {
        if (only_label && label != *only_label) continue;
        auto le = events.find(event);
        if (le == events.end() || le->second.empty()) continue;
        // All listener ids of the window travel in one message, e.g. [1,4], leaving the page to
        // call each listener.
        json msg = {{"event", event}, {"payload", payload}, {"listeners", le->second}};
        post_(label, msg.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

Result<json> EventHub::operation(const std::string& window_label, const std::string& name, const json& args) {
    if (name != "listen" && name != "unlisten" && name != "emit" && name != "emit_to")
        return err("unknown shell operation plugin:event|" + name);
    // Checked ahead of the branches, so all four operations require an event name.
    auto event = text_arg(args, "event", name, "missing event name");
    if (!event) return err(event.error());

    if (name == "listen") {
        // One counter serves all windows, so an id is not given out twice, even after an unlisten.
        const long long lid = next_listener_++;
        listeners_[window_label][*event].insert(lid);
        return json(lid);
    }
    if (name == "unlisten") {
        auto it = args.find("eventId");
        if (it == args.end()) return bad_arg("eventId", name, "command unlisten missing required key eventId");
        if (!it->is_number_integer())
            return bad_arg("eventId", name, "invalid type: " + args::describe_value(*it) + ", expected a listener id");
        // Uses find() and not operator[], so that an unknown window or event adds no empty
        // entries. Removing a listener that does not exist succeeds.
        if (auto w = listeners_.find(window_label); w != listeners_.end()) {
            if (auto e = w->second.find(*event); e != w->second.end()) {
                e->second.erase(it->get<long long>());
                if (e->second.empty()) w->second.erase(e);
            }
        }
        return json(nullptr);
    }

    // emit, emit_to
    if (std::string_view(*event).substr(0, kShellPrefix.size()) == kShellPrefix)
        return bad_arg("event", name, "events under shell:// come only from the shell");
    // Lets payload be a reference in both cases: a missing payload is delivered as null, and a
    // given one is not copied here.
    static const json kNone = nullptr;
    auto p = args.find("payload");
    const json& payload = p == args.end() ? kNone : *p;
    if (name == "emit") {
        deliver(*event, payload, nullptr);
        return json(nullptr);
    }
    auto target = text_arg(args, "target", name, "missing window label");
    if (!target) return err(target.error());
    // A target that is unknown or does not listen is no error; nothing is posted and the page gets
    // null.
    deliver(*event, payload, &*target);
    return json(nullptr);
}

void EventHub::forget_window(const std::string& label) { listeners_.erase(label); }

}  // namespace app
