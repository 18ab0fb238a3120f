#include "docs/term_scan.h"

#include "platform/cpu_features.h"

namespace app::term_scan {

namespace baseline {
extern const Kernel kKernel;
}
#ifdef QUORVINEL_TERM_SCAN_LEVELS
namespace x86_64_v3 {
extern const Kernel kKernel;
}
namespace x86_64_v4 {
extern const Kernel kKernel;
}
#endif

std::span<const Kernel> kernels() {
    static const std::vector<Kernel> runnable = [] {
        std::vector<Kernel> out;
#ifdef QUORVINEL_TERM_SCAN_LEVELS
        const platform::CpuLevels levels = platform::cpu_levels();
        if (levels.x86_64_v4) out.push_back(x86_64_v4::kKernel);
        if (levels.x86_64_v3) out.push_back(x86_64_v3::kKernel);
#endif
        out.push_back(baseline::kKernel);
        return out;
    }();
    return runnable;
}

}  // namespace app::term_scan
