/*
 * Checks that is_software_rasterizer tells rasterizers running on the CPU from real graphics
 * hardware by the renderer name alone. Each table row becomes one test, which passes its renderer
 * text to the function and compares the answer with the row's flag.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/renderer_choice.h"

namespace {

struct RendererCase {
    const char* name;
    const char* renderer;
    // The expected answer. LLVM appears in names of both kinds, so that word alone must not
    // decide; the same holds for the ANGLE wrapper.
    bool software;
};

class RendererNames : public ::testing::TestWithParam<RendererCase> {};

TEST_P(RendererNames, OnlyRasterizersThatRunOnTheCpuCountAsSoftware) {
    EXPECT_EQ(app::shell::is_software_rasterizer(GetParam().renderer), GetParam().software) << GetParam().renderer;
}

// The function at the end supplies the test names, so each row's name must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, RendererNames,
    ::testing::Values(RendererCase{"MesaLlvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", true},
                      RendererCase{"MesaSoftpipe", "softpipe", true},
                      RendererCase{"MesaSwr", "SWR (LLVM 12.0.0, 256 bits)", true},
                      RendererCase{"MesaLegacySwrast", "Software Rasterizer", true},
                      RendererCase{"SwiftShader", "Google SwiftShader", true},
                      RendererCase{"SwiftShaderUnderAngle", "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", true},
                      RendererCase{"WindowsWarp", "Microsoft Basic Render Driver", true},
                      RendererCase{"IntelGpu", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                      RendererCase{"AmdGpuOnMesa", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
                      RendererCase{"NvidiaGpu", "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
                      RendererCase{"NvidiaGpuUnderAngle", "ANGLE (NVIDIA, NVIDIA GeForce RTX 3070 Direct3D11 vs_5_0 ps_5_0, D3D11)", false},
                      // "swr" only as a word of its own.
                      RendererCase{"SwrInsideAWord", "Answrite GPU", false},
                      RendererCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<RendererCase>& info) { return std::string(info.param.name); });

}  // namespace
