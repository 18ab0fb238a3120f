#include "shell/events.h"

#include <utility>

namespace app {

using nlohmann::json;

namespace {

std::string text_arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

EventHub::EventHub(PostFn post) : post_(std::move(post)) {}

void EventHub::deliver(const std::string& event, const json& payload, const std::string* only_label) {
    for (const auto& [label, events] : listeners_) {
        if (only_label && label != *only_label) continue;
        auto le = events.find(event);
        if (le == events.end() || le->second.empty()) continue;
        json msg = {{"event", event}, {"payload", payload}, {"listeners", le->second}};
        post_(label, msg.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

Result<json> EventHub::operation(const std::string& window_label, const std::string& name, const json& args) {
    const std::string event = text_arg(args, "event");
    if (name == "listen") {
        if (event.empty()) return err("invalid args `event` for command `listen`: missing event name");
        const long long lid = next_listener_++;
        listeners_[window_label][event].insert(lid);
        return json(lid);
    }
    if (name == "unlisten") {
        auto it = args.find("eventId");
        if (it != args.end() && it->is_number_integer()) listeners_[window_label][event].erase(it->get<long long>());
        return json(nullptr);
    }
    if (name == "emit" || name == "emit_to") {
        if (event.empty()) return err("invalid args `event` for command `" + name + "`: missing event name");
        const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
        if (name == "emit") {
            deliver(event, payload, nullptr);
        } else {
            const std::string target = text_arg(args, "target");
            deliver(event, payload, &target);
        }
        return json(nullptr);
    }
    return err("unknown shell operation plugin:event|" + name);
}

void EventHub::forget_window(const std::string& label) { listeners_.erase(label); }

}  // namespace app
