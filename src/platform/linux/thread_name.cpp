#include <pthread.h>

#include <string>

#include "platform/audio.h"

namespace app::platform {

void set_current_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace app::platform
