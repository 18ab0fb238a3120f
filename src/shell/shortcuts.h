#pragma once
// The pages' global shortcuts: the platform's hot keys, which window
// registered which accelerator, and the page operations of the area
// "global-shortcut".
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "platform/hotkeys.h"

namespace app {

class ShortcutRegistry {
public:
    // `hotkeys` may be null, with `unavailable` saying why; every operation
    // then fails with that text.
    ShortcutRegistry(std::unique_ptr<platform::Hotkeys> hotkeys, std::string unavailable);
    ~ShortcutRegistry();

    // register, unregister, unregister_all and refused, for the window `window_label`.
    Result<nlohmann::json> operation(const std::string& window_label, const std::string& name,
                                     const nlohmann::json& args);

    // The window that registered `accelerator`, or null.
    const std::string* owner(const std::string& accelerator) const;

    // Releases the accelerators of a window that has gone.
    void release_window(const std::string& label);

    // The accelerators whose latest registration was refused and that no
    // window has registered since, in byte order: [{"shortcut","error"}].
    // Any window may read it, since the editor shows what the prompter
    // could not register.
    nlohmann::json refused() const;
    // Called with the new list whenever it changes.
    void on_refused_changed(std::function<void(const nlohmann::json&)> fn) { refused_changed_ = std::move(fn); }

private:
    std::unique_ptr<platform::Hotkeys> hotkeys_;
    std::string unavailable_;
    // accelerator -> label of the window that registered it
    std::map<std::string, std::string> owner_;
    struct Refusal {
        std::string window;
        std::string error;
    };
    std::map<std::string, Refusal> refused_;
    std::function<void(const nlohmann::json&)> refused_changed_;
    void report_if_changed(const nlohmann::json& before);
    Result<nlohmann::json> run(const std::string& window_label, const std::string& name, const nlohmann::json& args);
};

}  // namespace app
