/*
 * Makes top-level windows that each hold one web view, tied to a single page. load_page() names
 * that page; navigation requests of the top view to other addresses are refused, and a change that
 * slips past the request is led back by the urlChanged handler. Messages from the page pass
 * through PageBridge to the shell, and post_to_page() sends the other way. Qt counts in logical
 * pixels while the size and position getters speak physical ones, so values are converted here. A
 * counter raised by OwnGeometry tells the program's own moves and resizes from the user's.
 */
#include "shell/web_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QTimer>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include <cmath>
#include <limits>

#include "lib/log.h"
#include "shell/asset_scheme.h"
#include "shell/shell.h"

namespace app {

namespace {

// A resource that cannot be opened gives an empty string, with no error or log line.
QString read_resource(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Rounds to the nearest pixel, halves away from zero: 33 at scale 1.5 is 49.5 and becomes 50. The
// limits are applied while the value is still a double, because casting one that does not fit
// int32_t is undefined.
int32_t to_physical(double logical, double scale) {
    double v = std::round(logical * scale);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

// `screen` must not be null. Position and size are both multiplied by this screen's own ratio, so
// a screen starting at x 1920 with scale 1.5 reports left as 2880.
Monitor monitor_of(const QScreen* screen) {
    Monitor m;
    const double scale = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    m.name = screen->name().toStdString();
    m.left = to_physical(g.x(), scale);
    m.top = to_physical(g.y(), scale);
    m.width = static_cast<uint32_t>(std::max(0, to_physical(g.width(), scale)));
    m.height = static_cast<uint32_t>(std::max(0, to_physical(g.height(), scale)));
    m.scale_factor = scale;
    return m;
}

// ---- bridge ---------------------------------------------------------------

PageBridge::PageBridge(Shell& shell, WebWindow& window) : QObject(&window), shell_(shell), window_(window) {}

// A call that fails the origin or the key test is dropped without an answer. The origin is taken
// from the page's current URL, so it is judged anew for each message.
void PageBridge::send(const QString& key, const QString& text) {
    // Only documents of our own origin that carry this run's key are answered.
    if (!window_.page() || !window_.page()->is_own_origin()) return;
    try {
        if (key.toStdString() != shell_.invocation_key()) return;
        shell_.handle_page_message(window_, text.toStdString());
    } catch (...) {
        // The bridge answers its own faults; this only keeps the event loop alive.
    }
}

// ---- page -----------------------------------------------------------------

GuardedPage::GuardedPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    // Some navigations (to about:blank) commit without asking
    // acceptNavigationRequest: bring the view back to its page instead.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        // Only the fragment is left out of the comparison, so a jump to an anchor in the page is
        // no departure. own_page_ is compared whole and must therefore carry no fragment itself.
        if (own_page_.isEmpty() || url.isEmpty() || url.adjusted(QUrl::RemoveFragment) == own_page_) return;
        // With kMaxReturns at 3, three departures are undone and a fourth is left alone, unless a
        // successful load in between has reset the count.
        if (returns_ >= kMaxReturns) return;  // our own page keeps failing: leave it be
        ++returns_;
        log::warn("app_lib::shell", "a page left {} for {}; loading it again", own_page_.toString().toStdString(),
                  url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery).left(200).toStdString());
        // The zero timer starts the load from the event loop, after the urlChanged signal has been
        // fully handled. With `this` as context the call is dropped if the page is destroyed
        // first.
        QTimer::singleShot(0, this, [this] { setUrl(own_page_); });
    });
    // Only a successful load of the own page clears the count. Clearing it on failure too would
    // let a page that keeps failing be reloaded without end.
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok && url().adjusted(QUrl::RemoveFragment) == own_page_) returns_ = 0;
    });
}

// QUrl gives port -1 when none is written, so an address with an explicit port or with user info
// does not count as our origin.
bool is_own_origin(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String(kAssetScheme) && url.host() == QLatin1String(kAssetHost) &&
           url.port() == -1 && url.userInfo().isEmpty();
}

bool GuardedPage::is_own_origin() const { return app::is_own_origin(url()); }

bool allow_navigation(const QUrl& target, const QUrl& own_page, QWebEnginePage::NavigationType type,
                      bool main_frame) {
    if (!main_frame) return is_own_origin(target);
    if (type == QWebEnginePage::NavigationTypeFormSubmitted) return false;
    return is_own_origin(own_page) && target.adjusted(QUrl::RemoveFragment) == own_page;
}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    return allow_navigation(url, own_page_, type, isMainFrame);
}

// A null page makes Qt drop the request for a new window.
QWebEnginePage* GuardedPage::createWindow(WebWindowType) { return nullptr; }

void GuardedPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {
    // Page diagnostics go through the log forwarding, not the console.
}

// ---- window ---------------------------------------------------------------

WebWindow::WebWindow(Shell& shell, const WindowConfig& config, QWebEngineProfile* profile)
    : QWidget(nullptr), shell_(shell), config_(config) {
    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    if (config.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (config.skip_taskbar) flags |= Qt::Tool;
    if (!config.shadow) flags |= Qt::NoDropShadowWindowHint;
    // All flags are set in one call before the window is first shown, since changing them on a
    // visible widget hides it.
    setWindowFlags(flags);
    setWindowTitle(QString::fromStdString(config.title));
    setObjectName(QString::fromStdString(config.label));
    if (!config.focus) setAttribute(Qt::WA_ShowWithoutActivating);
    if (config.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAutoFillBackground(false);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    view_ = new QWebEngineView(this);
    // The view owns the page and this window owns the view, so both go with the window. The
    // profile is only borrowed and has to outlive the page.
    page_ = new GuardedPage(profile, view_);
    if (config.transparent) page_->setBackgroundColor(Qt::transparent);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(view_);

    page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    // app:// is a local scheme: keep it from reaching files and the network
    // even if the content policy were ever bypassed.
    page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    page_->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, config.focus);

    channel_ = new QWebChannel(this);
    // The bridge makes itself a child of this window in its constructor; the channel does not own
    // it.
    bridge_ = new PageBridge(shell, *this);
    channel_->registerObject(QStringLiteral("bridge"), bridge_);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

    QString boot = read_resource(QStringLiteral(":/shell/bootstrap.js"));
    // The placeholders are filled per window: the key is the shell's, the label is this window's.
    // The key is the one PageBridge::send() compares against.
    boot.replace(QStringLiteral("%KEY%"), QString::fromStdString(shell.invocation_key()));
    boot.replace(QStringLiteral("%LABEL%"), QString::fromStdString(config.label));
    QWebEngineScript script;
    script.setName(QStringLiteral("shell-bootstrap"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    // Frames do not get the script, so the key is placed in top-level documents only.
    script.setRunsOnSubFrames(false);
    // Joined into one source, the channel library runs before the bootstrap code in every
    // document.
    script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n") + boot);
    // The script runs when a document is created, so it must be in place before load_page() starts
    // the first load.
    page_->scripts().insert(script);

    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // Set before the signal goes out, so that a receiver asking page_loaded() gets the new
        // result.
        loaded_ = ok;
        emit page_load_finished(ok);
    });

    OwnGeometry own(*this);
    // The order matters: a minimum larger than this size enlarges the window, and set_resizable()
    // may then freeze what results. A fixed window of width 300 with a minimum of 400 ends up
    // fixed at 400.
    resize(config.width, config.height);
    if (config.min_width || config.min_height) setMinimumSize(config.min_width.value_or(0), config.min_height.value_or(0));
    set_resizable(config.resizable);
}

WebWindow::~WebWindow() = default;

void WebWindow::load_page() {
    const QUrl url(QStringLiteral("%1/%2").arg(QLatin1String(kAssetOrigin), QString::fromStdString(config_.url)));
    // Must come before setUrl(): acceptNavigationRequest() compares with this address and would
    // refuse the first load without it.
    page_->set_own_page(url);
    page_->setUrl(url);
}

void WebWindow::post_to_page(const std::string& text) { emit bridge_->message(QString::fromStdString(text)); }

Status WebWindow::show() {
    // Moves and resizes made while hidden arrive now.
    OwnGeometry own(*this);
    QWidget::show();
    return {};
}

Status WebWindow::hide() {
    QWidget::hide();
    return {};
}

Status WebWindow::unminimize() {
    // Clears the minimized bit alone, so a maximized or full-screen window comes back in that
    // state.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    return {};
}

Status WebWindow::set_focus() {
    raise();
    activateWindow();
    return {};
}

Result<bool> WebWindow::is_visible() const { return isVisible(); }

double WebWindow::scale_factor() const { return devicePixelRatioF(); }

// Includes the frame the window manager draws, where inner_size() measures the widget alone.
Result<PhysicalSize> WebWindow::outer_size() const {
    const QRect f = frameGeometry();
    const double s = scale_factor();
    return PhysicalSize{static_cast<uint32_t>(std::max(0, to_physical(f.width(), s))),
                        static_cast<uint32_t>(std::max(0, to_physical(f.height(), s)))};
}

PhysicalSize WebWindow::inner_size() const {
    const double s = scale_factor();
    return PhysicalSize{static_cast<uint32_t>(std::max(0, to_physical(width(), s))),
                        static_cast<uint32_t>(std::max(0, to_physical(height(), s)))};
}

PhysicalPosition WebWindow::outer_position() const {
    const QRect f = frameGeometry();
    const double s = scale_factor();
    return {to_physical(f.x(), s), to_physical(f.y(), s)};
}

PhysicalPosition WebWindow::inner_position() const {
    const QRect g = geometry();
    const double s = scale_factor();
    return {to_physical(g.x(), s), to_physical(g.y(), s)};
}

// Qt moves in whole logical pixels, so not every physical position can be reached: at scale 2, x
// 101 becomes 50.5, rounds to 51 and reads back as 102.
Status WebWindow::set_outer_position(PhysicalPosition pos) {
    const double s = scale_factor();
    OwnGeometry own(*this);
    move(static_cast<int>(std::lround(pos.x / s)), static_cast<int>(std::lround(pos.y / s)));
    return {};
}

void WebWindow::set_position_logical(double x, double y) {
    OwnGeometry own(*this);
    move(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

void WebWindow::set_inner_size_logical(double w, double h) {
    const QSize size(static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
    OwnGeometry own(*this);
    // A fixed window has equal minimum and maximum sizes, which would hold resize() to the old
    // size; setFixedSize() moves both limits along.
    if (!resizable_) setFixedSize(size);
    else resize(size);
}

void WebWindow::set_resizable(bool resizable) {
    OwnGeometry own(*this);
    resizable_ = resizable;
    if (resizable) {
        // setFixedSize() has overwritten both limits, so the configured minimum is put back and
        // the maximum goes to Qt's value for unlimited.
        setMinimumSize(config_.min_width.value_or(0), config_.min_height.value_or(0));
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        setFixedSize(size());
    }
}

Status WebWindow::start_dragging() {
    QWindow* w = windowHandle();
    if (!w) return err("the window has no native surface yet");
    if (w->startSystemMove()) return {};
    // Without a window manager to move it, follow the pointer ourselves while
    // the button that started the drag stays down.
    if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) return err("no mouse button is held to drag with");
    // Keeps the grabbed spot under the pointer: grabbed at (500, 300) with the frame at (400, 250)
    // the offset is (100, 50), so a pointer at (510, 300) puts the frame at (410, 250).
    drag_offset_ = QCursor::pos() - frameGeometry().topLeft();
    // One timer is made on first use and started again for later drags.
    if (!drag_timer_) {
        drag_timer_ = new QTimer(this);
        drag_timer_->setInterval(8);
        connect(drag_timer_, &QTimer::timeout, this, &WebWindow::follow_pointer);
    }
    drag_timer_->start();
    return {};
}

// Moves here without an OwnGeometry, so the page hears of this drag as it does of one made by a
// window manager. The timer ends itself once the left button is up.
void WebWindow::follow_pointer() {
    if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        drag_timer_->stop();
        return;
    }
    const QPoint target = QCursor::pos() - drag_offset_;
    if (target != frameGeometry().topLeft()) move(target);
}

Result<std::optional<Monitor>> WebWindow::primary_monitor() const {
    QScreen* s = QGuiApplication::primaryScreen();
    if (!s) return std::optional<Monitor>{};
    return std::optional<Monitor>{monitor_of(s)};
}

// Having no screen is not an error: the result is then a success holding an empty optional.
Result<std::optional<Monitor>> WebWindow::current_monitor() const {
    QScreen* s = screen();
    if (!s) s = QGuiApplication::screenAt(frameGeometry().center());
    if (!s) return std::optional<Monitor>{};
    return std::optional<Monitor>{monitor_of(s)};
}

Result<uintptr_t> WebWindow::native_handle() const {
    // winId() is not const because it creates the native window when there is none yet.
    const WId id = const_cast<WebWindow*>(this)->winId();
    if (!id) return err("the window has no native handle");
    return static_cast<uintptr_t>(id);
}

// The shell can veto the close by setting prevent_default while it handles the event; otherwise
// the close goes ahead.
void WebWindow::closeEvent(QCloseEvent* event) {
    WindowEvent ev{WindowEvent::Kind::CloseRequested};
    shell_.window_event(*this, ev);
    if (ev.prevent_default) event->ignore();
    else event->accept();
}

// The shell is told of each move, the page only of those made while no OwnGeometry lives. The
// position sent is the physical one of the frame.
void WebWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    WindowEvent ev{WindowEvent::Kind::Moved};
    shell_.window_event(*this, ev);
    if (own_geometry_ > 0) return;
    const auto pos = outer_position();
    shell_.deliver_to(config_.label, "shell://moved", {{"x", pos.x}, {"y", pos.y}});
}

// Works like moveEvent(), but the page gets the physical size without the frame.
void WebWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    WindowEvent ev{WindowEvent::Kind::Resized};
    shell_.window_event(*this, ev);
    if (own_geometry_ > 0) return;
    const auto size = inner_size();
    shell_.deliver_to(config_.label, "shell://resized", {{"width", size.width}, {"height", size.height}});
}

}  // namespace app
