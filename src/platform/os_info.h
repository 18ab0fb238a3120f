#pragma once
#include <cstdint>

namespace app::platform {

class OsInfo {
public:
    virtual ~OsInfo() = default;
    // The Windows build number (RtlGetVersion), 0 when it cannot be read.
    // Other systems have no Windows build and report 0.
    virtual uint32_t os_build() const = 0;
    // Logical processors this process may run on; at least 1.
    virtual unsigned processor_count() const = 0;
};

OsInfo& system_os_info();

}  // namespace app::platform
