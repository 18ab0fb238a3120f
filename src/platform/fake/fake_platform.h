#pragma once
// In-memory stand-ins for the platform facilities, for tests.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentials.h"
#include "platform/display_affinity.h"
#include "platform/os_info.h"

namespace app::platform::fake {

class FakeOsInfo final : public OsInfo {
public:
    explicit FakeOsInfo(uint32_t build = 22631, unsigned processors = 4) : build(build), processors(processors) {}
    uint32_t os_build() const override { return build; }
    unsigned processor_count() const override { return processors; }
    uint32_t build;
    unsigned processors;
};

// Records every call; fails the affinities listed in `failures` with their text.
class FakeDisplayAffinity final : public DisplayAffinityControl {
public:
    struct Call {
        uintptr_t handle;
        DisplayAffinity affinity;
    };
    Status set_display_affinity(uintptr_t handle, DisplayAffinity affinity) override;

    std::map<DisplayAffinity, std::string> failures;
    std::vector<Call> calls;
    // The affinity last set successfully per window.
    std::map<uintptr_t, DisplayAffinity> current;
};

// A map from target name to bytes. `fail_with`, when set, fails every
// operation with that error; `corrupt` lets a test plant raw bytes.
class FakeCredentialStore final : public CredentialStore {
public:
    CredentialFailure write(const CredentialId& id, const SecretBytes& secret, CredentialDeadline deadline) override;
    CredentialFailure read(const CredentialId& id, SecretBytes& out, CredentialDeadline deadline) override;
    CredentialFailure remove(const CredentialId& id, CredentialDeadline deadline) override;

    void plant(const std::string& target, std::vector<uint8_t> bytes);
    std::optional<std::vector<uint8_t>> raw(const std::string& target) const;
    size_t size() const;

    std::optional<CredentialError> fail_with;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<uint8_t>> entries_;
};

}  // namespace app::platform::fake
