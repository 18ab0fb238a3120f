/*
 * Zeroes secret bytes before their memory is given up, turns store errors into text and refuses
 * names that are too long. SecretBytes reaches secure_zero() through wipe(), both on destruction
 * and when a move assignment replaces its content.
 */
#include "platform/credentials.h"

#include "platform/utf16.h"

namespace app::platform {

void secure_zero(void* data, size_t size) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Without this test a self-move would wipe the secret it should keep.
    if (this != &other) {
        // The old bytes must be zeroed first: the vector's move assignment would give up that
        // buffer with the secret still in it.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe() {
    secure_zero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

std::string CredentialError::text() const {
    switch (kind) {
        case Kind::NotFound:
            return "No matching entry found in secure storage";
        case Kind::NoStorageAccess:
            return "Couldn't access platform secure storage: " + detail;
        case Kind::Platform:
            return "Platform secure storage failure: " + detail;
        case Kind::BadEncoding:
            return "Couldn't decode the stored secret: " + detail;
        case Kind::TooLong:
            return "Attribute is longer than the platform limit: " + detail;
    }
    return detail;
}

CredentialFailure check_credential_id(const CredentialId& id) {
    // The joining dot counts: an account of 10 units and a service of 20 measure 31 against the
    // limit.
    size_t target = utf8_to_utf16(id.target()).size();
    if (target > kMaxTargetNameLength)
        return CredentialError{CredentialError::Kind::TooLong, 0,
                               "target name is " + std::to_string(target) + " characters, limit " +
                                   std::to_string(kMaxTargetNameLength)};
    size_t user = utf8_to_utf16(id.account).size();
    if (user > kMaxUserNameLength)
        return CredentialError{CredentialError::Kind::TooLong, 0,
                               "user name is " + std::to_string(user) + " characters, limit " +
                                   std::to_string(kMaxUserNameLength)};
    return std::nullopt;
}

}  // namespace app::platform
