#include "shell/renderer_choice.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace app::shell {

namespace {

bool contains_word(const std::string& text, std::string_view word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        const bool ends = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

bool is_software_rasterizer(std::string_view gl_renderer) {
    std::string lower(gl_renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Mesa's llvmpipe, softpipe, swr and legacy swrast ("Software
    // Rasterizer"), Google's SwiftShader and Windows' WARP.
    static constexpr std::array<std::string_view, 6> kNames = {
        "llvmpipe", "softpipe", "swr", "software rasterizer", "swiftshader", "microsoft basic render driver"};
    return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return contains_word(lower, n); });
}

std::optional<std::string> default_gl_renderer() {
    // The context Qt shares between windows already exists (the program sets
    // AA_ShareOpenGLContexts); asking it costs no context of our own.
    QOpenGLContext own;
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    if (!context) {
        if (!own.create()) return std::nullopt;
        context = &own;
    }
    QOffscreenSurface surface;
    surface.setFormat(context->format());
    surface.create();
    if (!surface.isValid() || !context->makeCurrent(&surface)) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
    std::optional<std::string> renderer;
    if (name) renderer = std::string(name);
    context->doneCurrent();
    return renderer;
}

bool prefer_software_rendering_over_software_gl() {
    if (std::getenv("QT_QUICK_BACKEND") || std::getenv("QSG_RHI_BACKEND")) return false;
    const auto renderer = default_gl_renderer();
    if (!renderer || !is_software_rasterizer(*renderer)) return false;
    // The web engine follows Qt Quick: with the software renderer it turns
    // its own GPU use off and composites in software.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return true;
}

}  // namespace app::shell
