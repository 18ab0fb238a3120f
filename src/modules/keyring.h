#pragma once
// The Secret Service store (platform/linux/credentials.cpp) lives in a library
// of its own: the program opens it on the first keyring call.
#include "platform/credentials.h"

extern "C" app::platform::CredentialStore* quorvinel_keyring_entry();
