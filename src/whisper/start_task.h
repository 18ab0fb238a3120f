#pragma once
// The entry point of the local engine, called by start_listening with the
// engine "whisper" once every capture runs. It starts the local server (off
// the calling thread: it must return at once), then reports "live" through
// report_local_engine_live(app, generation) and runs one local session per
// source; each session ends with report_session_end(app, generation, source, …).
// A server that cannot start is reported as report_session_end with source
// Them and SessionError::other(text).
//
// Defined by the local engine module (src/whisper/start_task.cpp).
#include <filesystem>
#include <utility>
#include <vector>

#include "audio/chunk_queue.h"
#include "lib/app_handle.h"
#include "transcription/stop_signal.h"
#include "transcription/transcription.h"

namespace app {

struct SourceQueue {
    TranscriptSource source = TranscriptSource::Them;
    audio::ChunkReceiver queue;
};

struct WhisperStartInput {
    AppHandle* app = nullptr;               // lives until the process ends
    std::filesystem::path engine_dir;       // WhisperState::dir
    std::vector<TranscriptSource> sources;  // [Them] or [Them, You]
    std::vector<SourceQueue> queues;        // one per source, same order
    StopReceiver stop;
    uint64_t generation = 0;                // for every report back
};

void start_whisper_server_task(WhisperStartInput input);

}  // namespace app
