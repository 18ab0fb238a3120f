// The program's way to the readers, the voice model engine, the audio system
// and the keyring: each library is opened from the program's own folder the
// first time it is asked for. Tests link the implementations instead
// (linked_*.cpp).
#include <string>
#include <string_view>
#include <utility>

#include "lib/log.h"
#include "modules/keyring.h"
#include "modules/pulse_audio.h"
#include "modules/readers.h"
#include "modules/vad_engine.h"
#include "platform/audio.h"
#include "platform/dynamic_library.h"

namespace app {

namespace {

template <class T>
Result<T*> entry_of(std::string_view file, std::string_view symbol) {
    auto entry = platform::program_library_entry(file, symbol);
    if (!entry) return err(entry.error());
    T* object = reinterpret_cast<T* (*)()>(*entry)();
    if (!object) return err(std::string(file) + " gave no " + std::string(symbol));
    return object;
}

}  // namespace

Result<const Readers*> readers() {
    static const Result<const Readers*> loaded =
        entry_of<const Readers>("libquorvinel_readers.so", "quorvinel_readers_entry");
    return loaded;
}

namespace stt {
Result<const VadEngine*> vad_engine() {
    static const Result<const VadEngine*> loaded =
        entry_of<const VadEngine>("libquorvinel_vad.so", "quorvinel_vad_engine_entry");
    return loaded;
}
}  // namespace stt

namespace platform {

namespace {
// Without its library the audio system has no endpoints, as with no server.
class NoAudioSystem final : public AudioSystem {
public:
    std::unique_ptr<AudioEndpoint> default_endpoint(EndpointFlow) override { return nullptr; }
};
}  // namespace

AudioSystem& system_audio() {
    static AudioSystem& system = []() -> AudioSystem& {
        auto loaded = entry_of<AudioSystem>("libquorvinel_pulse.so", "quorvinel_pulse_audio_entry");
        if (loaded) return **loaded;
        log::error("app_lib::audio", "audio unavailable: {}", loaded.error());
        static NoAudioSystem none;
        return none;
    }();
    return system;
}

namespace {
// Without its library every keyring call fails as with no Secret Service:
// no storage access, with the loader's words.
class NoKeyring final : public CredentialStore {
public:
    explicit NoKeyring(std::string why) : why_(std::move(why)) {}
    CredentialFailure write(const CredentialId&, const SecretBytes&, CredentialDeadline) override { return fail(); }
    CredentialFailure read(const CredentialId&, SecretBytes&, CredentialDeadline) override { return fail(); }
    CredentialFailure remove(const CredentialId&, CredentialDeadline) override { return fail(); }

private:
    CredentialError fail() const { return {CredentialError::Kind::NoStorageAccess, 0, why_}; }
    std::string why_;
};

CredentialStore& loaded_keyring() {
    static CredentialStore& store = []() -> CredentialStore& {
        auto loaded = entry_of<CredentialStore>("libquorvinel_keyring.so", "quorvinel_keyring_entry");
        if (loaded) return **loaded;
        log::error("app_lib::secrets", "keyring unavailable: {}", loaded.error());
        static NoKeyring none(loaded.error());
        return none;
    }();
    return store;
}

// The store is handed out at start-up, when the key commands are set up; the
// library is opened by the first call, on the thread that does keyring work.
class KeyringOnFirstCall final : public CredentialStore {
public:
    CredentialFailure write(const CredentialId& id, const SecretBytes& secret, CredentialDeadline at) override {
        return loaded_keyring().write(id, secret, at);
    }
    CredentialFailure read(const CredentialId& id, SecretBytes& out, CredentialDeadline at) override {
        return loaded_keyring().read(id, out, at);
    }
    CredentialFailure remove(const CredentialId& id, CredentialDeadline at) override {
        return loaded_keyring().remove(id, at);
    }
};
}  // namespace

CredentialStore& system_credential_store() {
    static KeyringOnFirstCall store;
    return store;
}

}  // namespace platform

}  // namespace app
