/*
 * Plays the parts of the window, credential and audio facilities in memory, with failures a test
 * sets beforehand. Credentials live in one mutex-guarded map. For audio, the system, its endpoints
 * and its streams hold one Shared state: default_endpoint() copies the device settings,
 * open_stream() counts the opening, start() puts the callbacks into the shared map, and push() or
 * fail() on the test's thread then calls them. Nothing can be pushed before start() or after the
 * stream is destroyed.
 */
#include "platform/fake/fake_platform.h"

namespace app::platform::fake {

Status FakeDisplayAffinity::set_display_affinity(uintptr_t handle, DisplayAffinity affinity) {
    // Recorded before the failure check, so a refused attempt shows in `calls` while `current`
    // keeps its old value.
    calls.push_back({handle, affinity});
    if (auto it = failures.find(affinity); it != failures.end()) return err(it->second);
    current[handle] = affinity;
    return Status::success();
}

CredentialFailure FakeCredentialStore::write(const CredentialId& id, const SecretBytes& secret, CredentialDeadline) {
    std::lock_guard lock(mutex_);
    // Comes before the map is touched: a failing write stores nothing, and a failing read or
    // remove gives this error even for a missing entry.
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

namespace app::platform::fake {

// Owned jointly, so a stream may outlive the system or the endpoint that made it.
struct FakeAudioSystem::Shared {
    std::mutex mutex;
    std::map<EndpointFlow, Device> devices;
    std::map<EndpointFlow, StreamCallbacks> running;  // started streams
    std::map<EndpointFlow, int> opened;
};

std::shared_ptr<FakeAudioSystem::Shared> FakeAudioSystem::make_shared_state() {
    auto s = std::make_shared<Shared>();
    s->devices[EndpointFlow::Render] = Device{};
    s->devices[EndpointFlow::Capture] = Device{true, {48000, 1, SampleKind::F32}, {}, {}, {}};
    return s;
}

namespace {

class FakeStream final : public AudioStream {
public:
    FakeStream(std::shared_ptr<FakeAudioSystem::Shared> shared, EndpointFlow flow, StreamCallbacks callbacks,
               std::optional<AudioError> start_error)
        : shared_(std::move(shared)), flow_(flow), callbacks_(std::move(callbacks)), start_error_(start_error) {}
    // A stream that never started leaves the map alone, so it cannot remove the entry of another
    // stream on the same flow.
    ~FakeStream() override {
        std::lock_guard lock(shared_->mutex);
        if (started_) shared_->running.erase(flow_);
    }
    std::optional<AudioError> start() override {
        if (start_error_) return start_error_;
        std::lock_guard lock(shared_->mutex);
        // Moved, not copied, so fail() can release the callbacks' state while the stream object
        // still exists. One entry per flow: starting a second stream replaces the first.
        shared_->running[flow_] = std::move(callbacks_);
        started_ = true;
        return std::nullopt;
    }

private:
    std::shared_ptr<FakeAudioSystem::Shared> shared_;
    EndpointFlow flow_;
    StreamCallbacks callbacks_;
    std::optional<AudioError> start_error_;
    bool started_ = false;
};

class FakeEndpoint final : public AudioEndpoint {
public:
    FakeEndpoint(std::shared_ptr<FakeAudioSystem::Shared> shared, EndpointFlow flow,
                 FakeAudioSystem::Device device)
        : shared_(std::move(shared)), flow_(flow), device_(std::move(device)) {}
    std::variant<MixFormat, AudioError> mix_format(EndpointFlow flow) override {
        // A set format_error wins over the wrong-direction check.
        if (device_.format_error) return *device_.format_error;
        if (flow != flow_) return AudioError{AudioError::Kind::WrongDirection, {}};
        return device_.format;
    }
    std::variant<std::unique_ptr<AudioStream>, AudioError> open_stream(const MixFormat&,
                                                                      StreamCallbacks callbacks) override {
        if (device_.open_error) return *device_.open_error;
        {
            std::lock_guard lock(shared_->mutex);
            // Counts openings, not starts: a stream whose start() will fail counts, one refused by
            // open_error does not.
            ++shared_->opened[flow_];
        }
        return std::unique_ptr<AudioStream>(
            std::make_unique<FakeStream>(shared_, flow_, std::move(callbacks), device_.start_error));
    }

private:
    std::shared_ptr<FakeAudioSystem::Shared> shared_;
    EndpointFlow flow_;
    FakeAudioSystem::Device device_;
};

}  // namespace

std::unique_ptr<AudioEndpoint> FakeAudioSystem::default_endpoint(EndpointFlow flow) {
    std::lock_guard lock(shared_->mutex);
    const Device& d = shared_->devices[flow];
    if (!d.present) return nullptr;
    // The endpoint gets a copy of the settings, so a later set_device() affects only endpoints
    // asked for afterwards.
    return std::make_unique<FakeEndpoint>(shared_, flow, d);
}

void FakeAudioSystem::set_device(EndpointFlow flow, Device device) {
    std::lock_guard lock(shared_->mutex);
    shared_->devices[flow] = std::move(device);
}

bool FakeAudioSystem::push(EndpointFlow flow, const void* data, size_t bytes) {
    // Held across the callback, as a real stream's release waits for its callback.
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->running.find(flow);
    if (it == shared_->running.end() || !it->second.on_data) return false;
    // The mutex is not recursive, so on_data must not call this object or destroy a stream.
    it->second.on_data(AudioBlock{data, bytes});
    return true;
}

bool FakeAudioSystem::fail(EndpointFlow flow, AudioError error) {
    // Declared outside the locked block so that the callbacks' state is destroyed after unlocking;
    // if it owned the stream, the stream's destructor would otherwise lock the mutex a second
    // time.
    StreamCallbacks dead;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->running.find(flow);
        if (it == shared_->running.end() || !it->second.on_data) return false;
        if (it->second.on_error) it->second.on_error(error);
        dead = std::move(it->second);
        // The emptied entry stays until the stream is destroyed; its null on_data makes push(),
        // fail() and running() all answer false.
        it->second = StreamCallbacks{};
    }
    return true;  // `dead` releases the callback state here
}

bool FakeAudioSystem::running(EndpointFlow flow) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->running.find(flow);
    return it != shared_->running.end() && it->second.on_data != nullptr;
}

int FakeAudioSystem::opened(EndpointFlow flow) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->opened.find(flow);
    return it == shared_->opened.end() ? 0 : it->second;
}

}  // namespace app::platform::fake
