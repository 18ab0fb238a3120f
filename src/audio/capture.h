#pragma once
// One audio capture per listening source: a dedicated thread opens the default
// endpoint, starts its stream, reports to the starter and waits for its stop
// signal; the stream's callback converts every device buffer to 16 kHz mono
// and offers it to the source's chunk queue. Log target app_lib::audio::capture.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "audio/chunk_queue.h"
#include "audio/convert.h"
#include "platform/audio.h"

namespace app::audio {

enum class CaptureSource { SpeakerLoopback, Microphone };
// "SpeakerLoopback" / "Microphone"
std::string_view capture_source_name(CaptureSource source);
// "speaker" / "microphone"
std::string_view capture_source_label(CaptureSource source);

struct CaptureError {
    enum class Kind { NoDevice, DeviceUnusable, UnsupportedFormat };
    Kind kind = Kind::DeviceUnusable;
    std::string text;  // the label, the unusable text, or the kind name

    // "No {} device found", "Audio device not usable: {}", "Unsupported audio sample format {}"
    std::string display() const;
};

struct CaptureStopChannel;

// What the starter keeps of a running capture. Releasing it stops the capture.
class CaptureHandle {
public:
    CaptureHandle() = default;
    CaptureHandle(CaptureSource source, std::shared_ptr<std::atomic<uint64_t>> dropped,
                  std::shared_ptr<CaptureStopChannel> stop, std::thread thread);
    CaptureHandle(CaptureHandle&&) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& other) noexcept;
    CaptureHandle(const CaptureHandle&) = delete;
    CaptureHandle& operator=(const CaptureHandle&) = delete;
    ~CaptureHandle() { stop(); }

    CaptureSource source() const { return source_; }
    uint64_t dropped() const { return dropped_ ? dropped_->load(std::memory_order_relaxed) : 0; }
    // Closes the stop channel and joins the thread; nothing is queued after it.
    void stop();

private:
    CaptureSource source_ = CaptureSource::SpeakerLoopback;
    std::shared_ptr<std::atomic<uint64_t>> dropped_;
    std::shared_ptr<CaptureStopChannel> stop_;  // the stop channel's sending side
    std::thread thread_;
};

// Starts the capture thread and waits for its start report.
std::variant<CaptureHandle, CaptureError> start_audio_capture(CaptureSource source, ChunkSender queue,
                                                             platform::AudioSystem& audio = platform::system_audio());
void stop_audio_capture(CaptureHandle handle);

// The per-stream callback state, for the callback itself and its tests.
struct CallbackState {
    ResampleState resample;
    uint16_t channels = 0;
    ChunkSender queue;
    std::shared_ptr<std::atomic<uint64_t>> dropped;
    CaptureSource source = CaptureSource::SpeakerLoopback;
};
// Converts one device buffer of `kind`, resamples it and offers the chunk.
void on_input_block(CallbackState& state, platform::SampleKind kind, const platform::AudioBlock& block);

}  // namespace app::audio
