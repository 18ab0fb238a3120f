#pragma once
// Events between the pages and the native side: who listens to what, and the
// delivery of one event to the windows that listen to it.
#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace app {

class EventHub {
public:
    // Hands one event message (JSON text) to the page of a window.
    using PostFn = std::function<void(const std::string& label, const std::string& text)>;
    explicit EventHub(PostFn post);

    // Sends the event to every window (or only to `only_label`) that listens to it.
    void deliver(const std::string& event, const nlohmann::json& payload, const std::string* only_label);

    // One page operation of the area "event": listen, unlisten, emit, emit_to.
    Result<nlohmann::json> operation(const std::string& window_label, const std::string& name,
                                     const nlohmann::json& args);

    // Drops the listeners of a window that has gone.
    void forget_window(const std::string& label);

private:
    PostFn post_;
    // window label -> event -> listener ids
    std::map<std::string, std::map<std::string, std::set<long long>>> listeners_;
    long long next_listener_ = 1;
};

}  // namespace app
