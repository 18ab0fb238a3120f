/*
 * Formats an ended child's status as a signal, a hex code or a decimal code.
 */
#include "platform/child_process.h"

#include <fmt/format.h>

namespace app::platform {

std::string exit_status_text(const ExitStatus& status) {
    if (status.signaled) return fmt::format("signal: {}", status.code);
    // Unsigned, so -1 prints as 0xffffffff.
    const auto code = static_cast<uint32_t>(status.code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", status.code);
}

}  // namespace app::platform
