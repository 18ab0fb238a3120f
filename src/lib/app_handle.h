#pragma once
// What the application core needs of the web-view shell. The Qt shell in
// src/shell implements it; tests use fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace app {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
};
struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// A monitor in physical pixels, its full bounds (no work area).
struct Monitor {
    std::string name;
    int32_t left = 0;
    int32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double scale_factor = 1.0;
};

// One web-view window of the shell.
class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<PhysicalSize> outer_size() const = 0;
    virtual Status set_outer_position(PhysicalPosition pos) = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;
    // The platform's native window handle (an X11 window id, an HWND).
    virtual Result<uintptr_t> native_handle() const = 0;
};

// Shared states registered once by setup and handed to the commands that
// declare them. Every state guards its own data.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> state) {
        auto key = std::type_index(typeid(T));
        if (states_.emplace(key, std::move(state)).second) order_.push_back(key);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // Types in the order they were registered.
    const std::vector<std::type_index>& order() const { return order_; }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::type_index> order_;
};

// The tray icon as setup describes it; the shell owns the icon afterwards.
// Its menu opens on the right button only; a left click is an icon event.
struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string label;
    bool separator = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

// A native open-file dialog.
struct OpenFilesDialog {
    std::string title;
    std::string filter_name;              // e.g. "Documents"
    std::vector<std::string> extensions;  // without the dot, in filter order
    bool multiple = false;
};

// The application handle: what commands, the tray and setup use.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
    // Sends an event to every window (and native listeners). Thread-safe.
    virtual Status emit_all(const std::string& event, const nlohmann::json& payload) = 0;
    // The window with this label, or null.
    virtual ShellWindow* window(const std::string& label) = 0;
    virtual StateRegistry& states() = 0;
    // Runs work as a task of the asynchronous runtime (off the main thread).
    virtual void spawn(std::function<void()> task) = 0;
    // Runs work on the main thread (the event loop), later.
    virtual void post_main(std::function<void()> fn) = 0;
    // Creates the tray icon; the shell keeps it until the process ends.
    virtual Status create_tray(TrayConfig config) = 0;
    // Shows an open-file dialog without blocking; call on the main thread.
    // `done` gets the chosen local paths (none when cancelled). A handle with
    // no dialogs drops `done` uncalled, which its caller sees as a closed picker.
    virtual void open_files_dialog(const OpenFilesDialog& dialog,
                                   std::function<void(std::vector<std::string>)> done) {}
};

}  // namespace app
