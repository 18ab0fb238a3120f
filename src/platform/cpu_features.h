#pragma once
// The x86-64 instruction-set levels the processor (and the system, for the
// wider registers) can run. Plain values, so that tests can fake them.

namespace app::platform {

struct CpuLevels {
    bool x86_64_v3 = false;  // AVX2, FMA, F16C, BMI1/2, LZCNT, MOVBE
    bool x86_64_v4 = false;  // and AVX-512 F, BW, CD, DQ, VL
};

// Those of the processor this program runs on; all false on other machines.
CpuLevels cpu_levels();

}  // namespace app::platform
