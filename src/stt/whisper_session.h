#pragma once
// The local listening session of one source: cuts the source's audio into
// utterances with a voice detector and hands them to the inference worker
// through a bounded queue that never makes it wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/chunk_queue.h"
#include "lib/app_handle.h"
#include "stt/vad.h"
#include "transcription/stop_signal.h"
#include "transcription/transcription.h"
#include "whisper/inference.h"
#include "whisper/server.h"

namespace app::stt {

inline constexpr size_t kFrameSamples = 512;
inline constexpr size_t kPreRollSamples = 5120;     // 10 frames
inline constexpr uint64_t kMinSpeechFrames = 8;     // fewer and the utterance is discarded
inline constexpr uint64_t kEndSilenceFrames = 16;   // this many non-speech frames end it
inline constexpr size_t kMaxUtteranceSamples = 160255;  // beyond this it is cut (313 frames)

struct UtteranceSegmenter {
    explicit UtteranceSegmenter(std::unique_ptr<VoiceDetector> vad);

    std::vector<float> pending;  // fewer than 512 samples between chunks
    std::vector<float> pre_roll;
    std::vector<float> utterance;
    std::unique_ptr<VoiceDetector> detector;
    uint64_t speech_frames = 0;
    uint64_t silence_frames = 0;
    bool in_utterance = false;
};

// Consumes whole frames of `frames` from `offset` on, one at a time, and
// returns as soon as an utterance is complete (offset then points past the
// frame that completed it); nothing once the frames are used up.
std::optional<whisper::Utterance> next_utterance(std::span<const float> frames, size_t& offset,
                                                 UtteranceSegmenter& seg);

// Adds a chunk: its whole frames go through the segmenter, the rest waits in
// `pending`. The utterances it completed, in order.
std::vector<whisper::Utterance> feed_chunk(UtteranceSegmenter& seg, std::span<const float> chunk);

// Takes the open utterance out at the end of a session: it is returned when it
// holds 8 or more speech frames, else discarded.
std::optional<whisper::Utterance> flush_utterance(UtteranceSegmenter& seg);

struct WhisperSessionInput {
    AppHandle* app = nullptr;  // lives until the process ends
    uint64_t generation = 0;
    TranscriptSource source = TranscriptSource::Them;
    whisper::SharedServer server;
    audio::ChunkReceiver audio;
    StopReceiver stop;
    // The defaults are create_voice_detector, emit_transcript_event and
    // report_session_end; tests give their own.
    std::function<std::unique_ptr<VoiceDetector>()> make_detector;
    std::function<void(TranscriptSource, const TranscriptEvent&)> send_event;
    std::function<void(TranscriptSource, const SessionOutcome&)> report;
};

// The session task's body: returns after the end report.
void run_whisper_session(WhisperSessionInput input);

}  // namespace app::stt
