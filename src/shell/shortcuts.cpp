#include "shell/shortcuts.h"

#include <utility>
#include <vector>

namespace app {

using nlohmann::json;

ShortcutRegistry::ShortcutRegistry(std::unique_ptr<platform::Hotkeys> hotkeys, std::string unavailable)
    : hotkeys_(std::move(hotkeys)), unavailable_(std::move(unavailable)) {}

ShortcutRegistry::~ShortcutRegistry() = default;

Result<json> ShortcutRegistry::operation(const std::string& window_label, const std::string& name, const json& args) {
    if (!hotkeys_) return err("global shortcuts are not available: " + unavailable_);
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
            owner_[a] = window_label;
        }
        return json(nullptr);
    }
    if (name == "unregister") {
        for (const auto& a : accels) {
            Status s = hotkeys_->unregister_accelerator(a);
            if (!s) return err(s.error());
            owner_.erase(a);
        }
        return json(nullptr);
    }
    if (name == "unregister_all") {
        Status s = hotkeys_->unregister_all();
        if (!s) return err(s.error());
        owner_.clear();
        return json(nullptr);
    }
    return err("unknown shell operation plugin:global-shortcut|" + name);
}

const std::string* ShortcutRegistry::owner(const std::string& accelerator) const {
    auto it = owner_.find(accelerator);
    return it == owner_.end() ? nullptr : &it->second;
}

void ShortcutRegistry::forget_window(const std::string& label) {
    for (auto s = owner_.begin(); s != owner_.end();) {
        if (s->second == label) s = owner_.erase(s);
        else ++s;
    }
}

}  // namespace app
