#pragma once
// The bounded queue between a capture's audio callback and the source's
// session: one sending side, one receiving side.
//
//   auto [tx, rx] = audio::make_chunk_queue();
//   tx.try_send(std::move(chunk));   // never waits; false when dropped
//   auto got = rx.recv_for(std::chrono::milliseconds(100));
//
// Releasing the sending side closes the queue: the reader takes what is still
// queued and then sees the end of the audio. Releasing the receiving side makes
// every further offer fail.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace app::audio {

// Mono 32-bit float samples at 16000 Hz, full scale ±1.0, never empty.
using AudioChunk = std::vector<float>;

inline constexpr size_t kChunkQueueCapacity = 512;

struct ChunkQueueState;

class ChunkSender {
public:
    ChunkSender() = default;
    explicit ChunkSender(std::shared_ptr<ChunkQueueState> state) : state_(std::move(state)) {}
    ChunkSender(ChunkSender&&) noexcept = default;
    ChunkSender& operator=(ChunkSender&& other) noexcept;
    ChunkSender(const ChunkSender&) = delete;
    ChunkSender& operator=(const ChunkSender&) = delete;
    ~ChunkSender() { close(); }

    // Queues the chunk without waiting. False, and the chunk is discarded, when
    // the queue is full or its reader is gone.
    bool try_send(AudioChunk chunk);
    // Closes the queue; later offers are refused. Also done on release.
    void close();
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<ChunkQueueState> state_;
};

class ChunkReceiver {
public:
    struct Recv {
        enum class Kind { Chunk, Empty, Ended } kind = Kind::Empty;
        AudioChunk chunk;  // only for Chunk
    };

    ChunkReceiver() = default;
    explicit ChunkReceiver(std::shared_ptr<ChunkQueueState> state) : state_(std::move(state)) {}
    ChunkReceiver(ChunkReceiver&&) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver() { release(); }

    // The oldest chunk, Empty while the sender is alive and nothing is queued,
    // Ended once the sender is gone and the queue is drained.
    Recv try_recv();
    // Like try_recv, but waits up to `timeout` for a chunk or the end.
    Recv recv_for(std::chrono::milliseconds timeout);
    // Runs fn on the sender's thread after every queued chunk and when the
    // queue closes, and once at once from here. fn must not block: it is
    // called from the audio callback (for example, it posts to an event loop).
    void set_notify(std::function<void()> fn);
    // Gives up the receiving side; every later offer is dropped.
    void release();
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<ChunkQueueState> state_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(size_t capacity = kChunkQueueCapacity);

}  // namespace app::audio
