#pragma once
// The web-view application shell over Qt WebEngine: windows from the
// configuration, the asset protocol, the command bridge with its permission
// check, events, log forwarding, the page store, global shortcuts, native
// dialogs and the tray.
#include <QIcon>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"
#include "shell/app_config.h"

class QSystemTrayIcon;
class QWebEngineProfile;

namespace app {

namespace shell {
class PageStoreFacility;
}
namespace platform {
class Hotkeys;
}

class AssetSchemeHandler;
class PageBridge;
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
    // Forwarded page log records: level 1 (trace) … 5 (error).
    std::function<void(int level, const std::string& message, const std::string& location)> page_log;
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
    const std::string& invocation_key() const { return key_; }

    // AppHandle
    void exit(int code) override;
    Status emit_all(const std::string& event, const nlohmann::json& payload) override;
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

private:
    void deliver_event(const std::string& event, const nlohmann::json& payload, const std::string* only_label);
    void reply_to(QPointer<WebWindow> win, long long id, bool ok, const std::string& json_text);
    Result<nlohmann::json> shell_operation(WebWindow& from, const std::string& op, const nlohmann::json& args);
    Result<nlohmann::json> window_operation(WebWindow& from, const std::string& op, const nlohmann::json& args);
    Result<nlohmann::json> shortcut_operation(WebWindow& from, const std::string& op, const nlohmann::json& args);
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
    std::unique_ptr<shell::PageStoreFacility> store_;
    std::unique_ptr<platform::Hotkeys> hotkeys_;
    std::string hotkeys_error_;
    // accelerator -> label of the window that registered it
    std::map<std::string, std::string> shortcut_owner_;
    QSystemTrayIcon* tray_ = nullptr;
    QIcon default_icon_;
    TrayConfig tray_config_;
    // listener registrations: window label -> event -> ids
    std::map<std::string, std::map<std::string, std::set<long long>>> listeners_;
    long long next_listener_ = 1;
    bool flushed_ = false;
};

// Generates a random key for this run's bridge.
std::string make_invocation_key();

}  // namespace app
