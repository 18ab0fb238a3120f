/*
 * A one-way stop flag shared by one sender and many receivers through a reference-counted state.
 * Raising or closing the sender changes the flag under the mutex, wakes threads blocked in
 * wait_for, then runs copies of the registered watchers on the calling thread. Receivers can
 * outlive the sender, since the state lives as long as its last holder.
 */
#include "transcription/stop_signal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace app {

struct StopState {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
    bool closed = false;
    uint64_t next_watcher = 0;
    std::map<uint64_t, std::function<void()>> watchers;

    bool requested() const { return value || closed; }
    // Called with the lock held; the watchers run after it is released.
    std::vector<std::function<void()>> snapshot() const {
        // Copied so that the callbacks can run without the mutex, which is not recursive: a
        // watcher may then call stop_requested or unwatch on this same signal.
        std::vector<std::function<void()>> out;
        for (const auto& [id, fn] : watchers) out.push_back(fn);
        return out;
    }
};

StopSender::StopSender() : state_(std::make_shared<StopState>()) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

void StopSender::raise() {
    if (!state_) return;
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard lock(state_->mutex);
        // A second raise wakes nobody and runs no watcher again.
        if (state_->value) return;
        state_->value = true;
        fns = state_->snapshot();
    }
    state_->changed.notify_all();
    for (auto& fn : fns) fn();
}

void StopSender::close() {
    if (!state_) return;
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        fns = state_->snapshot();
        // The watchers stay registered through raise, so one that already ran there runs once more
        // here before it is dropped for good.
        state_->watchers.clear();
    }
    state_->changed.notify_all();
    for (auto& fn : fns) fn();
    state_.reset();
}

StopReceiver StopSender::subscribe() const { return StopReceiver(state_); }

StopReceiver& StopReceiver::operator=(const StopReceiver& other) {
    if (this != &other) {
        unwatch();
        state_ = other.state_;
    }
    return *this;
}

StopReceiver::StopReceiver(StopReceiver&& other) noexcept
    : state_(std::move(other.state_)), watcher_(other.watcher_) {
    other.watcher_ = 0;
}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
    if (this != &other) {
        // The id belongs to the old state, so it has to be withdrawn before that state is
        // replaced.
        unwatch();
        state_ = std::move(other.state_);
        watcher_ = other.watcher_;
        other.watcher_ = 0;
    }
    return *this;
}

bool StopReceiver::stop_requested() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->requested();
}

bool StopReceiver::wait_for(std::chrono::milliseconds timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requested(); });
}

void StopReceiver::watch(std::function<void()> fn) {
    unwatch();
    if (!state_) {
        if (fn) fn();
        return;
    }
    bool now = false;
    {
        std::lock_guard lock(state_->mutex);
        // Checked and registered under one lock: a raise comes either before, and shows in `now`,
        // or after, and finds the watcher in the map.
        now = state_->requested();
        if (!state_->closed) {
            // Ids start at 1, which leaves 0 to mean no watcher.
            watcher_ = ++state_->next_watcher;
            state_->watchers.emplace(watcher_, fn);
        }
    }
    if (now && fn) fn();
}

void StopReceiver::unwatch() {
    if (!state_ || watcher_ == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->watchers.erase(watcher_);
    watcher_ = 0;
}

}  // namespace app
