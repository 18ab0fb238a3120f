// The yardstick for the start-up benchmark: a bare Qt WebEngine program that
// opens the same two windows as ours (sizes and window flags alike) with
// trivial pages from a custom scheme, and prints a line when each page has
// loaded. Nothing else: no bridge, no store, no tray.
//
// With --pages DIR it serves the files of DIR instead (bench/startup_floor.mjs
// measures what given pages cost in this program).
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Opens two web views on one shared profile and answers their "app" URLs inside the process,
// through one of two scheme handlers chosen on the command line. The scheme has to be registered
// before the QApplication exists, and the handler installed before either page is given its URL.
// One function builds both windows, with a flag for the frameless, translucent kind. Each page's
// loadFinished signal feeds a shared counter, and the event loop then keeps running after the
// windows are closed.
class TrivialPages : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QString path = job->requestUrl().path();
        // Any path other than /index.html gets the second title, so no request fails here.
        const char* title = path == QLatin1String("/index.html") ? "Quorvinel" : "Prompter";
        // The job owns the buffer, as Qt goes on reading from it after this method returns, until
        // the job is deleted. A buffer on the stack would be gone by then.
        auto* buffer = new QBuffer(job);
        buffer->setData(QByteArray("<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>") + title +
                        "</title></head><body><div id=\"root\">" + title + "</div></body></html>");
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/html", buffer);
    }
};

// The files of one folder, read whole on each request; nothing outside it.
class FolderPages : public QWebEngineUrlSchemeHandler {
public:
    // canonicalPath resolves links and gives an empty string for a folder that doesn't exist;
    // requestStarted tests for that.
    FolderPages(const QString& root, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), root_(QDir(root).canonicalPath()) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QString path = QFileInfo(root_ + job->requestUrl().path()).canonicalFilePath();
        QFile file(path);
        // An empty root is ruled out first, since the prefix would then be a bare "/" that matches
        // every absolute path. The added slash matters too: with root /p/ui, a link leading to
        // /p/ui2/a.js resolves to a path that starts with /p/ui but not with /p/ui/. A missing
        // file has an empty canonical path and fails the same test.
        if (root_.isEmpty() || !path.startsWith(root_ + QLatin1Char('/')) || !file.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // Whatever doesn't end in .js or .css goes out as HTML, images and fonts included.
        const QByteArray mime = path.endsWith(QLatin1String(".js"))    ? "text/javascript"
                                : path.endsWith(QLatin1String(".css")) ? "text/css"
                                                                       : "text/html";
        auto* buffer = new QBuffer(job);
        buffer->setData(file.readAll());
        buffer->open(QIODevice::ReadOnly);
        job->reply(mime, buffer);
    }

private:
    QString root_;
};

struct Window {
    QWidget* widget;
    QWebEnginePage* page;
};

Window make_window(QWebEngineProfile* profile, const char* title, int w, int h, bool prompter) {
    auto* widget = new QWidget(nullptr);
    Qt::WindowFlags flags = Qt::Window;
    if (prompter) flags |= Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::NoDropShadowWindowHint;
    // Set before the window is first shown, because changing the flags of a visible widget hides
    // it.
    widget->setWindowFlags(flags);
    widget->setWindowTitle(QString::fromLatin1(title));
    if (prompter) {
        // The prompter is shown after the main window has been activated, and with this it doesn't
        // take the focus away.
        widget->setAttribute(Qt::WA_ShowWithoutActivating);
        widget->setAttribute(Qt::WA_TranslucentBackground);
        widget->setAutoFillBackground(false);
    }
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QWebEngineView(widget);
    // The profile is passed explicitly because the "app" handler is installed on that one; a
    // view's default page would use the default profile and not find it.
    auto* page = new QWebEnginePage(profile, view);
    // Translucency needs this as well as the widget attribute, or the page would paint its own
    // opaque background over the window.
    if (prompter) page->setBackgroundColor(Qt::transparent);
    view->setPage(page);
    layout->addWidget(view);
    widget->resize(w, h);
    if (prompter) widget->setFixedSize(w, h);
    else widget->setMinimumSize(760, 520);
    return {widget, page};
}

}  // namespace

int main(int argc, char** argv) {
    // Chromium won't start as root with its sandbox on. The last argument 0 keeps a value already
    // set in the environment.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 0);

    QWebEngineUrlScheme scheme("app");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalScheme);
    // Qt accepts custom schemes only before the application object is constructed; the shared
    // OpenGL attribute below has the same constraint.
    QWebEngineUrlScheme::registerScheme(scheme);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    auto* profile = new QWebEngineProfile(&app);
    const QStringList args = QCoreApplication::arguments();
    const qsizetype pages = args.indexOf(QStringLiteral("--pages"));
    // indexOf gives -1 without the option, and index 0 is the program name. With --pages as the
    // last argument there is no folder to read, and the trivial pages are served.
    if (pages > 0 && pages + 1 < args.size())
        profile->installUrlSchemeHandler("app", new FolderPages(args[pages + 1], &app));
    else
        profile->installUrlSchemeHandler("app", new TrivialPages(&app));

    int loaded = 0;
    // Makes one slot per label, both counting in the same variable. Failed loads count as well,
    // and the test for exactly 2 keeps the closing line from being printed again on a later load.
    auto stamp = [&loaded](const char* label) {
        return [&loaded, label](bool ok) {
            std::printf("loaded %s %s\n", label, ok ? "ok" : "failed");
            if (++loaded == 2) std::printf("both loaded\n");
            // Output to a pipe is buffered in blocks, so without the flush a reading program would
            // see the line late.
            std::fflush(stdout);
        };
    };

    Window main = make_window(profile, "Quorvinel", 1040, 720, false);
    Window prompter = make_window(profile, "Prompter", 640, 170, true);
    // Connected before setUrl, so that no loadFinished can be missed.
    QObject::connect(main.page, &QWebEnginePage::loadFinished, main.widget, stamp("main"));
    QObject::connect(prompter.page, &QWebEnginePage::loadFinished, prompter.widget, stamp("prompter"));
    main.page->setUrl(QUrl(QStringLiteral("app://localhost/index.html")));
    prompter.page->setUrl(QUrl(QStringLiteral("app://localhost/prompter.html")));
    // 520 and 360 are half of the main window's 1040 by 720, which puts its centre on that of the
    // free screen area.
    if (QScreen* s = QGuiApplication::primaryScreen())
        main.widget->move(s->availableGeometry().center() - QPoint(520, 360));
    main.widget->show();
    main.widget->raise();
    main.widget->activateWindow();
    prompter.widget->show();
    return app.exec();
}
