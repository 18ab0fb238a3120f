#include "platform/cpu_features.h"

namespace app::platform {

CpuLevels cpu_levels() {
    CpuLevels levels;
#if defined(__x86_64__) && defined(__GNUC__)
    // libgcc checks the system's register state (XGETBV) as well as CPUID.
    __builtin_cpu_init();
    levels.x86_64_v3 = __builtin_cpu_supports("x86-64-v3");
    levels.x86_64_v4 = __builtin_cpu_supports("x86-64-v4");
#endif
    return levels;
}

}  // namespace app::platform
