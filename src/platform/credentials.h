#pragma once
// Generic credentials in the operating system's secret store: the Windows
// Credential Manager, or the Secret Service (libsecret) on Linux.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::platform {

// Overwrites memory in a way the compiler may not drop.
void secure_zero(void* data, size_t size);

// Bytes of a secret, zeroed when released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void wipe();

private:
    std::vector<uint8_t> bytes_;
};

// One credential: Windows target name "{account}.{service}", user name the
// account. On Linux, one Secret Service item with the attributes "account"
// and "service".
struct CredentialId {
    std::string account;
    std::string service;
    std::string target() const { return account + "." + service; }
};

struct CredentialError {
    enum class Kind {
        NotFound,          // no such credential (ERROR_NOT_FOUND)
        NoStorageAccess,   // store unreachable or locked (ERROR_NO_SUCH_LOGON_SESSION)
        Platform,          // any other failure of the store
        BadEncoding,       // a stored secret that is not what was written
        TooLong,           // an attribute longer than the store takes
    };
    Kind kind = Kind::Platform;
    uint32_t code = 0;     // the Windows error code, where there is one
    std::string detail;    // the store's own words; never holds a secret

    // A log-ready text, distinct for each kind.
    std::string text() const;
    bool not_found() const { return kind == Kind::NotFound; }
};

// The outcome of a store operation: nothing, or an error.
using CredentialFailure = std::optional<CredentialError>;

// When a store call must have ended. A store that can hang (a Secret Service
// that does not answer) gives up then with NoStorageAccess; one deadline may
// cover several calls, so that a command is bounded as a whole.
using CredentialDeadline = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::seconds kCredentialTimeout{5};
inline CredentialDeadline credential_deadline(std::chrono::milliseconds timeout = kCredentialTimeout) {
    return std::chrono::steady_clock::now() + timeout;
}

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Creates or replaces the credential.
    virtual CredentialFailure write(const CredentialId& id, const SecretBytes& secret, CredentialDeadline deadline) = 0;
    // The stored bytes into `out`; NotFound when nothing is stored.
    virtual CredentialFailure read(const CredentialId& id, SecretBytes& out, CredentialDeadline deadline) = 0;
    // NotFound when nothing is stored.
    virtual CredentialFailure remove(const CredentialId& id, CredentialDeadline deadline) = 0;
};

// Windows limits that the credential layer checks before calling the store:
// CRED_MAX_GENERIC_TARGET_NAME_LENGTH and CRED_MAX_USERNAME_LENGTH, in UTF-16
// code units.
constexpr size_t kMaxTargetNameLength = 32767;
constexpr size_t kMaxUserNameLength = 513;
// TooLong when the target or the user name exceeds the limits.
CredentialFailure check_credential_id(const CredentialId& id);

CredentialStore& system_credential_store();

}  // namespace app::platform
