#pragma once
// Serves the embedded, Brotli-compressed pages under app://localhost/.
#include <QByteArray>
#include <QWebEngineUrlSchemeHandler>

#include <optional>
#include <string_view>

#include "shell/app_config.h"

namespace app {

inline constexpr const char* kAssetScheme = "app";
inline constexpr const char* kAssetHost = "localhost";
inline constexpr const char* kAssetOrigin = "app://localhost";

// Registers the scheme with the web engine; must run before the application object exists.
void register_asset_scheme();

// The decoded bytes of the asset at an exact path ("/index.html"), or nothing.
std::optional<QByteArray> decode_asset(const AppConfig& config, std::string_view path);

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    AssetSchemeHandler(const AppConfig& config, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const AppConfig& config_;
};

}  // namespace app
