/*
 * Runs one audio capture on its own thread, from finding the default device to releasing its
 * stream. The starter blocks until that thread reports success or an error through a promise. From
 * then on the stream's callback turns device buffers into float chunks and offers them to the
 * queue without waiting, counting those refused. Stopping closes a channel the thread waits on;
 * the thread then releases the stream, and with it the callback state and the queue's sender, so
 * the reader sees the end of the audio.
 */
#include "audio/capture.h"

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

#include "lib/log.h"

namespace app::audio {

namespace {
constexpr std::string_view kTarget = "app_lib::audio::capture";
}

// Nothing is ever sent on it: closing is the stop signal.
struct CaptureStopChannel {
    std::mutex mutex;
    std::condition_variable cv;
    // Never goes back to false, so a wait that begins after close returns at once.
    bool closed = false;
    // Set by the capture thread when an exception escapes it, and read by stop() after the join.
    std::atomic<bool> panicked{false};

    void close() {
        {
            // Changing the flag under the mutex keeps a waiter from missing the notification
            // between its check and its sleep.
            std::lock_guard lock(mutex);
            closed = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return closed; });
    }
};

std::string_view capture_source_name(CaptureSource source) {
    return source == CaptureSource::SpeakerLoopback ? "SpeakerLoopback" : "Microphone";
}
std::string_view capture_source_label(CaptureSource source) {
    return source == CaptureSource::SpeakerLoopback ? "speaker" : "microphone";
}

std::string CaptureError::display() const {
    switch (kind) {
        case Kind::NoDevice: return "No " + text + " device found";
        case Kind::DeviceUnusable: return "Audio device not usable: " + text;
        case Kind::UnsupportedFormat: return "Unsupported audio sample format " + text;
    }
    return text;
}

CaptureHandle::CaptureHandle(CaptureSource source, std::shared_ptr<std::atomic<uint64_t>> dropped,
                             std::shared_ptr<CaptureStopChannel> stop, std::thread thread)
    : source_(source), dropped_(std::move(dropped)), stop_(std::move(stop)), thread_(std::move(thread)) {}

// The capture held so far is stopped first, because assigning over a joinable std::thread
// terminates the program. The moved-from handle has no stop channel left, so its destructor does
// nothing.
CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        stop();
        source_ = other.source_;
        dropped_ = std::move(other.dropped_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

// A null stop_ marks a handle that is empty, moved from or already stopped, which makes repeated
// calls harmless. The channel must be closed before the join, or the join would wait forever.
// Afterwards dropped() returns 0, so read the count before stopping.
void CaptureHandle::stop() {
    if (!stop_) return;
    stop_->close();
    if (thread_.joinable()) thread_.join();
    if (stop_->panicked.load()) log::error(kTarget, "audio capture thread panicked");
    stop_.reset();
    dropped_.reset();
}

void stop_audio_capture(CaptureHandle handle) { handle.stop(); }

// Sample counts are rounded down, so a partial sample at the end is ignored: 7 bytes of I16 give 3
// samples. Runs in the stream's callback, hence the queue offer that never waits.
void on_input_block(CallbackState& state, platform::SampleKind kind, const platform::AudioBlock& block) {
    std::vector<float> converted;
    switch (kind) {
        case platform::SampleKind::F32: {
            converted.resize(block.bytes / sizeof(float));
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!converted.empty()) std::memcpy(converted.data(), block.data, converted.size() * sizeof(float));
            break;
        }
        case platform::SampleKind::I16: {
            const size_t n = block.bytes / sizeof(int16_t);
            converted.resize(n);
            const auto* p = static_cast<const unsigned char*>(block.data);
            for (size_t i = 0; i < n; ++i) {
                int16_t x;
                // Copying the bytes avoids assuming that the device buffer is aligned for 16-bit
                // access.
                std::memcpy(&x, p + i * 2, 2);
                converted[i] = i16_to_f32(x);
            }
            break;
        }
        case platform::SampleKind::U16: {
            const size_t n = block.bytes / sizeof(uint16_t);
            converted.resize(n);
            const auto* p = static_cast<const unsigned char*>(block.data);
            for (size_t i = 0; i < n; ++i) {
                uint16_t x;
                std::memcpy(&x, p + i * 2, 2);
                converted[i] = u16_to_f32(x);
            }
            break;
        }
        default: return;  // refused before a stream is opened
    }
    std::vector<float> out = downmix_resample(state.resample, converted, state.channels);
    // Chunks in the queue are never empty, so a block that yields no output sample is not offered.
    if (out.empty()) return;
    // The count goes up only when the offer is refused. Relaxed order is enough because the
    // counter guards no other data.
    if (!state.queue.try_send(std::move(out)) && state.dropped) state.dropped->fetch_add(1, std::memory_order_relaxed);
}

namespace {

using StartReport = std::optional<CaptureError>;  // nothing = success

CaptureError unusable(std::string text) { return {CaptureError::Kind::DeviceUnusable, std::move(text)}; }

// Each return path sets the report once, since the starter is blocked on it. A failure before the
// callback state exists closes the queue first, so the reader's end is already visible when the
// starter gets the error.
void capture_source_thread(CaptureSource source, ChunkSender queue, std::shared_ptr<std::atomic<uint64_t>> dropped,
                           uint32_t target_rate, std::promise<StartReport> report,
                           std::shared_ptr<CaptureStopChannel> stop, platform::AudioSystem& audio) {
    const auto flow =
        source == CaptureSource::SpeakerLoopback ? platform::EndpointFlow::Render : platform::EndpointFlow::Capture;

    auto endpoint = audio.default_endpoint(flow);
    if (!endpoint) {
        queue.close();
        report.set_value(CaptureError{CaptureError::Kind::NoDevice, std::string(capture_source_label(source))});
        return;
    }
    auto format = endpoint->mix_format(flow);
    if (auto* e = std::get_if<platform::AudioError>(&format)) {
        queue.close();
        report.set_value(unusable(platform::audio_error_text(*e)));
        return;
    }
    const platform::MixFormat mix = std::get<platform::MixFormat>(format);
    log::info(kTarget, "capture {}: device rate={} channels={} format={}", capture_source_name(source), mix.rate,
              mix.channels, platform::sample_kind_name(mix.kind));

    // on_input_block converts just these three kinds and ignores others, so anything else has to
    // be refused here.
    if (mix.kind != platform::SampleKind::F32 && mix.kind != platform::SampleKind::I16 &&
        mix.kind != platform::SampleKind::U16) {
        queue.close();
        report.set_value(
            CaptureError{CaptureError::Kind::UnsupportedFormat, std::string(platform::sample_kind_name(mix.kind))});
        return;
    }
    if (mix.rate == 0 || mix.channels == 0) {
        queue.close();
        report.set_value(unusable(platform::audio_error_text({platform::AudioError::Kind::FormatRefused, {}})));
        return;
    }

    // The stream owns the callback state; releasing the stream releases it and so closes the queue.
    auto state = std::make_shared<CallbackState>();
    state->resample = make_resample_state(mix.rate, target_rate);
    state->channels = mix.channels;
    state->queue = std::move(queue);
    state->dropped = std::move(dropped);
    state->source = source;
    platform::StreamCallbacks callbacks;
    const platform::SampleKind kind = mix.kind;
    callbacks.on_data = [state, kind](const platform::AudioBlock& block) { on_input_block(*state, kind, block); };
    callbacks.on_error = [source](const platform::AudioError& e) {
        log::error(kTarget, "capture {} stream error: {}", capture_source_name(source), platform::audio_error_text(e));
    };
    // Drops this function's own reference; otherwise the sender would outlive the stream and
    // releasing the stream would not close the queue.
    state.reset();

    auto opened = endpoint->open_stream(mix, std::move(callbacks));
    if (auto* e = std::get_if<platform::AudioError>(&opened)) {
        report.set_value(unusable(platform::audio_error_text(*e)));
        return;
    }
    std::unique_ptr<platform::AudioStream> stream = std::move(std::get<std::unique_ptr<platform::AudioStream>>(opened));
    if (auto e = stream->start()) {
        // Releasing the stream before reporting means the callback state is gone by the time the
        // starter sees the failure.
        stream.reset();
        report.set_value(unusable(platform::audio_error_text({platform::AudioError::Kind::StartFailed, {}})));
        return;
    }
    endpoint.reset();
    report.set_value(std::nullopt);

    // The thread only keeps the stream alive from here on; the audio arrives through on_data.
    stop->wait();
    stream.reset();
}

}  // namespace

// The thread keeps a reference to `audio`, which must therefore outlive the capture.
std::variant<CaptureHandle, CaptureError> start_audio_capture(CaptureSource source, ChunkSender queue,
                                                             platform::AudioSystem& audio) {
    std::promise<StartReport> report;
    // Taken before the promise moves into the thread, as a moved-from promise can no longer give a
    // future.
    std::future<StartReport> reported = report.get_future();
    auto stop = std::make_shared<CaptureStopChannel>();
    auto dropped = std::make_shared<std::atomic<uint64_t>>(0);

    std::thread thread;
    try {
        thread = std::thread([source, queue = std::move(queue), dropped, report = std::move(report), stop,
                              &audio]() mutable {
            platform::set_current_thread_name("capture-" + std::string(capture_source_name(source)));
            try {
                capture_source_thread(source, std::move(queue), std::move(dropped), kTargetRate, std::move(report),
                                      stop, audio);
            } catch (...) {
                // The report promise, if still unset, breaks here and the starter sees an early exit.
                stop->panicked.store(true);
            }
        });
    } catch (const std::system_error& e) {
        return unusable(e.code().message());
    }

    // Built before waiting for the report so that each path below joins the thread; destroying a
    // joinable std::thread would terminate the program.
    CaptureHandle handle(source, dropped, stop, std::move(thread));
    StartReport outcome;
    try {
        // Throws future_error when the thread ended without setting its report; stop() then joins
        // it and logs the panic.
        outcome = reported.get();
    } catch (const std::future_error&) {
        handle.stop();
        return unusable("capture thread exited");
    }
    if (outcome) {
        handle.stop();
        return *outcome;
    }
    return handle;
}

}  // namespace app::audio
