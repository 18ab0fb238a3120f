#pragma once
// One window of the shell: a top-level widget holding one web view.
#include <QPoint>
#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

#include <string>

#include "lib/app_handle.h"
#include "shell/app_config.h"

class QWebEngineView;
class QWebChannel;

namespace app {

class Shell;

// The bridge object a page talks to through QWebChannel.
class PageBridge : public QObject {
    Q_OBJECT
public:
    PageBridge(Shell& shell, class WebWindow& window);
public slots:
    void send(const QString& key, const QString& text);
signals:
    void message(const QString& text);

private:
    Shell& shell_;
    WebWindow& window_;
};

// Whether a URL belongs to the program's own asset origin, app://localhost.
bool is_own_origin(const QUrl& url);

// Whether a view showing `own_page` may follow a navigation to `target`: the
// top-level view only to its own page again (not by a form), frames only
// within our own origin.
bool allow_navigation(const QUrl& target, const QUrl& own_page, QWebEnginePage::NavigationType type,
                      bool main_frame);

// Keeps the view on its own page and refuses new windows.
class GuardedPage : public QWebEnginePage {
    Q_OBJECT
public:
    GuardedPage(QWebEngineProfile* profile, QObject* parent);
    bool is_own_origin() const;
    // The page the view is for; set before it is loaded.
    void set_own_page(const QUrl& url) { own_page_ = url; }
    const QUrl& own_page() const { return own_page_; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
private:
    static constexpr int kMaxReturns = 3;
    QUrl own_page_;
    int returns_ = 0;  // returns to the own page since it last loaded
};

class WebWindow : public QWidget, public ShellWindow {
    Q_OBJECT
public:
    WebWindow(Shell& shell, const WindowConfig& config, QWebEngineProfile* profile);
    ~WebWindow() override;

    const std::string& label() const override { return config_.label; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Result<bool> is_visible() const override;
    Result<PhysicalSize> outer_size() const override;
    Status set_outer_position(PhysicalPosition pos) override;
    Result<std::optional<Monitor>> primary_monitor() const override;
    Result<std::optional<Monitor>> current_monitor() const override;
    Result<uintptr_t> native_handle() const override;

    // Page-facing window operations.
    double scale_factor() const;
    PhysicalSize inner_size() const;
    PhysicalPosition outer_position() const;
    PhysicalPosition inner_position() const;
    void set_inner_size_logical(double width, double height);
    void set_position_logical(double x, double y);
    void set_resizable(bool resizable);
    bool resizable() const { return resizable_; }
    Status start_dragging();

    // While one of these lives, moves and resizes are the program's own: the
    // page hears only of those the user makes (a window manager, a drag).
    class OwnGeometry {
    public:
        explicit OwnGeometry(WebWindow& w) : w_(w) { ++w_.own_geometry_; }
        ~OwnGeometry() { --w_.own_geometry_; }
        OwnGeometry(const OwnGeometry&) = delete;
        OwnGeometry& operator=(const OwnGeometry&) = delete;

    private:
        WebWindow& w_;
    };

    void post_to_page(const std::string& text);
    GuardedPage* page() const { return page_; }
    QWebEngineView* view() const { return view_; }
    bool page_loaded() const { return loaded_; }
    const WindowConfig& config() const { return config_; }

    // Loads the page named by the configuration.
    void load_page();

signals:
    void page_load_finished(bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow_pointer();

    Shell& shell_;
    WindowConfig config_;
    class QTimer* drag_timer_ = nullptr;
    QPoint drag_offset_;
    QWebEngineView* view_ = nullptr;
    GuardedPage* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    PageBridge* bridge_ = nullptr;
    bool resizable_ = true;
    bool loaded_ = false;
    int own_geometry_ = 0;
};

Monitor monitor_of(const class QScreen* screen);

}  // namespace app
