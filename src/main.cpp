// The program's entry: builds the shell from the configuration and hands the
// main thread to its event loop.
#include <QApplication>
#include <QDir>
#include <QThread>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "lib/dispatcher.h"
#include "lib/log.h"
#include "setup.h"
#include "platform/known_folders.h"
#include "shell/app_config.h"
#include "lib/runtime.h"
#include "lib/service_urls.h"
#include "shell/asset_scheme.h"
#include "shell/quit_signals.h"
#include "shell/renderer_choice.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "tray/tray.h"
#include "app_commands.h"

namespace {

// Runs generate_context() on a short-lived thread with an 8 MiB stack. The caller waits for that
// thread, which keeps the captured reference to config valid until the result is stored.
std::optional<app::AppConfig> build_config_on_big_stack() {
    std::optional<app::AppConfig> config;
    QThread* t = QThread::create([&config] { config = app::generate_context(); });
    // The stack size has to be set before start(), as it cannot change once the thread runs.
    t->setStackSize(8u * 1024u * 1024u);
    t->start();
    if (!t->wait()) {
        delete t;
        return std::nullopt;
    }
    delete t;
    return config;
}

int run_app(int argc, char** argv) {
    // Chromium refuses to run its sandbox as root; our users are not root.
    const bool as_root = geteuid() == 0;
    if (as_root) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    // Wayland neither places windows nor grabs keys for us.
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 0);

    std::vector<std::string> args(argv, argv + argc);
    const std::string cwd = QDir::currentPath().toStdString();

    app::shell::SingleInstanceGuard guard("com.vessiront.desktop");
    if (guard.try_hand_over(args, cwd)) return 0;

    auto config = build_config_on_big_stack();
    if (!config) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }

    app::register_asset_scheme();
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(config->identity.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(config->identity.version));
    QApplication::setQuitOnLastWindowClosed(false);
    app::shell::prefer_software_rendering_over_software_gl();

    auto roaming = app::platform::roaming_app_data_dir();
    auto local = app::platform::local_app_data_dir();
    if (!local) {
        std::fprintf(stderr, "Quorvinel could not start: %s\n", local.error().c_str());
        return 1;
    }
    const auto local_dir = *local / config->identity.identifier;
    if (app::Status s = app::log::init_logging(local_dir / "logs"); !s) {
        std::fprintf(stderr, "Quorvinel could not start: %s\n", s.error().c_str());
        return 1;
    }

    // Chromium only says "Sandboxing disabled by user."; say why.
    if (as_root)
        app::log::warn("app_lib",
                       "running as root: the web engine's sandbox is off, as Chromium cannot run it for root; "
                       "run Quorvinel as a normal user to keep it");

    app::init_service_overrides();

    app::SetupFolders folders;
    if (roaming) folders.app_data = *roaming / config->identity.identifier;
    folders.local_data = local_dir;

    app::Dispatcher dispatcher;
    if (app::Status s = app::register_app_commands(dispatcher); !s) {
        std::fprintf(stderr, "Quorvinel could not start: %s\n", s.error().c_str());
        return 1;
    }

    app::Shell* shell_ptr = nullptr;
    app::ShellHooks hooks;
    hooks.command_handler = [&dispatcher, &shell_ptr](app::CommandCall call) {
        app::Invocation inv;
        inv.command = call.name;
        inv.arguments = std::move(call.args);
        auto reply = std::move(call.reply);
        inv.reply = [reply](app::CommandReply r) { reply(r.ok, r.json); };
        return dispatcher.invoke_handler(*shell_ptr, std::move(inv));
    };
    hooks.setup = [&folders](app::AppHandle& h) { return app::setup_app(h, folders); };
    hooks.window_event = [](app::AppHandle&, app::ShellWindow& w, app::WindowEvent& ev) {
        const bool close = ev.kind == app::WindowEvent::Kind::CloseRequested;
        app::hide_editor_on_close(w, close, ev.prevent_default);
        app::hide_prompter_on_close(w, close, ev.prevent_default);
    };
    hooks.page_log = [](int level, const std::string& message, const std::optional<std::string>& location) {
        if (location) app::log::log_page_record(level, message, *location);
        else app::log::log_page_record(level, message);
    };

    app::ShellPaths paths;
    paths.app_data_dir = folders.app_data.string();
    app::Shell shell(*config, std::move(hooks), paths);
    shell_ptr = &shell;

    if (app::Status s = guard.listen([&shell](std::vector<std::string> a, std::string c) {
            app::tray::on_second_instance(shell, a, c);
        });
        !s) {
        std::fprintf(stderr, "Quorvinel could not start: %s\n", s.error().c_str());
        return 1;
    }

    if (app::Status s = app::shell::watch_quit_signals([&shell](int sig) {
            app::log::info("app_lib", "quit requested by signal {}", sig);
            shell.exit(0);
        });
        !s)
        app::log::warn("app_lib", "{}", s.error());

    if (app::Status s = shell.start(); !s) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", s.error().c_str());
        return 1;
    }
    const int code = qapp.exec();
    // Running tasks hold the shell and the states: end the process here, with
    // everything still alive, rather than destroy them under the tasks (and
    // wait for a download that nobody will see). The quit signal ends what
    // must not outlive us (the local speech server); the page store was
    // flushed when the loop was asked to end.
    app::Runtime::get().begin_quit();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) { return run_app(argc, argv); }
