#include "shell/asset_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <brotli/decode.h>

namespace app {

void register_asset_scheme() {
    QWebEngineUrlScheme scheme(kAssetScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Not a local scheme: local content is treated like file:// and could
    // reach local files; the pages need nothing but their own origin.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

std::optional<QByteArray> decode_asset(const AppConfig& config, std::string_view path) {
    const Asset* asset = config.find_asset(path);
    if (!asset) return std::nullopt;
    QByteArray out(static_cast<qsizetype>(asset->decoded_size), Qt::Uninitialized);
    size_t decoded = out.size();
    auto rc = BrotliDecoderDecompress(asset->stored_size, asset->data, &decoded,
                                      reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->decoded_size) return std::nullopt;
    return out;
}

AssetSchemeHandler::AssetSchemeHandler(const AppConfig& config, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), config_(config) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(kAssetHost) || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The table is keyed by exact paths; anything else ("..", encoded
    // separators, unknown files) is simply not there.
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    const Asset* asset = config_.find_asset(std::string_view(path.constData(), path.size()));
    auto bytes = asset ? decode_asset(config_, asset->path) : std::nullopt;
    if (!bytes) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(*bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(asset->mime.data(), static_cast<qsizetype>(asset->mime.size())), buffer);
}

}  // namespace app
