#pragma once
// Which renderer the web views draw with. They draw through the system's
// OpenGL; where that OpenGL is itself a software rasterizer (no GPU driver:
// virtual machines, remote sessions, a virtual X server), going through it
// costs far more than drawing without it: the web engine compiles its
// shaders with the rasterizer's JIT and composites on the CPU anyway.
#include <optional>
#include <string>
#include <string_view>

namespace app::shell {

// True for the renderer names of OpenGL implementations that run on the CPU.
bool is_software_rasterizer(std::string_view gl_renderer);

// The renderer name of the default OpenGL, from the context Qt shares between
// windows (or one made for the question when there is none); nullopt when
// there is no OpenGL to ask.
std::optional<std::string> default_gl_renderer();

// Before the first web view: draws without OpenGL when the default one is a
// software rasterizer, unless the user chose a renderer through Qt's own
// settings (QT_QUICK_BACKEND, QSG_RHI_BACKEND). Returns whether it did.
bool prefer_software_rendering_over_software_gl();

}  // namespace app::shell
