/*
 * Cuts a source's audio into utterances and hands them to an inference worker. The session loop
 * sleeps until a chunk, the end of the audio or a stop wakes it, feeds chunks through the
 * segmenter and queues what comes out. The segmenter carries partial frames, pre-roll and the open
 * utterance from one chunk to the next. At the end the last utterance is flushed, the queue
 * closed, and the worker's outcome awaited and reported, so the call blocks its thread until then.
 */
#include "stt/whisper_session.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include "lib/log.h"
#include "lib/runtime.h"

namespace app::stt {

UtteranceSegmenter::UtteranceSegmenter(std::unique_ptr<VoiceDetector> vad) : detector(std::move(vad)) {
    pending.reserve(1024);
    pre_roll.reserve(kPreRollSamples);
}

namespace {

// Takes the open utterance out; the run goes on only for a length cut.
whisper::Utterance take_utterance(UtteranceSegmenter& seg) {
    whisper::Utterance out = std::move(seg.utterance);
    // A moved-from buffer has no promised contents, so it is reset before new samples are added.
    seg.utterance = {};
    return out;
}

}  // namespace

std::optional<whisper::Utterance> next_utterance(std::span<const float> frames, size_t& offset,
                                                 UtteranceSegmenter& seg) {
    while (offset + kFrameSamples <= frames.size()) {
        std::span<const float> frame = frames.subspan(offset, kFrameSamples);
        // Advanced before any return, so the caller can call again with the same offset variable
        // and go on with the next frame.
        offset += kFrameSamples;
        const bool speech = seg.detector->is_speech(frame);
        if (seg.in_utterance) {
            // Silent frames are kept as well, so short pauses and the closing silence are part of
            // the utterance.
            seg.utterance.insert(seg.utterance.end(), frame.begin(), frame.end());
            if (speech) {
                ++seg.speech_frames;
                seg.silence_frames = 0;
            } else if (++seg.silence_frames >= kEndSilenceFrames) {
                const uint64_t speech_frames = seg.speech_frames;
                whisper::Utterance done = take_utterance(seg);
                seg.speech_frames = 0;
                seg.silence_frames = 0;
                seg.in_utterance = false;
                if (speech_frames >= kMinSpeechFrames) return done;
                continue;
            }
            if (seg.utterance.size() > kMaxUtteranceSamples) {
                // Cut for length: the run goes on into a new piece without pre-roll.
                const uint64_t speech_frames = seg.speech_frames;
                // in_utterance and silence_frames stay as they are, so a pause that spans the cut
                // still ends the run at the usual length. Each piece must reach kMinSpeechFrames
                // by itself or it is discarded.
                whisper::Utterance piece = take_utterance(seg);
                seg.speech_frames = 0;
                if (speech_frames >= kMinSpeechFrames) return piece;
            }
            continue;
        }
        if (speech) {
            seg.in_utterance = true;
            // The audio kept from just before speech was detected opens the utterance, so its
            // onset is not cut off.
            seg.utterance = std::move(seg.pre_roll);
            seg.pre_roll = {};
            seg.pre_roll.reserve(kPreRollSamples);
            seg.utterance.insert(seg.utterance.end(), frame.begin(), frame.end());
            seg.speech_frames = 1;
            seg.silence_frames = 0;
            continue;
        }
        seg.pre_roll.insert(seg.pre_roll.end(), frame.begin(), frame.end());
        if (seg.pre_roll.size() > kPreRollSamples)
            seg.pre_roll.erase(seg.pre_roll.begin(), seg.pre_roll.end() - kPreRollSamples);
    }
    return std::nullopt;
}

std::vector<whisper::Utterance> feed_chunk(UtteranceSegmenter& seg, std::span<const float> chunk) {
    seg.pending.insert(seg.pending.end(), chunk.begin(), chunk.end());
    // Rounds down to whole frames. With 512-sample frames, 1300 pending samples would give 1024 to
    // process and leave 276 for the next chunk.
    const size_t whole = seg.pending.size() / kFrameSamples * kFrameSamples;
    std::vector<whisper::Utterance> out;
    size_t offset = 0;
    const std::span<const float> frames(seg.pending.data(), whole);
    while (auto u = next_utterance(frames, offset, seg)) out.push_back(std::move(*u));
    // Erased only after the loop, because frames points into this buffer.
    seg.pending.erase(seg.pending.begin(), seg.pending.begin() + std::ptrdiff_t(whole));
    return out;
}

// Closes the open utterance without waiting for the end silence. A partial frame still in pending
// is not added to it.
std::optional<whisper::Utterance> flush_utterance(UtteranceSegmenter& seg) {
    if (!seg.in_utterance) return std::nullopt;
    const uint64_t speech_frames = seg.speech_frames;
    whisper::Utterance u = take_utterance(seg);
    seg.speech_frames = 0;
    seg.silence_frames = 0;
    seg.in_utterance = false;
    if (speech_frames >= kMinSpeechFrames) return u;
    return std::nullopt;
}

namespace {

// Wakes the session when a chunk arrives, the audio ends or the stop signal changes.
struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t ticks = 0;
    void poke() {
        std::lock_guard lock(mu);
        ++ticks;
        cv.notify_all();
    }
};

}  // namespace

void run_whisper_session(WhisperSessionInput input) {
    AppHandle* app = input.app;
    const uint64_t generation = input.generation;
    const TranscriptSource source = input.source;
    auto send_event = input.send_event ? input.send_event : [app](TranscriptSource s, const TranscriptEvent& e) {
        emit_transcript_event(*app, s, e);
    };
    auto report = input.report ? input.report : [app, generation](TranscriptSource s, const SessionOutcome& o) {
        report_session_end(*app, generation, s, o);
    };

    // The worker runs as a task of its own; the session waits for it only at the end.
    auto [queue, worker_queue] = whisper::make_utterance_queue();
    auto worker_done = std::make_shared<std::promise<SessionOutcome>>();
    std::future<SessionOutcome> worker_result = worker_done->get_future();
    {
        auto worker_input = std::make_shared<whisper::WorkerInput>();
        worker_input->source = source;
        worker_input->server = input.server;
        worker_input->queue = std::move(worker_queue);
        worker_input->send_event = send_event;
        Runtime::get().spawn_task([worker_input, worker_done] {
            try {
                worker_done->set_value(whisper::run_inference_worker(std::move(*worker_input)));
            } catch (...) {
                worker_done->set_exception(std::current_exception());
            }
        });
        // Leaves the task as the only owner of the promise. If the task is dropped without
        // running, the promise breaks and get() below throws instead of waiting forever.
        worker_done.reset();
    }
    input.server.reset();

    auto make_detector = input.make_detector ? input.make_detector : [] { return create_voice_detector(); };
    auto segmenter = std::make_unique<UtteranceSegmenter>(make_detector());
    uint32_t dropped = 0;

    auto wakeup = std::make_shared<Wakeup>();
    input.audio.set_notify([wakeup] { wakeup->poke(); });
    input.stop.watch([wakeup] { wakeup->poke(); });
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(wakeup->mu);
            // Read before polling. If a poke lands after try_recv found nothing, say moving ticks
            // from 4 to 5, the wait condition already holds and the wakeup is not lost.
            seen = wakeup->ticks;
        }
        if (input.stop.stop_requested()) break;
        audio::ChunkReceiver::Recv got = input.audio.try_recv();
        if (got.kind == audio::ChunkReceiver::Recv::Kind::Ended) break;
        if (got.kind == audio::ChunkReceiver::Recv::Kind::Chunk) {
            for (auto& u : feed_chunk(*segmenter, got.chunk))
                if (!queue.try_send(std::move(u))) ++dropped;
            continue;
        }
        std::unique_lock lock(wakeup->mu);
        wakeup->cv.wait(lock, [&] { return wakeup->ticks != seen; });
    }

    if (auto last = flush_utterance(*segmenter)) (void)queue.try_send(std::move(*last));  // not counted
    if (dropped > 0)
        log::warn("app_lib::stt::whisper_session", "whisper fell behind; dropped {} utterances", dropped);
    // Has to come before get(), which blocks until the worker has a result: closing marks the end
    // of its input.
    queue.close();

    SessionOutcome outcome;
    try {
        outcome = worker_result.get();
    } catch (const std::future_error& e) {
        // future_error derives from std::exception, so it must be caught first; it covers a
        // promise broken without a result.
        outcome = SessionError::other(std::string("the inference task was cancelled: ") + e.what());
    } catch (const std::exception& e) {
        outcome = SessionError::other(std::string("the inference task failed: ") + e.what());
    } catch (...) {
        outcome = SessionError::other("the inference task failed");
    }
    input.stop.unwatch();
    input.audio.set_notify({});
    segmenter.reset();
    input.stop = StopReceiver();
    input.audio.release();
    // Reported last, once the callbacks are detached and the audio and stop receivers given up.
    report(source, outcome);
}

}  // namespace app::stt
