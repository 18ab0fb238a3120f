#pragma once
// The application configuration record, fixed at build time. The generated
// file (from config/app.json and the built pages) defines generate_context().
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool center = false;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool shadow = true;
};

struct Asset {
    std::string_view path;
    const unsigned char* data = nullptr;  // one Brotli stream
    std::size_t stored_size = 0;
    std::size_t decoded_size = 0;
    std::string_view mime;
};

struct Permissions {
    std::set<std::string> windows;     // labels the grants apply to
    std::set<std::string> operations;  // "plugin:AREA|OP"
    bool allows(const std::string& window, const std::string& op) const {
        return windows.count(window) && operations.count(op);
    }
};

struct AppConfig {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::string csp;                          // the policy, script hashes included
    std::vector<std::string> script_hashes;   // "'sha256-…'" per script asset
    const Asset* assets = nullptr;
    std::size_t asset_count = 0;
    Permissions permissions;
    std::string dev_server;                   // development builds only
    const unsigned char* icon_png = nullptr;  // default window icon
    std::size_t icon_png_size = 0;

    const Asset* find_asset(std::string_view path) const {
        for (std::size_t i = 0; i < asset_count; ++i)
            if (assets[i].path == path) return &assets[i];
        return nullptr;
    }
};

AppConfig generate_context();

}  // namespace app
