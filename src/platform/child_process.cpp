/*
 * Words an exit status, testing the signal flag first because the code is then a signal number.
 */
#include "platform/child_process.h"

#include <cstdint>
#include <cstdio>

namespace app::platform {

std::string exit_status_text(const ExitStatus& status) {
    if (status.signaled) return "signal: " + std::to_string(status.code);
    // Unsigned, so that -1073741515 prints as 0xc0000135.
    const auto code = static_cast<uint32_t>(status.code);
    if (code & 0x80000000u) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
        return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(status.code);
}

}  // namespace app::platform
