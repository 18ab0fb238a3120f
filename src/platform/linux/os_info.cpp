/*
 * Reports the processor count from the process's CPU affinity mask, or else the online count,
 * through one shared object without state.
 */
#include "platform/os_info.h"

#include <sched.h>
#include <unistd.h>

namespace app::platform {
namespace {

class LinuxOsInfo final : public OsInfo {
public:
    // There is no Windows build to report.
    uint32_t os_build() const override { return 0; }

    unsigned processor_count() const override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            int n = CPU_COUNT(&set);
            if (n > 0) return static_cast<unsigned>(n);
        }
        // Reached when the affinity call fails or the mask is empty; sysconf gives -1 on failure,
        // which becomes 1.
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<unsigned>(n) : 1u;
    }
};

}  // namespace

OsInfo& system_os_info() {
    static LinuxOsInfo instance;
    return instance;
}

}  // namespace app::platform
