/*
 * Turns queued stretches of speech into transcript segments. A bounded queue joins a sending and a
 * receiving end through shared state under a mutex; the worker takes utterances off it one by one,
 * packs each as a WAV, posts it to the server, waits, and hands the cleaned text to send_event.
 * Closing the sender lets the worker finish what is queued and return its summary, while the first
 * failed request ends the session and drops the rest.
 */
#include "whisper/inference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "whisper/http.h"

namespace app::whisper {

// ---- the queue -----------------------------------------------------------------

struct UtteranceQueueState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Utterance> items;
    size_t capacity = kUtteranceQueueCapacity;
    bool sender_gone = false;
    bool receiver_gone = false;
};

UtteranceSender& UtteranceSender::operator=(UtteranceSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Does not wait for room: a full queue, a closed one or a departed receiver gives false, and the
// utterance is not kept.
bool UtteranceSender::try_send(Utterance u) {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->receiver_gone || state_->sender_gone || state_->items.size() >= state_->capacity) return false;
    state_->items.push_back(std::move(u));
    state_->cv.notify_all();
    return true;
}

// What is already queued stays: with two utterances waiting at the close, recv still gives both
// and only then nullopt.
void UtteranceSender::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        state_->sender_gone = true;
        state_->cv.notify_all();
    }
    state_.reset();
}

UtteranceReceiver& UtteranceReceiver::operator=(UtteranceReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

std::optional<Utterance> UtteranceReceiver::recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->items.empty() || state_->sender_gone; });
    if (state_->items.empty()) return std::nullopt;
    Utterance u = std::move(state_->items.front());
    state_->items.pop_front();
    return u;
}

void UtteranceReceiver::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        // Needs no wake-up, since only recv waits, and it watches for items and sender_gone.
        state_->receiver_gone = true;
        state_->items.clear();  // queued utterances go untranscribed
    }
    state_.reset();
}

std::pair<UtteranceSender, UtteranceReceiver> make_utterance_queue(size_t capacity) {
    auto state = std::make_shared<UtteranceQueueState>();
    state->capacity = capacity;
    return {UtteranceSender(state), UtteranceReceiver(state)};
}

// ---- WAV -------------------------------------------------------------------------

int16_t wav_sample(float x) {
    // NaN would pass through clamp, and lround has no defined result for it. Scaling by 32767
    // keeps both ends symmetric: -1.0 gives -32767, and 0.5 gives 16383.5, rounded to 16384.
    if (std::isnan(x)) return 0;
    const float clamped = std::clamp(x, -1.0f, 1.0f);
    return static_cast<int16_t>(std::lround(double(clamped) * 32767.0));
}

// The 44-byte header declares 16 kHz mono 16-bit PCM, so the samples must already be at that rate.
// The RIFF size leaves out its first 8 bytes, hence 36 plus the data: one second is 16000 samples,
// 32000 data bytes and a RIFF size of 32036. Sizes past 32 bits are held at the maximum instead of
// wrapping.
std::vector<uint8_t> encode_wav(std::span<const float> samples) {
    const uint64_t data_size64 = uint64_t(samples.size()) * 2;
    const uint32_t data_size = data_size64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(data_size64);
    const uint32_t riff_size = data_size64 + 36 > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(data_size64 + 36);
    std::vector<uint8_t> out;
    out.reserve(44 + size_t(data_size64));
    auto bytes = [&](const char (&s)[5]) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(s[i]));
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    bytes("RIFF");
    u32(riff_size);
    bytes("WAVE");
    bytes("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    bytes("data");
    u32(data_size);
    for (float s : samples) u16(uint16_t(wav_sample(s)));
    return out;
}

// ---- the worker ------------------------------------------------------------------

SessionOutcome run_inference_worker(WorkerInput input) {
    auto now = input.now ? input.now : [] { return std::chrono::steady_clock::now(); };
    const auto started = now();
    SessionSummary summary;
    for (;;) {
        std::optional<Utterance> utterance = input.queue.recv();
        if (!utterance) break;
        const double duration = double(utterance->size()) / 16000.0;
        std::vector<uint8_t> wav = encode_wav(*utterance);
        utterance.reset();  // its samples are no longer needed

        HttpCall call;
        call.method = "POST";
        call.url = input.server->inference_url();
        call.limit = input.server->request_limit();
        call.form = {FormPart{"file", std::string(wav.begin(), wav.end()), "utterance.wav", "audio/wav"},
                     FormPart{"response_format", "json", {}, {}}, FormPart{"temperature", "0.0", {}, {}}};
        // The form holds its own copy, so these bytes need not stay in memory during the wait.
        wav = {};
        HttpOutcome out = http_call(call);
        std::string failure;
        std::string text;
        if (!out.answer) {
            failure = out.error;
        } else if (out.answer->status >= 400 && out.answer->status <= 599) {
            failure = status_error_text(out.answer->status, call.url);
        } else if (auto parsed = parse_inference_response(out.answer->body); !parsed) {
            failure = parsed.error();
        } else {
            text = std::move(*parsed);
        }
        if (!failure.empty()) {
            // From here on try_send returns false. The summary gathered so far is not returned
            // with the error.
            input.queue.release();  // closes the queue; what waits there is dropped
            input.server.reset();
            return SessionError::other(WhisperError{WhisperError::Kind::Transcribe, failure}.display());
        }
        // Added before the text is cleaned, so an utterance that cleans to nothing counts in
        // audio_sec but not in segments.
        summary.audio_sec += duration;
        std::string cleaned = clean_transcript_text(text);
        if (cleaned.empty()) continue;
        ++summary.segments;
        const double since_start = std::chrono::duration<double>(now() - started).count();
        TranscriptSegment segment;
        segment.text = std::move(cleaned);
        segment.is_final = true;
        segment.speech_final = true;
        segment.duration = duration;
        // Counts back from when the answer is in, on the clock begun at the worker's start: 5.0 s
        // elapsed and 3.0 s of speech give 2.0. Speech longer than the elapsed time gives 0.
        segment.start = std::max(0.0, since_start - duration);
        if (input.send_event) input.send_event(input.source, segment);
    }
    input.queue.release();
    input.server.reset();
    return summary;
}

}  // namespace app::whisper
