/*
 * Implements the abort signal and hands closures either to the event loop of one dedicated thread
 * or to one of two thread pools. Posting and spawning test the quit signal twice, when a closure
 * is handed over and again just before it runs, so queued work is skipped after the signal while
 * work already running goes on.
 */
#include "lib/runtime.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace app {

void AbortSignal::abort() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Flag and list change under one lock: on_abort either gets its callback in before the
        // swap or sees the flag and runs it itself. A second abort() returns here.
        if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
        run.swap(callbacks_);
    }
    // Run outside the lock, so a callback may call on_abort or abort on this same signal without
    // deadlock.
    for (auto& fn : run) fn();
}

void AbortSignal::on_abort(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!aborted_.load(std::memory_order_acquire)) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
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
    context_->moveToThread(thread);
    thread->start();
    pool_ = new QThreadPool();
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
