// The Secret Service store linked in directly, for the tests and benchmarks.
#include "modules/keyring.h"

namespace app::platform {
CredentialStore& system_credential_store() { return *quorvinel_keyring_entry(); }
}  // namespace app::platform
