/*
 * Reads the override variables once, checks them and rewrites built-in service addresses to match.
 * The first call that reaches overrides() runs load(), and its static local keeps the result, so
 * later changes to the environment have no effect. service_url() then looks up the override of a
 * service and either moves the given address to it or returns the address unchanged.
 */
#include "lib/service_urls.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <cstdlib>
#include <mutex>

#include "lib/log.h"

namespace app {
namespace {

constexpr std::string_view kTarget = "app_lib::services";

// No name lookup takes place: the word localhost and literal IPv4 or IPv6 loopback addresses pass,
// but another name that merely resolves to loopback does not.
bool is_loopback_host(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

struct Overrides {
    std::optional<ServiceOrigin> deepgram, anthropic, gemini;
    std::optional<std::filesystem::path> whisper_assets;
};

// An empty variable counts as unset, so it keeps the built-in value without an error line.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::optional<ServiceOrigin> read_origin(const char* name, bool websocket) {
    const char* value = env(name);
    if (!value) return std::nullopt;
    auto origin = parse_service_origin(value, websocket);
    if (!origin) {
        log::error(kTarget, "{} refused ({}); the built-in address stays", name, origin.error());
        return std::nullopt;
    }
    log::warn(kTarget, "{} in force: {}", name, value);
    return *origin;
}

std::optional<std::filesystem::path> read_file_setting(const char* name) {
    const char* value = env(name);
    if (!value) return std::nullopt;
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception, so a
    // missing file ends in the refusal below.
    if (!std::filesystem::is_regular_file(value, ec)) {
        log::error(kTarget, "{} refused (not a readable file: {}); the built-in value stays", name, value);
        return std::nullopt;
    }
    log::warn(kTarget, "{} in force: {}", name, value);
    return std::filesystem::path(value);
}

void apply_extra_ca(const std::filesystem::path& pem) {
    const auto certs = QSslCertificate::fromPath(QString::fromStdString(pem.string()), QSsl::Pem);
    if (certs.isEmpty()) {
        log::error(kTarget, "QUORVINEL_EXTRA_CA holds no PEM certificate: {}", pem.string());
        return;
    }
    // The certificates are added to a copy of the current default, which keeps the CAs already in
    // it. Connections made earlier do not pick up the new default, so this has to run before the
    // first TLS connection that needs it.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(certs);
    QSslConfiguration::setDefaultConfiguration(conf);
}

Overrides load() {
    Overrides o;
    o.deepgram = read_origin("QUORVINEL_DEEPGRAM_URL", true);
    o.anthropic = read_origin("QUORVINEL_ANTHROPIC_URL", false);
    o.gemini = read_origin("QUORVINEL_GEMINI_URL", false);
    o.whisper_assets = read_file_setting("QUORVINEL_WHISPER_ASSETS");
    if (auto ca = read_file_setting("QUORVINEL_EXTRA_CA")) apply_extra_ca(*ca);
    return o;
}

const Overrides& overrides() {
    static const Overrides o = load();
    return o;
}

}  // namespace

Result<ServiceOrigin> parse_service_origin(std::string_view value, bool websocket) {
    const QUrl url(QString::fromUtf8(value.data(), static_cast<int>(value.size())), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return err(std::string("not an absolute address"));
    const QString scheme = url.scheme().toLower();
    const QString secure = websocket ? QStringLiteral("wss") : QStringLiteral("https");
    const QString plain = websocket ? QStringLiteral("ws") : QStringLiteral("http");
    if (scheme != secure && scheme != plain)
        return err("scheme must be " + secure.toStdString() + " or " + plain.toStdString());
    if (scheme == plain && !is_loopback_host(url.host()))
        return err(plain.toStdString() + " is allowed only for a loopback host");
    if (!url.userInfo().isEmpty()) return err(std::string("no user information allowed"));
    const QString path = url.path();
    // A lone slash passes because it adds nothing, while a path such as /v1 is refused:
    // apply_service_origin takes over scheme, host and port and would silently drop the rest.
    if ((!path.isEmpty() && path != QStringLiteral("/")) || url.hasQuery() || url.hasFragment())
        return err(std::string("only scheme, host and port may be given"));
    // Without a port in the value this stores -1, which setPort() later reads as no port, so a
    // port in the built-in address is removed too.
    return ServiceOrigin{scheme.toStdString(), url.host().toStdString(), url.port(-1)};
}

std::string apply_service_origin(const ServiceOrigin& origin, std::string_view builtin_url) {
    // Only three parts are replaced: with the origin ws, localhost and 9000, a wss address with
    // path /v1/a and query b=1 keeps that path and query but connects to localhost on port 9000.
    QUrl url(QString::fromUtf8(builtin_url.data(), static_cast<int>(builtin_url.size())));
    url.setScheme(QString::fromStdString(origin.scheme));
    url.setHost(QString::fromStdString(origin.host));
    url.setPort(origin.port);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

void init_service_overrides() { (void)overrides(); }

std::string service_url(Service service, std::string_view builtin_url) {
    const Overrides& o = overrides();
    // Stays null for an enum value outside the three cases, which then gets the built-in address
    // just like a service without an override.
    const std::optional<ServiceOrigin>* chosen = nullptr;
    switch (service) {
        case Service::Deepgram: chosen = &o.deepgram; break;
        case Service::Anthropic: chosen = &o.anthropic; break;
        case Service::Gemini: chosen = &o.gemini; break;
    }
    if (!chosen || !chosen->has_value()) return std::string(builtin_url);
    return apply_service_origin(**chosen, builtin_url);
}

std::optional<std::filesystem::path> whisper_assets_override() { return overrides().whisper_assets; }

}  // namespace app
