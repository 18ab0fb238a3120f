/*
 * Carries out window commands that come in as a name with JSON arguments, and answers in JSON.
 * window_operation() first settles which window is meant, then picks out the `value` argument and
 * compares the name against the known commands one by one. Setting a size or position goes through
 * set_geometry(), which checks units and ranges before it touches the window. Failures come back
 * as error text in the result, built by bad_arg() where an argument has the wrong form.
 */
#include "shell/window_ops.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPoint>
#include <QScreen>

#include "lib/args.h"
#include "shell/web_window.h"

namespace app {

using nlohmann::json;

namespace {

// X11 keeps window coordinates and sizes in 16 bits.
constexpr double kMaxCoordinate = 32767;
constexpr double kMinCoordinate = -32768;

// `key` is the command's argument, not the field inside it: a set_size without a width reads
// "invalid args `value` for command `set_size`: missing number `width`".
Err bad_arg(const std::string& key, const std::string& op, const std::string& detail) {
    return err("invalid args `" + key + "` for command `" + op + "`: " + detail);
}

// Takes integers and fractions alike; a number written as a string is refused, not converted.
Result<double> number_field(const json& value, const char* key, const std::string& op) {
    auto it = value.find(key);
    if (it == value.end()) return bad_arg("value", op, std::string("missing number `") + key + "`");
    if (!it->is_number())
        return bad_arg("value", op,
                       std::string("invalid type for `") + key + "`: " + args::describe_value(*it) + ", expected a number");
    return it->get<double>();
}

enum class Units { Logical, Physical };

// A missing type means logical pixels, but one that is present and null is an error, as it is not
// a string. The names are case-sensitive.
Result<Units> units_field(const json& value, const std::string& op) {
    auto it = value.find("type");
    if (it == value.end()) return Units::Logical;
    if (!it->is_string())
        return bad_arg("value", op, "invalid type for `type`: " + args::describe_value(*it) + ", expected a string");
    const auto& t = it->get_ref<const std::string&>();
    if (t == "Logical") return Units::Logical;
    if (t == "Physical") return Units::Physical;
    return bad_arg("value", op, "unknown variant `" + t + "`, expected `Logical` or `Physical`");
}

// Serves both geometry commands: set_size takes the first branch, and any other name is handled as
// a position. The window is changed only after every field has passed.
Result<json> set_geometry(WebWindow& w, const std::string& op, const json& value) {
    if (!value.is_object()) return bad_arg("value", op, "expected a map");
    auto units = units_field(value, op);
    if (!units) return err(units.error());
    if (op == "set_size") {
        auto wd = number_field(value, "width", op);
        if (!wd) return err(wd.error());
        auto ht = number_field(value, "height", op);
        if (!ht) return err(ht.error());
        // Written as a negated range test so that NaN, for which every comparison is false, is
        // refused as well.
        if (!(*wd > 0 && *wd <= kMaxCoordinate && *ht > 0 && *ht <= kMaxCoordinate))
            return bad_arg("value", op, "width and height must be above 0 and at most 32767");
        // Sizes are set in logical pixels: a physical width of 1500 at scale 1.5 becomes 1000. The
        // range test above applies to the number as sent, before this division.
        const double scale = *units == Units::Physical ? w.scale_factor() : 1.0;
        w.set_inner_size_logical(*wd / scale, *ht / scale);
        return json(nullptr);
    }
    auto x = number_field(value, "x", op);
    if (!x) return err(x.error());
    auto y = number_field(value, "y", op);
    if (!y) return err(y.error());
    if (!(*x >= kMinCoordinate && *x <= kMaxCoordinate && *y >= kMinCoordinate && *y <= kMaxCoordinate))
        return bad_arg("value", op, "x and y must be between -32768 and 32767");
    if (*units == Units::Physical) {
        // The cast drops the fraction, so 10.7 becomes 10; the range test above ensures the number
        // fits int32_t.
        Status s = w.set_outer_position({static_cast<int32_t>(*x), static_cast<int32_t>(*y)});
        if (!s) return err(s.error());
    } else {
        w.set_position_logical(*x, *y);
    }
    return json(nullptr);
}

}  // namespace

// The numbers are passed on as monitor_of() made them, in physical pixels.
json monitor_json(const Monitor& m) {
    return json{{"name", m.name},
                {"position", {{"x", m.left}, {"y", m.top}}},
                {"size", {{"width", m.width}, {"height", m.height}}},
                {"scaleFactor", m.scale_factor}};
}

// A label that is absent, null or empty means the calling window. The label is looked up before
// the name is compared, so an unknown window is reported even when the command is unknown too.
Result<json> window_operation(WebWindow& from, const std::string& name, const json& args, const WindowLookup& windows) {
    WebWindow* w = &from;
    if (auto l = args.find("label"); l != args.end() && !l->is_null()) {
        if (!l->is_string())
            return bad_arg("label", name, "invalid type: " + args::describe_value(*l) + ", expected a string");
        const auto& label = l->get_ref<const std::string&>();
        if (!label.empty()) w = windows.find(label);
        if (!w) return err("window not found: " + label);
    }
    // Static because `value` is a reference that may be bound to it; a missing argument then reads
    // like an explicit null.
    static const json kNone = nullptr;
    auto v = args.find("value");
    const json& value = v == args.end() ? kNone : *v;

    if (name == "set_size" || name == "set_position") return set_geometry(*w, name, value);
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
    // Read from the live window flags, whereas is_decorated above answers from the configuration.
    if (name == "is_always_on_top") return json(bool(w->windowFlags() & Qt::WindowStaysOnTopHint));
    if (name == "current_monitor" || name == "primary_monitor") {
        auto m = name == "current_monitor" ? w->current_monitor() : w->primary_monitor();
        if (!m) return err(m.error());
        // An empty optional means that no screen was found; the caller gets null for it, not an
        // error.
        if (!m.value()) return json(nullptr);
        return monitor_json(*m.value());
    }
    if (name == "available_monitors") {
        // Starts as an explicit array, so that without screens the answer is [] and not null.
        json list = json::array();
        for (QScreen* s : QGuiApplication::screens()) list.push_back(monitor_json(monitor_of(s)));
        return list;
    }
    if (name == "cursor_position") {
        const QPoint p = QCursor::pos();
        return json{{"x", p.x()}, {"y", p.y()}};
    }
    if (name == "get_all_windows") return json(windows.labels());
    // Reached only when no command above matched; the name is put into the message as it was
    // received.
    return err("unknown shell operation plugin:window|" + name);
}

}  // namespace app
