/*
 * Builds the tray icon's menu and carries out what the user picks there. Menu ids are turned back
 * into actions through the same table that produced them. A left click on the icon and a second
 * launch of the program both lead to showing the editor window.
 */
#include "tray/tray.h"

#include "lib/log.h"

namespace app::tray {

namespace {
constexpr std::string_view kTarget = "app_lib::tray";

struct ActionRow {
    TrayAction action;
    const char* id;
    const char* label;
    const char* display;
};
// tray_config picks these rows by position, so reordering them changes the menu.
constexpr ActionRow kActions[] = {
    {TrayAction::ShowEditor, "show-editor", "Show editor", "ShowEditor"},
    {TrayAction::TogglePrompter, "toggle-prompter", "Hide / show prompter", "TogglePrompter"},
    {TrayAction::Quit, "quit", "Quit Quorvinel", "Quit"},
};
}  // namespace

std::string_view tray_action_display(TrayAction action) {
    for (const auto& row : kActions)
        if (row.action == action) return row.display;
    return {};
}

std::optional<TrayAction> tray_action_from_id(std::string_view id) {
    for (const auto& row : kActions)
        if (id == row.id) return row.action;
    return std::nullopt;
}

TrayConfig tray_config(AppHandle& app) {
    TrayConfig config;
    config.id = "main";
    config.tooltip = "Quorvinel";
    config.menu = {
        {kActions[0].id, kActions[0].label, false},
        {kActions[1].id, kActions[1].label, false},
        {"", "", true},
        {kActions[2].id, kActions[2].label, false},
    };
    // Both handlers keep a reference to the app, which must outlive the tray.
    config.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    config.on_icon_event = [&app](const TrayIconEvent& e) { on_tray_icon_event(app, e); };
    return config;
}

void show_editor_window(AppHandle& app) {
    ShellWindow* main = app.window("main");
    if (!main) {
        log::error(kTarget, "editor window missing; cannot show it");
        return;
    }
    Status s = main->show();
    // Each step runs only if the one before it succeeded, so the logged error is that of the first
    // failure.
    if (s) s = main->unminimize();
    if (s) s = main->set_focus();
    if (!s) log::error(kTarget, "show editor failed: {}", s.error());
}

void on_tray_menu_event(AppHandle& app, const std::string& id) {
    auto action = tray_action_from_id(id);
    // An id that is not in the table is ignored without a log entry.
    if (!action) return;
    log::info(kTarget, "tray action: {}", tray_action_display(*action));
    switch (*action) {
        case TrayAction::ShowEditor:
            show_editor_window(app);
            break;
        case TrayAction::TogglePrompter: {
            // Only sends a command event; the prompter's visibility is not changed here.
            Status s = app.emit_all("prompter:command", nlohmann::json{{"type", "toggleVisible"}});
            if (!s) log::error(kTarget, "tray toggle prompter failed: {}", s.error());
            break;
        }
        case TrayAction::Quit:
            app.exit(0);
            break;
    }
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
    // Reacting to the release alone keeps one click, a press and a release, from showing the
    // window twice.
    if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Up)
        show_editor_window(app);
}

void on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) {
    show_editor_window(app);
}

}  // namespace app::tray
