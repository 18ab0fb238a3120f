#include "platform/fake/fake_platform.h"

namespace app::platform::fake {

Status FakeDisplayAffinity::set_display_affinity(uintptr_t handle, DisplayAffinity affinity) {
    calls.push_back({handle, affinity});
    if (auto it = failures.find(affinity); it != failures.end()) return err(it->second);
    current[handle] = affinity;
    return Status::success();
}

CredentialFailure FakeCredentialStore::write(const CredentialId& id, const SecretBytes& secret, CredentialDeadline) {
    std::lock_guard lock(mutex_);
    if (fail_with) return fail_with;
    entries_[id.target()] = std::vector<uint8_t>(secret.data(), secret.data() + secret.size());
    return std::nullopt;
}

CredentialFailure FakeCredentialStore::read(const CredentialId& id, SecretBytes& out, CredentialDeadline) {
    std::lock_guard lock(mutex_);
    if (fail_with) return fail_with;
    auto it = entries_.find(id.target());
    if (it == entries_.end()) return CredentialError{CredentialError::Kind::NotFound, 0, {}};
    out = SecretBytes(it->second.data(), it->second.size());
    return std::nullopt;
}

CredentialFailure FakeCredentialStore::remove(const CredentialId& id, CredentialDeadline) {
    std::lock_guard lock(mutex_);
    if (fail_with) return fail_with;
    if (entries_.erase(id.target()) == 0) return CredentialError{CredentialError::Kind::NotFound, 0, {}};
    return std::nullopt;
}

void FakeCredentialStore::plant(const std::string& target, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    entries_[target] = std::move(bytes);
}

std::optional<std::vector<uint8_t>> FakeCredentialStore::raw(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

size_t FakeCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace app::platform::fake
