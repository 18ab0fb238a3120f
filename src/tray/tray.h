#pragma once
// The tray icon and its menu, bringing the editor back, and the reaction to a
// second launch.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.h"

namespace app::tray {

enum class TrayAction { ShowEditor, TogglePrompter, Quit };

// "ShowEditor", "TogglePrompter", "Quit".
std::string_view tray_action_display(TrayAction action);
// The action of a menu item id, compared exactly.
std::optional<TrayAction> tray_action_from_id(std::string_view id);

// The icon as setup creates it: id "main", tooltip "Quorvinel", four menu entries.
TrayConfig tray_config(AppHandle& app);

void show_editor_window(AppHandle& app);
void on_tray_menu_event(AppHandle& app, const std::string& id);
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);
void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace app::tray
