#pragma once
// The listening stop signal: one boolean, starting false, set by the listening
// control and watched by every session. Releasing the sender closes it, which
// receivers treat as a stop as well.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace app {

struct StopState;
class StopReceiver;

class StopSender {
public:
    StopSender();
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&&) noexcept;
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() { close(); }

    // Sets the value to true and wakes every receiver.
    void raise();
    // Closes the signal; also done on release.
    void close();
    StopReceiver subscribe() const;

private:
    std::shared_ptr<StopState> state_;
};

// A copy is an independent receiver with no watcher of its own.
class StopReceiver {
public:
    StopReceiver() = default;
    explicit StopReceiver(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
    StopReceiver(const StopReceiver& other) : state_(other.state_) {}
    StopReceiver& operator=(const StopReceiver& other);
    StopReceiver(StopReceiver&& other) noexcept;
    StopReceiver& operator=(StopReceiver&& other) noexcept;
    ~StopReceiver() { unwatch(); }

    // True once the value is true or the sender is gone (also for a receiver
    // that was never subscribed).
    bool stop_requested() const;
    // Waits up to `timeout`; true when a stop is requested.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Runs fn (on the raising thread) whenever the value changes or the signal
    // closes; at once when a stop is already requested. fn must not block.
    // Replaces this receiver's previous watcher.
    void watch(std::function<void()> fn);
    void unwatch();

private:
    std::shared_ptr<StopState> state_;
    uint64_t watcher_ = 0;
};

}  // namespace app
