#pragma once
// The cloud streaming session of one source: streams the source's chunks to
// the speech service over a secure WebSocket and turns its results into
// transcript events. Runs as a state machine on the runtime thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "audio/chunk_queue.h"
#include "lib/app_handle.h"
#include "transcription/stop_signal.h"
#include "transcription/transcription.h"

namespace app::stt {

inline constexpr size_t kMinFrameSamples = 1600;
inline constexpr auto kKeepAliveAfter = std::chrono::seconds(5);
inline constexpr auto kKeepAliveTick = std::chrono::seconds(1);
inline constexpr auto kDrainTime = std::chrono::seconds(3);
// The service's messages are results of a few kilobytes; anything near this
// is no message of its, and is not held in memory.
inline constexpr int64_t kMaxIncomingMessageBytes = 1 << 20;
inline constexpr int64_t kMaxIncomingFrameBytes = 1 << 20;
// From opening the connection to the service's answer to the upgrade.
inline constexpr auto kConnectLimit = std::chrono::seconds(10);

struct SessionInput {
    AppHandle* app = nullptr;  // lives until the process ends
    std::string key;           // the Deepgram API key
    TranscriptSource source = TranscriptSource::Them;
    audio::ChunkReceiver queue;
    StopReceiver stop;
    // The monotonic clock of the keep-alive; tests give their own.
    std::function<std::chrono::steady_clock::time_point()> now;
    // How often the keep-alive timer ticks; tests shorten it with their clock.
    std::chrono::milliseconds keep_alive_tick = kKeepAliveTick;
    // How long connecting may take; tests shorten it.
    std::chrono::milliseconds connect_limit = kConnectLimit;
    // Where the events go; emit_transcript_event by default.
    std::function<void(TranscriptSource, const TranscriptEvent&)> on_event;
};

// Starts the session on the runtime thread and returns at once; `done` runs
// there exactly once, after the close request and the drain, or on failure.
// A stop while still connecting drops the connection and ends the session
// at once, with an empty summary.
void run_deepgram_session(SessionInput input, std::function<void(SessionOutcome)> done);

// Samples to signed 16-bit little-endian PCM.
std::vector<uint8_t> to_pcm16(std::span<const float> samples);
int16_t sample_to_i16(float x);

}  // namespace app::stt
