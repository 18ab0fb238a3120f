#pragma once
// The page operations of the area "window": changing and reading the
// geometry and state of one of the shell's windows.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"
#include "lib/result.h"

namespace app {

class WebWindow;

struct WindowLookup {
    std::function<WebWindow*(const std::string& label)> find;
    std::function<std::vector<std::string>()> labels;
};

// Runs `name` (the part after "plugin:window|") on the window named by the
// `label` argument, or on `from` when there is none.
Result<nlohmann::json> window_operation(WebWindow& from, const std::string& name, const nlohmann::json& args,
                                        const WindowLookup& windows);

// A monitor as the pages see it: {name, position {x, y}, size {width, height}, scaleFactor}.
nlohmann::json monitor_json(const Monitor& m);

}  // namespace app
