// The configuration record, the embedded pages and the windows built from it.
#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEngineProfile>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "shell/app_config.h"
#include "shell/asset_scheme.h"
#include "shell/shell.h"
#include "shell/web_window.h"

namespace {

using app::AppConfig;

// Built on the first call and kept for the rest of the process, so references taken from it stay
// valid across tests.
const AppConfig& config() {
    static const AppConfig c = app::generate_context();
    return c;
}

// Reads the file the UI build left under QUORVINEL_UI_DIST; the path's own leading slash joins the
// two. EXPECT is used because ASSERT needs a void function: when the open fails, the failure is
// recorded and an empty array comes back.
QByteArray built_file(std::string_view path) {
    QFile f(QString::fromUtf8(QUORVINEL_UI_DIST) + QString::fromUtf8(path.data(), path.size()));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return f.readAll();
}

TEST(AppConfig, Identity) {
    const auto& id = config().identity;
    EXPECT_EQ(id.product_name, "Quorvinel");
    EXPECT_EQ(id.version, "0.1.0");
    EXPECT_EQ(id.identifier, "com.vessiront.desktop");
    EXPECT_EQ(id.description, "Teleprompter for video meetings, hidden from screen share");
    EXPECT_EQ(id.package_name, "vessiront");
}

TEST(AppConfig, WindowTable) {
    const auto& w = config().windows;
    ASSERT_EQ(w.size(), 2u);
    struct Row {
        std::string label, url, title;
        int width, height;
        // An empty optional equals only another empty one, so a minimum of 0 would not pass for
        // the prompter, which has none.
        std::optional<int> min_w, min_h;
        bool center, decorations, transparent, on_top, skip_taskbar, visible, focus, resizable, shadow;
    };
    // Order matters as well as content, since row i is compared with window i.
    const Row rows[] = {
        {"main", "index.html", "Quorvinel", 1040, 720, 760, 520, true, true, false, false, false, true, true, true, true},
        {"prompter", "prompter.html", "Prompter", 640, 170, std::nullopt, std::nullopt, false, false, true, true, true,
         false, false, false, false},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].label);
        EXPECT_EQ(w[i].label, rows[i].label);
        EXPECT_EQ(w[i].url, rows[i].url);
        EXPECT_EQ(w[i].title, rows[i].title);
        EXPECT_EQ(w[i].width, rows[i].width);
        EXPECT_EQ(w[i].height, rows[i].height);
        EXPECT_EQ(w[i].min_width, rows[i].min_w);
        EXPECT_EQ(w[i].min_height, rows[i].min_h);
        EXPECT_EQ(w[i].center, rows[i].center);
        EXPECT_EQ(w[i].decorations, rows[i].decorations);
        EXPECT_EQ(w[i].transparent, rows[i].transparent);
        EXPECT_EQ(w[i].always_on_top, rows[i].on_top);
        EXPECT_EQ(w[i].skip_taskbar, rows[i].skip_taskbar);
        EXPECT_EQ(w[i].visible, rows[i].visible);
        EXPECT_EQ(w[i].focus, rows[i].focus);
        EXPECT_EQ(w[i].resizable, rows[i].resizable);
        EXPECT_EQ(w[i].shadow, rows[i].shadow);
    }
}

TEST(AppConfig, EveryEmbeddedAssetDecodesToTheBuiltBytes) {
    const auto& c = config();
    ASSERT_EQ(c.asset_count, 7u);
    for (size_t i = 0; i < c.asset_count; ++i) {
        const auto& a = c.assets[i];
        SCOPED_TRACE(std::string(a.path));
        auto decoded = app::decode_asset(c, a.path);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(static_cast<size_t>(decoded->size()), a.decoded_size);
        // Strictly smaller, so an asset whose stored form saves nothing fails here.
        EXPECT_LT(a.stored_size, a.decoded_size);
        QByteArray built = built_file(a.path);
        // The expected tag is rebuilt from c.csp. Ampersands are escaped before quotes; in the
        // other order, the ampersand of a quote entity just written would be escaped a second
        // time.
        if (a.path.ends_with(".html")) {
            // The served document carries the policy as its first head element.
            const QByteArray meta = "\n    <meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                    QByteArray::fromStdString(c.csp).replace("&", "&amp;").replace("\"", "&quot;") +
                                    "\">";
            // Work on a copy and insist first that the tag is present: replace does nothing when
            // it finds no match, and the later comparison would then report only differing bytes.
            QByteArray stripped = *decoded;
            ASSERT_TRUE(stripped.contains(meta));
            stripped.replace(meta, "");
            EXPECT_EQ(stripped, built);
        } else {
            EXPECT_EQ(*decoded, built);
        }
    }
}

TEST(AppConfig, UnknownAndTraversalPathsAreNotFound) {
    for (const char* path : {"/", "", "index.html", "/assets/../index.html", "/assets/%2e%2e/index.html",
                             "/../index.html", "/INDEX.HTML", "/index.html/", "/assets/"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(app::decode_asset(config(), path).has_value());
    }
}

TEST(AppConfig, PolicyCarriesOneHashPerScript) {
    const auto& c = config();
    ASSERT_EQ(c.script_hashes.size(), 3u);
    for (size_t i = 0; i < c.asset_count; ++i) {
        const auto& a = c.assets[i];
        if (!a.path.ends_with(".js")) continue;
        auto bytes = app::decode_asset(c, a.path);
        ASSERT_TRUE(bytes);
        // The form a policy source takes: the algorithm, a dash and the Base64 digest, within
        // single quotes. The digest is over the decoded bytes, since a browser hashes the script
        // it receives, not the stored form.
        const std::string hash =
            "'sha256-" + QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toBase64().toStdString() + "'";
        EXPECT_NE(std::find(c.script_hashes.begin(), c.script_hashes.end(), hash), c.script_hashes.end()) << a.path;
        // Being listed is not enough: a browser goes by the policy text, so the hash has to appear
        // there too.
        EXPECT_NE(c.csp.find(hash), std::string::npos);
    }
    // rfind with start 0 can match only at index 0, which makes this a prefix test. The prefix
    // ends inside the open script-src list, leaving the hashes to follow.
    EXPECT_EQ(c.csp.rfind("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
                          "http://ipc.localhost; script-src 'self' ",
                          0),
              0u);
}

// The answer depends on window label and operation together, and it varies within one plugin:
// register is allowed but register_all is not, while unregister_all is. The unknown label other is
// refused even an operation that main holds.
TEST(AppConfig, PermissionList) {
    const auto& p = config().permissions;
    struct Case {
        const char* window;
        const char* op;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "plugin:event|emit", true},
        {"prompter", "plugin:store|save", true},
        {"prompter", "plugin:global-shortcut|register", true},
        {"prompter", "plugin:global-shortcut|unregister_all", true},
        {"prompter", "plugin:window|set_size", true},
        {"main", "plugin:log|log", true},
        {"main", "plugin:global-shortcut|register_all", false},
        {"main", "plugin:global-shortcut|is_registered", false},
        {"prompter", "plugin:window|show", false},
        {"prompter", "plugin:window|hide", false},
        {"main", "plugin:window|close", false},
        {"main", "plugin:window|destroy", false},
        {"prompter", "plugin:window|set_always_on_top", false},
        {"prompter", "plugin:window|set_decorations", false},
        {"prompter", "plugin:window|set_skip_taskbar", false},
        {"prompter", "plugin:window|set_content_protected", false},
        {"main", "plugin:dialog|open", false},
        {"main", "plugin:dialog|message", false},
        {"main", "plugin:webview|create_webview", false},
        {"other", "plugin:event|emit", false},
    };
    for (const auto& c : cases) EXPECT_EQ(p.allows(c.window, c.op), c.allowed) << c.window << " " << c.op;
}

// Scheme, host, port and user part decide; path and fragment do not. So the bare root counts as
// own although decode_asset finds nothing at /, while port 8080 or a user name makes the same host
// foreign.
TEST(ShellBridge, OnlyTheProgramsOwnOriginIsAnswered) {
    struct Case {
        const char* url;
        bool own;
    };
    const Case cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost/prompter.html#x", true},
        {"app://localhost/", true},
        {"app://localhost:8080/index.html", false},
        {"app://user@localhost/index.html", false},
        {"app://evil/index.html", false},
        {"app://localhost.evil/index.html", false},
        {"http://localhost/index.html", false},
        {"https://127.0.0.1:1420/index.html", false},
        {"data:text/html,<p>x</p>", false},
        {"about:blank", false},
        {"file:///index.html", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::is_own_origin(QUrl(QString::fromUtf8(c.url))), c.own) << c.url;
}

// A top-level view goes nowhere but its own page; frames stay on our origin.
TEST(ShellBridge, ViewsStayOnTheirOwnPage) {
    using N = QWebEnginePage::NavigationType;
    // Stands for the page the view belongs to. In the main frame a target passes when it equals
    // this address apart from the fragment and is not a form submission, so #notes passes, ?x=1
    // fails, and a form sent to the very same address fails. In a frame the origin decides, which
    // lets the prompter page in.
    const QUrl editor("app://localhost/index.html");
    struct Case {
        const char* url;
        N type;
        bool main_frame;
        bool allowed;
    };
    const Case cases[] = {
        {"app://localhost/index.html", N::NavigationTypeTyped, true, true},
        {"app://localhost/index.html", N::NavigationTypeReload, true, true},
        {"app://localhost/index.html#notes", N::NavigationTypeLinkClicked, true, true},
        {"app://localhost/index.html", N::NavigationTypeFormSubmitted, true, false},
        {"app://localhost/index.html?x=1", N::NavigationTypeFormSubmitted, true, false},
        {"app://localhost/index.html?x=1", N::NavigationTypeLinkClicked, true, false},
        {"app://localhost/prompter.html", N::NavigationTypeLinkClicked, true, false},
        {"app://localhost/", N::NavigationTypeTyped, true, false},
        {"about:blank", N::NavigationTypeOther, true, false},
        {"data:text/html,<p>x</p>", N::NavigationTypeLinkClicked, true, false},
        {"http://127.0.0.1:9/", N::NavigationTypeRedirect, true, false},
        {"app://localhost/prompter.html", N::NavigationTypeOther, false, true},
        {"about:blank", N::NavigationTypeOther, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::allow_navigation(QUrl(QString::fromUtf8(c.url)), editor, c.type, c.main_frame), c.allowed)
            << c.url << " type " << int(c.type) << (c.main_frame ? " main frame" : " frame");
    // A view that does not know its page yet goes nowhere.
    EXPECT_FALSE(app::allow_navigation(editor, QUrl(), N::NavigationTypeTyped, true));
}

// Windows get the flags of their row.
TEST(ShellWindows, FlagsFollowTheTable) {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // declared before it. It needs at least one argument, and arg0 is an array because argv wants
    // writable characters.
    int argc = 1;
    char arg0[] = "shell_config_test";
    char* argv[] = {arg0, nullptr};
    // Chromium will not start its sandbox as root (test machines run tests as root).
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    app::register_asset_scheme();
    // Has to be set before the application object exists; Qt does not apply this attribute to one
    // already constructed.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qapp(argc, argv);
    QTemporaryDir dir;
    app::Shell shell(config(), {}, {dir.path().toStdString()});
    // Declared outside the loop so that it outlives each WebWindow, as Web Engine requires of a
    // profile and the pages using it.
    QWebEngineProfile profile;
    struct Expect {
        bool frameless, on_top, tool, translucent, no_activate, resizable;
    };
    const Expect expect[] = {{false, false, false, false, false, true}, {true, true, true, true, true, false}};
    for (size_t i = 0; i < 2; ++i) {
        const auto& wc = config().windows[i];
        SCOPED_TRACE(wc.label);
        app::WebWindow w(shell, wc, &profile);
        const auto f = w.windowFlags();
        EXPECT_EQ(bool(f & Qt::FramelessWindowHint), expect[i].frameless);
        EXPECT_EQ(bool(f & Qt::WindowStaysOnTopHint), expect[i].on_top);
        // The window type is a multi-bit field in which Qt::Tool shares bits with plain windows
        // and dialogs, so it is masked and compared whole; testing f & Qt::Tool alone would be
        // true for an ordinary window.
        EXPECT_EQ((f & Qt::WindowType_Mask) == Qt::Tool, expect[i].tool);
        EXPECT_EQ(w.testAttribute(Qt::WA_TranslucentBackground), expect[i].translucent);
        EXPECT_EQ(w.testAttribute(Qt::WA_ShowWithoutActivating), expect[i].no_activate);
        EXPECT_EQ(w.resizable(), expect[i].resizable);
        EXPECT_EQ(w.size(), QSize(wc.width, wc.height));
        EXPECT_EQ(w.windowTitle().toStdString(), wc.title);
        // Main expects 760 by 520. The prompter has no minimum and is not resizable, so its
        // minimum is its full 640 by 170. Reading min_height here relies on the two minimums being
        // set together.
        if (wc.min_width) EXPECT_EQ(w.minimumSize(), QSize(*wc.min_width, *wc.min_height));
        else EXPECT_EQ(w.minimumSize(), w.size());  // fixed while not resizable
    }
}

}  // namespace
