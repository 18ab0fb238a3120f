#include "shell/window_ops.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPoint>
#include <QScreen>

#include "shell/web_window.h"

namespace app {

using nlohmann::json;

namespace {

std::string text_arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

Result<double> number_arg(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return err(std::string("missing number `") + key + "`");
    return it->get<double>();
}

}  // namespace

json monitor_json(const Monitor& m) {
    return json{{"name", m.name},
                {"position", {{"x", m.left}, {"y", m.top}}},
                {"size", {{"width", m.width}, {"height", m.height}}},
                {"scaleFactor", m.scale_factor}};
}

Result<json> window_operation(WebWindow& from, const std::string& name, const json& args, const WindowLookup& windows) {
    std::string label = text_arg(args, "label");
    if (label.empty()) label = from.label();
    WebWindow* w = windows.find(label);
    if (!w) return err("window not found: " + label);
    const json value = args.contains("value") ? args["value"] : json(nullptr);

    if (name == "set_size" || name == "set_position") {
        if (!value.is_object()) return err("invalid args `value` for command `" + name + "`: expected a map");
        const std::string type = value.value("type", std::string("Logical"));
        const double scale = type == "Physical" ? w->scale_factor() : 1.0;
        if (name == "set_size") {
            auto wd = number_arg(value, "width");
            auto ht = number_arg(value, "height");
            if (!wd || !ht) return err("invalid args `value` for command `set_size`: expected width and height");
            w->set_inner_size_logical(*wd / scale, *ht / scale);
        } else {
            auto x = number_arg(value, "x");
            auto y = number_arg(value, "y");
            if (!x || !y) return err("invalid args `value` for command `set_position`: expected x and y");
            if (type == "Physical") {
                Status s = w->set_outer_position({static_cast<int32_t>(*x), static_cast<int32_t>(*y)});
                if (!s) return err(s.error());
            } else {
                w->set_position_logical(*x, *y);
            }
        }
        return json(nullptr);
    }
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
    if (name == "is_always_on_top") return json(bool(w->windowFlags() & Qt::WindowStaysOnTopHint));
    if (name == "current_monitor" || name == "primary_monitor") {
        auto m = name == "current_monitor" ? w->current_monitor() : w->primary_monitor();
        if (!m) return err(m.error());
        if (!m.value()) return json(nullptr);
        return monitor_json(*m.value());
    }
    if (name == "available_monitors") {
        json list = json::array();
        for (QScreen* s : QGuiApplication::screens()) list.push_back(monitor_json(monitor_of(s)));
        return list;
    }
    if (name == "cursor_position") {
        const QPoint p = QCursor::pos();
        return json{{"x", p.x()}, {"y", p.y()}};
    }
    if (name == "get_all_windows") return json(windows.labels());
    return err("unknown shell operation plugin:window|" + name);
}

}  // namespace app
