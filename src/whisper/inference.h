#pragma once
// The local inference worker: takes a session's utterances in order, posts
// each as a WAV file to the local server's "/inference" and sends the cleaned
// text as one final segment.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "transcription/transcription.h"
#include "whisper/server.h"

namespace app::whisper {

// A stretch of 16 kHz mono samples, a whole number of 512-sample frames.
using Utterance = std::vector<float>;

inline constexpr size_t kUtteranceQueueCapacity = 8;

struct UtteranceQueueState;

// The session's end of the utterance queue. Releasing it closes the queue.
class UtteranceSender {
public:
    UtteranceSender() = default;
    explicit UtteranceSender(std::shared_ptr<UtteranceQueueState> s) : state_(std::move(s)) {}
    UtteranceSender(UtteranceSender&&) noexcept = default;
    UtteranceSender& operator=(UtteranceSender&&) noexcept;
    ~UtteranceSender() { close(); }
    // Never waits. False, and the utterance is dropped, when the queue is full
    // or its worker is gone.
    bool try_send(Utterance u);
    void close();

private:
    std::shared_ptr<UtteranceQueueState> state_;
};

// The worker's end. Releasing it makes every later offer fail.
class UtteranceReceiver {
public:
    UtteranceReceiver() = default;
    explicit UtteranceReceiver(std::shared_ptr<UtteranceQueueState> s) : state_(std::move(s)) {}
    UtteranceReceiver(UtteranceReceiver&&) noexcept = default;
    UtteranceReceiver& operator=(UtteranceReceiver&&) noexcept;
    ~UtteranceReceiver() { release(); }
    // The next utterance; nothing once the queue is closed and empty.
    std::optional<Utterance> recv();
    void release();

private:
    std::shared_ptr<UtteranceQueueState> state_;
};

std::pair<UtteranceSender, UtteranceReceiver> make_utterance_queue(size_t capacity = kUtteranceQueueCapacity);

// 16-bit PCM WAV, mono, 16000 Hz: 44 + 2 × n bytes.
std::vector<uint8_t> encode_wav(std::span<const float> samples);
// Clamped to ±1, times 32767, rounded half away from zero; NaN gives 0.
int16_t wav_sample(float x);

// The server's answer: {"text": "..."} (exactly one "text", other members
// ignored) or ["..."]; anything else is an error.
Result<std::string> parse_inference_response(std::string_view body);

// Drops "(…)", "[…]" and "*…*" spans, collapses white space; empty when no
// letter or digit is left.
std::string clean_transcript_text(std::string_view text);

struct WorkerInput {
    TranscriptSource source = TranscriptSource::Them;
    SharedServer server;
    UtteranceReceiver queue;
    // Sends one segment (emit_transcript_event in the program).
    std::function<void(TranscriptSource, const TranscriptEvent&)> send_event;
    // The monotonic clock; tests give their own.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// Runs until the queue is closed and drained (the figures) or the first failed
// request ("Whisper transcription failed: {}").
SessionOutcome run_inference_worker(WorkerInput input);

}  // namespace app::whisper
