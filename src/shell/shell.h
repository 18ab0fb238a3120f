#pragma once
// The web-view application shell over Qt WebEngine: windows from the
// configuration and the asset protocol, holding together the command bridge
// (bridge.h), events (events.h), window operations (window_ops.h), global
// shortcuts (shortcuts.h), the page store and the tray (tray_icon.h).
#include <QIcon>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"
#include "shell/app_config.h"

class QWebEngineProfile;

namespace app {

namespace shell {
class PageStoreFacility;
}

class AssetSchemeHandler;
class Bridge;
class EventHub;
class ShortcutRegistry;
class TrayIcon;
class WebWindow;

// One page command as the bridge hands it on.
struct CommandCall {
    std::string window_label;
    std::string name;
    nlohmann::json args;
    // Takes the reply: ok with the result's JSON text, or not ok with the
    // error value's JSON text (a JSON string). Callable from any thread, once.
    std::function<void(bool ok, std::string json_text)> reply;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Moved, Resized, Focused } kind;
    bool prevent_default = false;
};

struct ShellHooks {
    // The program's commands: true when the name is known (a reply then follows).
    std::function<bool(CommandCall)> command_handler;
    std::function<Status(AppHandle&)> setup;
    std::function<void(AppHandle&, ShellWindow&, WindowEvent&)> window_event;
    // Forwarded page log records: level 1 (trace) … 5 (error); the location
    // whenever the page passed one.
    std::function<void(int level, const std::string& message, const std::optional<std::string>& location)> page_log;
};

struct ShellPaths {
    std::string app_data_dir;  // page store lives here
};

class Shell : public QObject, public AppHandle {
    Q_OBJECT
public:
    Shell(const AppConfig& config, ShellHooks hooks, ShellPaths paths, QObject* parent = nullptr);
    ~Shell() override;

    // Creates the windows, then runs the setup hook. Returns its error.
    Status start();

    const AppConfig& config() const { return config_; }
    const ShellHooks& hooks() const { return hooks_; }
    const std::string& invocation_key() const { return key_; }

    // AppHandle
    void exit(int code) override;
    Status emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;
    ShellWindow* window(const std::string& label) override;
    StateRegistry& states() override { return states_; }
    void spawn(std::function<void()> task) override;
    void post_main(std::function<void()> fn) override;
    Status create_tray(TrayConfig config) override;
    void open_files_dialog(const OpenFilesDialog& dialog,
                           std::function<void(std::vector<std::string>)> done) override;

    WebWindow* web_window(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    shell::PageStoreFacility& page_store() { return *store_; }

    // Called by a page's bridge with one message (key already checked).
    void handle_page_message(WebWindow& from, const std::string& text);
    // Runs before the process exits: pending page-store writes go to disk.
    void flush_before_exit();
    // Once every page has loaded the first time and start-up has settled.
    void release_start_up_memory();

    // Sends a shell event to the window `label` only.
    void deliver_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload);

private:
    void remove_window(WebWindow* win);
    void window_event(WebWindow& win, WindowEvent& ev);

    friend class WebWindow;

    const AppConfig& config_;
    ShellHooks hooks_;
    ShellPaths paths_;
    std::string key_;
    StateRegistry states_;
    QWebEngineProfile* profile_ = nullptr;
    AssetSchemeHandler* scheme_ = nullptr;
    std::vector<std::unique_ptr<WebWindow>> windows_;
    bool start_up_memory_released_ = false;
    std::unique_ptr<shell::PageStoreFacility> store_;
    std::unique_ptr<EventHub> events_;
    std::unique_ptr<ShortcutRegistry> shortcuts_;
    Bridge* bridge_ = nullptr;
    TrayIcon* tray_ = nullptr;
    QIcon default_icon_;
};

// Generates a random key for this run's bridge.
std::string make_invocation_key();

}  // namespace app
