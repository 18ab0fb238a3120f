/*
 * Hands work to one event-loop thread or to one of two thread pools, and gates it on an abort
 * signal. The quit flag is read when work is submitted and again just before it runs, so queued
 * work is dropped once quit is raised, while work already running must check for itself. Abort
 * callbacks are kept under a mutex but run outside it.
 */
#include "lib/runtime.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace app {

void AbortSignal::abort() {
    std::vector<std::pair<Token, std::function<void()>>> run;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the lock that on_abort checks it under, so a callback is either in the list
        // taken here or run at once by on_abort. A second abort returns here.
        if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
        run.swap(callbacks_);
    }
    // With the lock released, a callback may call back into this signal without deadlock.
    // remove_callback no longer finds these entries and does not wait for them.
    for (auto& entry : run) entry.second();
}

AbortSignal::Token AbortSignal::on_abort(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!aborted_.load(std::memory_order_acquire)) {
            const Token token = next_token_++;
            callbacks_.emplace_back(token, std::move(fn));
            return token;
        }
    }
    fn();
    return 0;
}

void AbortSignal::remove_callback(Token token) {
    if (token == 0) return;
    std::function<void()> dropped;  // destroyed outside the lock: it may own anything
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [token](const auto& e) { return e.first == token; });
        if (it == callbacks_.end()) return;
        dropped = std::move(it->second);
        callbacks_.erase(it);
    }
}

size_t AbortSignal::pending_callbacks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return callbacks_.size();
}

Runtime& Runtime::get() {
    // Never destroyed: tasks may still hold it while the process ends.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

Runtime::Runtime() {
    auto* thread = new QThread();
    thread->setObjectName(QStringLiteral("runtime"));
    context_ = new QObject();
    // Calls queued to this object run on the new thread; moveToThread needs an object without a
    // parent.
    context_->moveToThread(thread);
    thread->start();
    pool_ = new QThreadPool();
    // 2 cores give 4 threads, 16 give 16.
    pool_->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    tasks_ = new QThreadPool();
    tasks_->setMaxThreadCount(64);
}

bool Runtime::on_runtime_thread() const { return QThread::currentThread() == context_->thread(); }

void Runtime::post(std::function<void()> fn) {
    if (quitting()) return;
    QMetaObject::invokeMethod(
        context_,
        [this, fn = std::move(fn)] {
            if (!quitting()) fn();
        },
        Qt::QueuedConnection);
}

void Runtime::spawn_blocking(std::function<void()> fn) {
    if (quitting()) return;
    pool_->start([this, fn = std::move(fn)] {
        if (!quitting()) fn();
    });
}

}  // namespace app

namespace app {

void Runtime::spawn_task(std::function<void()> fn) {
    if (quitting()) return;
    tasks_->start([this, fn = std::move(fn)] {
        if (!quitting()) fn();
    });
}

}  // namespace app
