#pragma once
// The asynchronous task runtime: one thread with a Qt event loop for network
// work (QtNetwork, QtWebSockets, timers), a blocking pool for file and
// extraction work, and the process-wide quit signal.
//
// The runtime is created on first use and never destroyed: a task may run past
// the end of the shell's event loop without touching a destroyed runtime. The
// program raises the quit signal before it ends; tasks stop at their next check
// and whatever they still deliver is dropped.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QObject;
class QThreadPool;

namespace app {

// A cooperative abort: raised once, read from any thread.
class AbortSignal {
public:
    // Names a registered callback, for remove_callback; 0 names none.
    using Token = uint64_t;

    // Raises the signal and runs the callbacks registered so far, on this thread.
    void abort();
    bool aborted() const { return aborted_.load(std::memory_order_acquire); }
    // Runs fn when the signal is raised; at once, on this thread, when it
    // already is (and then gives 0).
    Token on_abort(std::function<void()> fn);
    // Drops a callback that has not run yet. A long-lived signal such as the
    // quit signal would otherwise keep every callback ever registered.
    void remove_callback(Token token);
    // Callbacks waiting for the signal.
    size_t pending_callbacks() const;

private:
    std::atomic<bool> aborted_{false};
    mutable std::mutex mu_;
    Token next_token_ = 1;
    std::vector<std::pair<Token, std::function<void()>>> callbacks_;
};
using AbortHandle = std::shared_ptr<AbortSignal>;
inline AbortHandle make_abort() { return std::make_shared<AbortSignal>(); }

class Runtime {
public:
    static Runtime& get();

    // Runs fn on the runtime thread, in the order posted. Dropped once the
    // program quits.
    void post(std::function<void()> fn);
    // An object living on the runtime thread: the parent and context of the
    // network objects and timers that tasks create there.
    QObject* context() const { return context_; }
    bool on_runtime_thread() const;

    // Runs fn on the blocking pool. Dropped once the program quits.
    void spawn_blocking(std::function<void()> fn);
    // Runs a task that may block for long (a task command's body) on a pool
    // of its own, so that it never starves the blocking work it waits for.
    void spawn_task(std::function<void()> fn);

    // Raised when the program quits.
    const AbortHandle& quit_signal() const { return quit_; }
    bool quitting() const { return quit_->aborted(); }
    // Raises the quit signal (its callbacks run on the calling thread).
    void begin_quit() { quit_->abort(); }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    Runtime();
    QObject* context_ = nullptr;
    QThreadPool* pool_ = nullptr;
    QThreadPool* tasks_ = nullptr;
    AbortHandle quit_ = make_abort();
};

}  // namespace app
