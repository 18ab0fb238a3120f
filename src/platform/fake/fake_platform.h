#pragma once
// In-memory stand-ins for the platform facilities, for tests.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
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

// Audio endpoints whose presence, format and failures a test sets per flow.
// A test delivers device buffers with push() and ends a stream with fail(), on
// its own thread, which stands for the stream's thread.
class FakeAudioSystem final : public AudioSystem {
public:
    struct Device {
        bool present = true;
        MixFormat format{48000, 2, SampleKind::F32};
        std::optional<AudioError> format_error;
        std::optional<AudioError> open_error;
        std::optional<AudioError> start_error;
    };
    std::unique_ptr<AudioEndpoint> default_endpoint(EndpointFlow flow) override;

    void set_device(EndpointFlow flow, Device device);
    // Delivers one buffer to the flow's running stream; false when none runs.
    bool push(EndpointFlow flow, const void* data, size_t bytes);
    // Reports a stream error, after which the stream delivers nothing.
    bool fail(EndpointFlow flow, AudioError error);
    bool running(EndpointFlow flow) const;
    // Streams opened so far, per flow.
    int opened(EndpointFlow flow) const;

    struct Shared;  // what endpoints and streams share with the system

private:
    std::shared_ptr<Shared> shared_ = make_shared_state();
    static std::shared_ptr<Shared> make_shared_state();
};

}  // namespace app::platform::fake
