/*
 * Keeps the chunks, both alive flags and the reader's callback in one state block that the two
 * ends share under a single mutex. A sender wakes its reader through the condition variable and,
 * if set, the callback, which runs outside the lock. Each end clears its flag on leaving, and the
 * other end learns of it from there.
 */
#include "audio/chunk_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace app::audio {

struct ChunkQueueState {
    explicit ChunkQueueState(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AudioChunk> chunks;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> notify;  // guarded by mutex; copied out before calling
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(size_t capacity) {
    auto state = std::make_shared<ChunkQueueState>(capacity);
    return {ChunkSender(state), ChunkReceiver(state)};
}

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

bool ChunkSender::try_send(AudioChunk chunk) {
    if (!state_) return false;
    std::function<void()> notify;
    {
        std::lock_guard lock(state_->mutex);
        // A full queue refuses the new chunk and keeps the older ones: with 512 waiting at the
        // default capacity, the next is discarded.
        if (!state_->receiver_alive || state_->chunks.size() >= state_->capacity) return false;
        state_->chunks.push_back(std::move(chunk));
        // Copied under the lock but called after it, so the callback may itself call try_recv,
        // which takes the same mutex.
        notify = state_->notify;
    }
    state_->ready.notify_one();
    if (notify) notify();
    return true;
}

void ChunkSender::close() {
    if (!state_) return;
    std::function<void()> notify;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        // Closing makes the last call, so the callback is moved out and whatever it captured is
        // not kept by the queue.
        notify = std::move(state_->notify);
        state_->notify = nullptr;
    }
    state_->ready.notify_all();
    if (notify) notify();
    state_.reset();
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ChunkReceiver::Recv ChunkReceiver::try_recv() {
    if (!state_) return {Recv::Kind::Ended, {}};
    std::lock_guard lock(state_->mutex);
    // Checked before sender_alive, so chunks left by a closed sender are delivered before Ended.
    if (!state_->chunks.empty()) {
        Recv r{Recv::Kind::Chunk, std::move(state_->chunks.front())};
        state_->chunks.pop_front();
        return r;
    }
    return {state_->sender_alive ? Recv::Kind::Empty : Recv::Kind::Ended, {}};
}

ChunkReceiver::Recv ChunkReceiver::recv_for(std::chrono::milliseconds timeout) {
    if (!state_) return {Recv::Kind::Ended, {}};
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->chunks.empty() || !state_->sender_alive; });
    if (!state_->chunks.empty()) {
        Recv r{Recv::Kind::Chunk, std::move(state_->chunks.front())};
        state_->chunks.pop_front();
        return r;
    }
    return {state_->sender_alive ? Recv::Kind::Empty : Recv::Kind::Ended, {}};
}

void ChunkReceiver::set_notify(std::function<void()> fn) {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        // After the sender has closed nothing would call a stored fn; the direct call below still
        // lets the reader find the remaining chunks and the end.
        if (state_->sender_alive) state_->notify = fn;
    }
    if (fn) fn();
}

void ChunkReceiver::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->notify = nullptr;
        // Frees the waiting audio now, as the sender may hold the shared state much longer.
        state_->chunks.clear();
    }
    state_.reset();
}

}  // namespace app::audio
