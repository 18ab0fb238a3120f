#pragma once
// Every command module of the program, registered with the dispatcher.
#include "lib/dispatcher.h"

namespace app {
Status register_app_commands(Dispatcher& dispatcher);
}
