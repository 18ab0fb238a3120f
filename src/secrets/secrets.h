#pragma once
// API keys: one generic credential per key provider in the OS secret store.
// A key is read afresh whenever it is needed and never logged, sent in an
// event or put into an error text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/args.h"
#include "lib/dispatcher.h"
#include "platform/credentials.h"

namespace app {

// The application identifier; the service part of every credential.
inline constexpr std::string_view kCredentialService = "com.vessiront.desktop";

// "deepgram-api-key", "anthropic-api-key", "google-api-key".
std::string_view key_provider_account(KeyProvider provider);
// "Deepgram", "Anthropic", "Google" (log lines).
std::string_view key_provider_name(KeyProvider provider);
platform::CredentialId key_credential(KeyProvider provider);

enum class KeyError { Empty, Length, Whitespace, CredentialStore };
// The command error the page shows.
std::string_view key_error_text(KeyError error);

inline constexpr size_t kMinKeyBytes = 20;
inline constexpr size_t kMaxKeyBytes = 256;

// The checks on an already trimmed key, in order: empty, white space inside,
// 20 to 256 UTF-8 bytes.
std::optional<KeyError> check_api_key(std::string_view trimmed);

struct KeyStatus {
    bool deepgram = false;
    bool anthropic = false;
    bool google = false;
};
// {"deepgram":…,"anthropic":…,"google":…}
Json to_json(const KeyStatus& status);

// The store calls of one operation all end by `deadline`.

// Trims, checks and stores the key, replacing any stored one.
std::optional<KeyError> save_api_key(KeyProvider provider, std::string_view key,
                                     platform::CredentialStore& store = platform::system_credential_store(),
                                     platform::CredentialDeadline deadline = platform::credential_deadline());
// Nothing stored counts as success.
std::optional<KeyError> delete_api_key(KeyProvider provider,
                                       platform::CredentialStore& store = platform::system_credential_store(),
                                       platform::CredentialDeadline deadline = platform::credential_deadline());
// Presence of each provider's key; the keys themselves are dropped at once.
KeyStatus api_key_status(platform::CredentialStore& store = platform::system_credential_store(),
                         platform::CredentialDeadline deadline = platform::credential_deadline());
// The stored key, or nothing. Store failures and unreadable entries are
// logged and reported as nothing.
std::optional<std::string> read_api_key(KeyProvider provider,
                                        platform::CredentialStore& store = platform::system_credential_store(),
                                        platform::CredentialDeadline deadline = platform::credential_deadline());

// The command error when the keyring has not answered within `timeout`.
std::string keyring_timeout_text(std::chrono::milliseconds timeout);

// save_api_key, delete_api_key, api_key_status. Their keyring work runs off
// the main thread, one command after the other in arrival order, and each
// command answers when it ends; `timeout` bounds a whole command from its
// arrival, after which it fails with keyring_timeout_text.
Status register_key_commands(Dispatcher& dispatcher,
                             platform::CredentialStore& store = platform::system_credential_store(),
                             std::chrono::milliseconds timeout = platform::kCredentialTimeout);

}  // namespace app
