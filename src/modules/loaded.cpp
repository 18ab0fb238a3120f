// The program's way to the readers, the voice model engine and the audio
// system: each library is opened from the program's own folder the first time
// it is asked for. Tests link the implementations instead (linked_*.cpp).
#include <string_view>

#include "lib/log.h"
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

}  // namespace platform

}  // namespace app
