// The yardstick for the start-up benchmark: a bare Qt WebEngine program that
// opens the same two windows as ours (sizes and window flags alike) with
// trivial pages from a custom scheme, and prints a line when each page has
// loaded. Nothing else: no bridge, no store, no tray.
#include <QApplication>
#include <QBuffer>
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

class TrivialPages : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QString path = job->requestUrl().path();
        const char* title = path == QLatin1String("/index.html") ? "Quorvinel" : "Prompter";
        auto* buffer = new QBuffer(job);
        buffer->setData(QByteArray("<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>") + title +
                        "</title></head><body><div id=\"root\">" + title + "</div></body></html>");
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/html", buffer);
    }
};

struct Window {
    QWidget* widget;
    QWebEnginePage* page;
};

Window make_window(QWebEngineProfile* profile, const char* title, int w, int h, bool prompter) {
    auto* widget = new QWidget(nullptr);
    Qt::WindowFlags flags = Qt::Window;
    if (prompter) flags |= Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::NoDropShadowWindowHint;
    widget->setWindowFlags(flags);
    widget->setWindowTitle(QString::fromLatin1(title));
    if (prompter) {
        widget->setAttribute(Qt::WA_ShowWithoutActivating);
        widget->setAttribute(Qt::WA_TranslucentBackground);
        widget->setAutoFillBackground(false);
    }
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QWebEngineView(widget);
    auto* page = new QWebEnginePage(profile, view);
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
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 0);

    QWebEngineUrlScheme scheme("app");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    auto* profile = new QWebEngineProfile(&app);
    profile->installUrlSchemeHandler("app", new TrivialPages(&app));

    int loaded = 0;
    auto stamp = [&loaded](const char* label) {
        return [&loaded, label](bool ok) {
            std::printf("loaded %s %s\n", label, ok ? "ok" : "failed");
            if (++loaded == 2) std::printf("both loaded\n");
            std::fflush(stdout);
        };
    };

    Window main = make_window(profile, "Quorvinel", 1040, 720, false);
    Window prompter = make_window(profile, "Prompter", 640, 170, true);
    QObject::connect(main.page, &QWebEnginePage::loadFinished, main.widget, stamp("main"));
    QObject::connect(prompter.page, &QWebEnginePage::loadFinished, prompter.widget, stamp("prompter"));
    main.page->setUrl(QUrl(QStringLiteral("app://localhost/index.html")));
    prompter.page->setUrl(QUrl(QStringLiteral("app://localhost/prompter.html")));
    if (QScreen* s = QGuiApplication::primaryScreen())
        main.widget->move(s->availableGeometry().center() - QPoint(520, 360));
    main.widget->show();
    main.widget->raise();
    main.widget->activateWindow();
    prompter.widget->show();
    return app.exec();
}
