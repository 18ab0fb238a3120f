// Audio endpoints over PulseAudio (also served by PipeWire): the speaker
// loopback is the default sink's monitor source, the microphone the default
// source unless that is itself a monitor. Every wait on the server is bounded.
// Built into its own library, opened when listening first needs audio.
#include "modules/pulse_audio.h"
#include "platform/audio.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace app::platform {

namespace {

// Bounds each single wait, not a whole call: default_endpoint() connects and then runs two
// queries, so a server slow at every step can hold it for close to 15 seconds.
constexpr auto kServerWait = std::chrono::seconds(5);

// The kind the stream is opened in, and so delivered, for a device format:
// PulseAudio converts from any device format, so 16-bit and narrower go as
// I16 and the wider integer and float formats as F32, losing nothing.
std::optional<SampleKind> delivered_kind(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8:
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleKind::I16;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleKind::F32;
        default: return std::nullopt;
    }
}

// The native-endian PulseAudio format of an accepted kind.
pa_sample_format_t pa_format_of(SampleKind kind) {
    switch (kind) {
        case SampleKind::I16: return PA_SAMPLE_S16NE;
        case SampleKind::F32: return PA_SAMPLE_FLOAT32NE;
        // open() finds this value invalid in pa_sample_spec_valid and answers FormatRefused, so a
        // U8, I24 or I32 device must be opened as I16 or F32.
        default: return PA_SAMPLE_INVALID;  // U16 and the rest do not exist there
    }
}

AudioError backend(std::string detail) { return {AudioError::Kind::Backend, std::move(detail)}; }

AudioError error_of(int pa_errno) {
    switch (pa_errno) {
        case PA_ERR_NOENTITY:
        case PA_ERR_KILLED:
        case PA_ERR_CONNECTIONTERMINATED: return {AudioError::Kind::Gone, {}};
        case PA_ERR_NOTSUPPORTED: return {AudioError::Kind::FormatRefused, {}};
        case PA_ERR_INVALID: return {AudioError::Kind::InvalidArgument, {}};
        default: return backend(pa_strerror(pa_errno));
    }
}

// One server connection, shared by an endpoint and the stream opened on it.
class Connection {
public:
    // The loop thread must stop first: only then can the context be taken apart without the lock.
    // The loop is freed last because the context uses its API table. The pointers are tested since
    // open() may give up halfway.
    ~Connection() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // Null when no server answers in time.
    static std::shared_ptr<Connection> open() {
        auto c = std::shared_ptr<Connection>(new Connection());
        c->loop_ = pa_threaded_mainloop_new();
        if (!c->loop_) return nullptr;
        c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Quorvinel");
        if (!c->context_) return nullptr;
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
        if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
        bool ready = c->wait([&] {
            pa_context_state_t s = pa_context_get_state(c->context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        // Declared after `c`, so on a null return the lock is released before the destructor stops
        // the loop; stopping it with the lock held would deadlock.
        std::lock_guard lock(*c);
        if (!ready || pa_context_get_state(c->context_) != PA_CONTEXT_READY) return nullptr;
        return c;
    }

    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    // Polls `done` (with the loop locked) until it holds or the bound passes.
    template <class F>
    bool wait(F done) {
        // The caller must not hold the loop lock, or the loop thread could not make the progress
        // awaited. `done` runs at least once, and the lock is dropped before each 2 ms sleep so
        // callbacks can run in between.
        const auto deadline = std::chrono::steady_clock::now() + kServerWait;
        for (;;) {
            lock();
            bool ok = done();
            unlock();
            if (ok) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Runs an operation and waits for it; false when it failed or timed out.
    template <class Start>
    bool run(Start start, bool& finished) {
        // `start` issues the request under the lock, so its callback cannot run before `op` is
        // stored. The callback must set `finished`.
        lock();
        pa_operation* op = start();
        unlock();
        if (!op) return false;
        bool ok = wait([&] { return finished || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        lock();
        // After a timeout the callback could still fire later and write to the caller's local
        // variables, which are gone by then; cancelling under the lock rules that out.
        if (!finished) pa_operation_cancel(op);
        pa_operation_unref(op);
        unlock();
        // An operation can also end without its callback, for instance when the connection drops,
        // so leaving the RUNNING state alone is no success.
        return ok && finished;
    }

private:
    Connection() = default;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Filled by the callbacks in query_device(). `finished` without `found` means the server answered
// but gave no such device; `finished` still false means no complete answer came.
struct DeviceInfo {
    bool found = false;
    bool finished = false;
    pa_sample_spec sample_format{};
    std::string monitor_source;  // sinks
    bool is_monitor = false;     // sources
};

// The default sink or source name; empty when there is none.
std::string default_device(Connection& c, EndpointFlow flow) {
    struct Out {
        bool finished = false;
        std::string name;
        EndpointFlow flow;
    } out{false, {}, flow};
    c.run(
        [&] {
            return pa_context_get_server_info(
                c.context(),
                [](pa_context*, const pa_server_info* info, void* user) {
                    auto* o = static_cast<Out*>(user);
                    const char* n = info ? (o->flow == EndpointFlow::Render ? info->default_sink_name
                                                                            : info->default_source_name)
                                         : nullptr;
                    if (n) o->name = n;
                    o->finished = true;
                },
                &out);
        },
        out.finished);
    return out.name;
}

DeviceInfo query_device(Connection& c, EndpointFlow flow, const std::string& name) {
    DeviceInfo info;
    // Neither lambda captures, since the library takes plain C function pointers; `info` travels
    // as the user pointer and outlives the request because run() waits for it or cancels it.
    auto on_sink = [](pa_context*, const pa_sink_info* i, int eol, void* user) {
        auto* d = static_cast<DeviceInfo*>(user);
        // A match arrives with eol 0, then a closing call has it nonzero: positive at the end of
        // the list, negative on an error such as an unknown name. `i` holds nothing to read then.
        if (eol != 0) {
            d->finished = true;
            return;
        }
        if (!i) return;
        d->found = true;
        d->sample_format = i->sample_spec;
        if (i->monitor_source_name) d->monitor_source = i->monitor_source_name;
    };
    auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* user) {
        auto* d = static_cast<DeviceInfo*>(user);
        if (eol != 0) {
            d->finished = true;
            return;
        }
        if (!i) return;
        d->found = true;
        d->sample_format = i->sample_spec;
        d->is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    };
    c.run(
        [&] {
            return flow == EndpointFlow::Render
                       ? pa_context_get_sink_info_by_name(c.context(), name.c_str(), on_sink, &info)
                       : pa_context_get_source_info_by_name(c.context(), name.c_str(), on_source, &info);
        },
        info.finished);
    return info;
}

class PulseStream final : public AudioStream {
public:
    PulseStream(std::shared_ptr<Connection> c, StreamCallbacks callbacks)
        : conn_(std::move(c)), callbacks_(std::move(callbacks)) {}

    // Must run off the loop thread, which may not take its own lock. Holding the lock means no
    // callback is in progress while they are detached; this matters because an endpoint may still
    // share the connection and keep its loop running.
    ~PulseStream() override {
        conn_->lock();
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        pa_context_set_state_callback(conn_->context(), nullptr, nullptr);
        conn_->unlock();
        // Stops the loop thread, so no callback runs after this.
        conn_.reset();
        callbacks_ = StreamCallbacks{};
    }

    // Connects the stream corked and waits until it is ready. On failure it leaves `stream_` for
    // the destructor to release. State changes during this time are not reported through on_error,
    // as `running_` is still false; the caller gets the error as the return value.
    std::optional<AudioError> open(const std::string& device, const MixFormat& format) {
        pa_sample_spec sample_format{pa_format_of(format.kind), format.rate, static_cast<uint8_t>(format.channels)};
        if (!pa_sample_spec_valid(&sample_format)) return AudioError{AudioError::Kind::FormatRefused, {}};
        pa_channel_map map;
        if (!pa_channel_map_init_auto(&map, sample_format.channels, PA_CHANNEL_MAP_DEFAULT))
            return AudioError{AudioError::Kind::FormatRefused, {}};

        conn_->lock();
        stream_ = pa_stream_new(conn_->context(), "Quorvinel capture", &sample_format, &map);
        if (!stream_) {
            int e = pa_context_errno(conn_->context());
            conn_->unlock();
            return error_of(e);
        }
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_context_set_state_callback(conn_->context(), &PulseStream::on_context_state, this);
        // About 10 ms per buffer, as a shared-mode device period.
        pa_buffer_attr attr;
        // All bits set is the library's value for "let the server choose", which stays in force
        // for the fields other than fragsize.
        std::memset(&attr, 0xff, sizeof attr);
        // For 48000 Hz stereo F32, 10 ms is 480 frames of 8 bytes, so 3840 bytes.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &sample_format));
        // ADJUST_LATENCY lets the server tune the device's latency toward fragsize, DONT_MOVE pins
        // the stream to the chosen source, and START_CORKED holds back data until start().
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_START_CORKED);
        int rc = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
        conn_->unlock();
        if (rc < 0) {
            conn_->lock();
            int e = pa_context_errno(conn_->context());
            conn_->unlock();
            return error_of(e);
        }
        bool settled = conn_->wait([&] {
            pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        conn_->lock();
        const bool ready = pa_stream_get_state(stream_) == PA_STREAM_READY;
        const int e = pa_context_errno(conn_->context());
        conn_->unlock();
        if (!settled) return backend("the audio server did not answer in time");
        if (!ready) return error_of(e);
        return std::nullopt;
    }

    std::optional<AudioError> start() override {
        bool finished = false;
        struct Out {
            bool* finished;
            bool ok = false;
        } out{&finished};
        bool ok = conn_->run(
            [&] {
                return pa_stream_cork(
                    stream_, 0,
                    [](pa_stream*, int success, void* user) {
                        auto* o = static_cast<Out*>(user);
                        o->ok = success != 0;
                        *o->finished = true;
                    },
                    &out);
            },
            finished);
        if (!ok || !out.ok) return AudioError{AudioError::Kind::StartFailed, {}};
        conn_->lock();
        running_ = true;
        conn_->unlock();
        return std::nullopt;
    }

private:
    // Runs on the loop thread with the loop lock held, so on_data must be quick and must not
    // destroy the stream.
    static void on_read(pa_stream* s, size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            // Zero bytes means an empty buffer with no fragment to drop.
            if (bytes == 0) return;
            // A hole (data null) carries no samples.
            if (data && self->callbacks_.on_data) self->callbacks_.on_data(AudioBlock{data, bytes});
            // Needed for holes too: without the drop the next peek would return the same fragment
            // and the loop would never end. `data` is invalid afterwards, so on_data must copy
            // what it keeps.
            pa_stream_drop(s);
        }
    }

    // An empty on_data marks a stream that has already ended. When a connection breaks, both state
    // callbacks can fire, and this lets the first report through and drops the second.
    void fail(AudioError error) {
        if (!callbacks_.on_data) return;
        if (callbacks_.on_error) callbacks_.on_error(error);
        // The stream ends: release the callbacks, and with them the capture's queue.
        callbacks_ = StreamCallbacks{};
    }

    static void on_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        pa_stream_state_t st = pa_stream_get_state(s);
        if (!self->running_ || PA_STREAM_IS_GOOD(st)) return;
        // A stream that failed while the context shows no error counts as Gone as well;
        // PA_ERR_TIMEOUT, by contrast, goes through error_of() and becomes a Backend error with
        // its text.
        const int e = pa_context_errno(pa_stream_get_context(s));
        // A sink or source that goes away kills its streams.
        self->fail(st == PA_STREAM_TERMINATED || e == PA_OK || e == PA_ERR_KILLED || e == PA_ERR_NOENTITY
                       ? AudioError{AudioError::Kind::Gone, {}}
                       : error_of(e));
    }

    static void on_context_state(pa_context* c, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (!self->running_ || PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) return;
        self->fail(backend(pa_strerror(pa_context_errno(c))));
    }

    std::shared_ptr<Connection> conn_;
    StreamCallbacks callbacks_;
    pa_stream* stream_ = nullptr;
    bool running_ = false;  // guarded by the loop lock
};

class PulseEndpoint final : public AudioEndpoint {
public:
    PulseEndpoint(std::shared_ptr<Connection> c, EndpointFlow flow, std::string name)
        : conn_(std::move(c)), flow_(flow), name_(std::move(name)) {}

    std::variant<MixFormat, AudioError> mix_format(EndpointFlow flow) override {
        if (flow != flow_) return AudioError{AudioError::Kind::WrongDirection, {}};
        DeviceInfo info = query_device(*conn_, flow_, name_);
        if (!info.finished) return backend("the audio server did not answer in time");
        if (!info.found) return AudioError{AudioError::Kind::Gone, {}};
        if (flow_ == EndpointFlow::Render) record_device_ = info.monitor_source;
        else record_device_ = name_;
        auto kind = delivered_kind(info.sample_format.format);
        if (!kind) return backend(std::string("unknown sample format ") + pa_sample_format_to_string(info.sample_format.format));
        return MixFormat{info.sample_format.rate, info.sample_format.channels, *kind};
    }

    std::variant<std::unique_ptr<AudioStream>, AudioError> open_stream(const MixFormat& format,
                                                                      StreamCallbacks callbacks) override {
        if (record_device_.empty()) {
            auto f = mix_format(flow_);
            if (auto* e = std::get_if<AudioError>(&f)) return *e;
        }
        auto stream = std::make_unique<PulseStream>(conn_, std::move(callbacks));
        if (auto e = stream->open(record_device_, format)) return *e;
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

private:
    std::shared_ptr<Connection> conn_;
    EndpointFlow flow_;
    std::string name_;            // the sink (loopback) or source
    std::string record_device_;   // the source the stream records from
};

// Keeps no state: each endpoint gets a connection and loop thread of its own, so endpoints for the
// two flows do not disturb each other. Null covers an unreachable server, a timeout and a missing
// device alike.
class PulseAudioSystem final : public AudioSystem {
public:
    std::unique_ptr<AudioEndpoint> default_endpoint(EndpointFlow flow) override {
        auto c = Connection::open();
        if (!c) return nullptr;
        std::string name = default_device(*c, flow);
        if (name.empty()) return nullptr;
        DeviceInfo info = query_device(*c, flow, name);
        if (!info.found) return nullptr;
        // A monitor as the default source means there is no microphone.
        if (flow == EndpointFlow::Capture && info.is_monitor) return nullptr;
        return std::make_unique<PulseEndpoint>(std::move(c), flow, std::move(name));
    }
};

}  // namespace

}  // namespace app::platform

// C linkage keeps the symbol unmangled for lookup by name. The instance is built on the first call
// and belongs to the library, so callers must not delete it.
extern "C" app::platform::AudioSystem* quorvinel_pulse_audio_entry() {
    static app::platform::PulseAudioSystem instance;
    return &instance;
}
