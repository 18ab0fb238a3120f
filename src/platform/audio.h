#pragma once
// Audio endpoints: the default output device captured in loopback and the
// default input device, their shared mix format and an input stream on them.
// PulseAudio (libpulse) on Linux, WASAPI on Windows, a fake for tests.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app::platform {

enum class SampleKind { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
// "I8" … "F64"
std::string_view sample_kind_name(SampleKind kind);
size_t sample_kind_bytes(SampleKind kind);

// Render: the default output device, captured in loopback.
// Capture: the default input device.
enum class EndpointFlow { Render, Capture };

struct MixFormat {
    uint32_t rate = 0;
    uint16_t channels = 0;
    SampleKind kind = SampleKind::F32;
};

struct AudioError {
    enum class Kind {
        Gone,            // the endpoint is no longer there
        WrongDirection,  // the endpoint does not have the asked flow
        FormatRefused,   // the stream format was refused
        InvalidArgument, // an argument was refused
        Backend,         // any other system failure; detail holds the system text
        StartFailed,     // starting the stream failed
    };
    Kind kind = Kind::Backend;
    std::string detail;
};

// The texts of the audio layer's errors, as the capture reports them.
std::string audio_error_text(const AudioError& error);

// Interleaved samples of the stream's format, as the device delivered them.
struct AudioBlock {
    const void* data = nullptr;
    size_t bytes = 0;
};

struct StreamCallbacks {
    // One device buffer. Runs on the stream's own thread; must not block.
    std::function<void(const AudioBlock&)> on_data;
    // The stream has failed and ends; no data follows. Same thread.
    std::function<void(const AudioError&)> on_error;
};

// A running or startable input stream. Releasing it stops the callbacks: once
// the destructor returns none runs, and the callbacks have been released.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual std::optional<AudioError> start() = 0;
};

class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;
    // The endpoint's shared-mode format; `flow` is the direction the caller needs.
    virtual std::variant<MixFormat, AudioError> mix_format(EndpointFlow flow) = 0;
    // An input stream in the mix format (a loopback stream on a render endpoint).
    virtual std::variant<std::unique_ptr<AudioStream>, AudioError> open_stream(const MixFormat& format,
                                                                              StreamCallbacks callbacks) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // The default endpoint of the flow; null when there is none (or no server).
    virtual std::unique_ptr<AudioEndpoint> default_endpoint(EndpointFlow flow) = 0;
};

AudioSystem& system_audio();

// Names the calling thread for the OS (cut to 15 bytes on Linux).
void set_current_thread_name(std::string_view name);

}  // namespace app::platform
