/*
 * Runs the pages' shortcut operations against the platform's hot keys and keeps two tables: who
 * owns each accelerator, and which registrations were refused and why. Operations pass through a
 * wrapper that compares the refused list before and after, and tells the listener when it differs.
 * A window's removal goes through the same comparison, then frees the keys that window held.
 * Nothing here locks, so calls must come from one thread.
 */
#include "shell/shortcuts.h"

#include <utility>
#include <vector>

#include "lib/args.h"
#include "lib/log.h"

namespace app {

using nlohmann::json;

namespace {

constexpr const char* kTarget = "app_lib::shell";

Err bad_arg(const std::string& op, const std::string& detail) {
    return err("invalid args `shortcuts` for command `" + op + "`: " + detail);
}

// The `shortcuts` list: required, a sequence of texts.
Result<std::vector<std::string>> accelerators_arg(const json& args, const std::string& op) {
    // find() on a value that is not an object also gives end(), so such arguments are reported as
    // a missing key.
    auto it = args.find("shortcuts");
    if (it == args.end()) return bad_arg(op, "command " + op + " missing required key shortcuts");
    if (!it->is_array()) return bad_arg(op, "invalid type: " + args::describe_value(*it) + ", expected a sequence");
    std::vector<std::string> out;
    // One wrong element refuses the whole list before any key is touched: ["F5", 3] registers
    // nothing.
    for (const auto& a : *it) {
        if (!a.is_string()) return bad_arg(op, "invalid type: " + args::describe_value(a) + ", expected a string");
        out.push_back(a.get<std::string>());
    }
    return out;
}

}  // namespace

ShortcutRegistry::ShortcutRegistry(std::unique_ptr<platform::Hotkeys> hotkeys, std::string unavailable)
    : hotkeys_(std::move(hotkeys)), unavailable_(std::move(unavailable)) {}

ShortcutRegistry::~ShortcutRegistry() = default;

// The comparison is made after failures too, since a failed register is what adds a refusal. A
// list of several accelerators gives at most one report.
Result<json> ShortcutRegistry::operation(const std::string& window_label, const std::string& name, const json& args) {
    const json before = refused();
    Result<json> r = run(window_label, name, args);
    report_if_changed(before);
    return r;
}

void ShortcutRegistry::report_if_changed(const json& before) {
    if (!refused_changed_) return;
    // Compares content, so the same refusal with the same error text stays silent.
    if (json now = refused(); now != before) refused_changed_(now);
}

Result<json> ShortcutRegistry::run(const std::string& window_label, const std::string& name, const json& args) {
    if (name != "register" && name != "unregister" && name != "unregister_all" && name != "refused")
        return err("unknown shell operation plugin:global-shortcut|" + name);
    // Answered before any check for hot keys, so the list can be read even where they are
    // unavailable.
    if (name == "refused") return refused();
    // Drops the accelerators and refusals of all windows, not just the caller's. If the platform
    // reports an error, both tables stay as they were.
    if (name == "unregister_all") {
        if (!hotkeys_) return err("global shortcuts are not available: " + unavailable_);
        Status s = hotkeys_->unregister_all();
        if (!s) return err(s.error());
        owner_.clear();
        refused_.clear();
        return json(nullptr);
    }
    auto accels = accelerators_arg(args, name);
    if (!accels) return err(accels.error());
    if (name == "register") {
        if (accels->empty()) return bad_arg(name, "no shortcut given");
        // Stops at the first failure and keeps what came before. With ["F5", "F6"] and F6 refused,
        // F5 stays registered and owned, F6 is listed as refused, and the caller gets F6's error.
        // Without hot keys the first accelerator is recorded with the reason they are unavailable.
        for (const auto& a : *accels) {
            Status s = hotkeys_ ? hotkeys_->register_accelerator(a)
                                : Status(err("global shortcuts are not available: " + unavailable_));
            if (!s) {
                // One this program already holds keeps working: no refusal to show.
                if (hotkeys_ && owner_.count(a)) return err(s.error());
                refused_[a] = Refusal{window_label, s.error()};
                return err(s.error());
            }
            owner_[a] = window_label;
            refused_.erase(a);
        }
        return json(nullptr);
    }
    if (!hotkeys_) return err("global shortcuts are not available: " + unavailable_);
    // An error ends the loop: earlier accelerators are already released, while the failing one and
    // those after it keep their entries.
    for (const auto& a : *accels) {  // unregister
        Status s = hotkeys_->unregister_accelerator(a);
        if (!s) return err(s.error());
        owner_.erase(a);
        refused_.erase(a);
    }
    return json(nullptr);
}

json ShortcutRegistry::refused() const {
    json out = json::array();
    for (const auto& [accelerator, r] : refused_) out.push_back({{"shortcut", accelerator}, {"error", r.error}});
    return out;
}

// The pointer leads into the table, so use it before that accelerator is released.
const std::string* ShortcutRegistry::owner(const std::string& accelerator) const {
    auto it = owner_.find(accelerator);
    return it == owner_.end() ? nullptr : &it->second;
}

// Refusals go first and are reported before the keys are released, so the remaining windows stop
// listing what the gone window failed to get.
void ShortcutRegistry::release_window(const std::string& label) {
    const json before = refused();
    std::erase_if(refused_, [&](const auto& r) { return r.second.window == label; });
    report_if_changed(before);
    for (auto s = owner_.begin(); s != owner_.end();) {
        if (s->second != label) {
            ++s;
            continue;
        }
        // Released on the desktop too, so the keys are free for the next registration.
        if (hotkeys_) {
            if (Status u = hotkeys_->unregister_accelerator(s->first); !u)
                log::warn(kTarget, "releasing shortcut {} of window {} failed: {}", s->first, label, u.error());
        }
        // The entry goes even when the platform could not release the key, so a later press finds
        // no owner. erase() returns the next entry, which keeps the loop valid.
        s = owner_.erase(s);
    }
}

}  // namespace app
