#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace app::platform {

std::string system_error_text(int32_t hresult) { return format_system_error({}, hresult); }

std::string last_error_text() {
    int e = errno;
    char buf[256];
    // GNU strerror_r returns the text, which may not be in buf.
    const char* text = strerror_r(e, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(e) + ")";
}

}  // namespace app::platform
