#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "lib/runtime.h"

using namespace app;
using namespace std::chrono_literals;

namespace {

// QCoreApplication keeps references to argc and argv, so they need static storage to outlive it.
int argc_ = 1;
char arg0_[] = "runtime_test";
char* argv_[] = {arg0_, nullptr};
// Created on first use and not deleted, as Qt allows one application object per process.
QCoreApplication* qapp() {
    static auto* a = new QCoreApplication(argc_, argv_);
    return a;
}

}  // namespace

TEST(Abort, CallbacksRunOnceWhenRaisedOrAtOnceWhenLate) {
    auto a = make_abort();
    int early = 0, late = 0;
    a->on_abort([&] { ++early; });
    EXPECT_FALSE(a->aborted());
    a->abort();
    a->abort();
    EXPECT_TRUE(a->aborted());
    EXPECT_EQ(early, 1);
    a->on_abort([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(Abort, ARemovedCallbackNeverRuns) {
    auto a = make_abort();
    int kept = 0, removed = 0;
    auto gone = a->on_abort([&] { ++removed; });
    auto stays = a->on_abort([&] { ++kept; });
    EXPECT_NE(gone, stays);
    EXPECT_EQ(a->pending_callbacks(), 2u);
    a->remove_callback(gone);
    a->remove_callback(gone);  // twice is harmless
    a->remove_callback(0);
    EXPECT_EQ(a->pending_callbacks(), 1u);
    a->abort();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(a->pending_callbacks(), 0u);
    a->remove_callback(stays);  // after it ran: nothing to do
    EXPECT_EQ(a->on_abort([] {}), 0u);
}

// Network objects and timers live on the runtime thread and work there; posts
// run in order; the blocking pool and the task pool are other threads. The
// last case raises the quit signal, after which nothing posted runs.
TEST(Runtime, RunsWorkWhereItBelongsAndDropsItAfterQuit) {
    qapp();
    Runtime& rt = Runtime::get();
    ASSERT_FALSE(rt.on_runtime_thread());

    std::promise<std::vector<int>> order;
    // The vector is shared by all five closures, and the last one passes a copy to the test thread
    // through the promise.
    auto seen = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 5; ++i)
        rt.post([seen, i, &order] {
            seen->push_back(i);
            if (i == 4) order.set_value(*seen);
        });
    auto f = order.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<int>{0, 1, 2, 3, 4}));

    std::promise<bool> timer_fired;
    rt.post([&] {
        EXPECT_TRUE(Runtime::get().on_runtime_thread());
        QTimer::singleShot(10, Runtime::get().context(), [&] { timer_fired.set_value(true); });
    });
    auto tf = timer_fired.get_future();
    ASSERT_EQ(tf.wait_for(5s), std::future_status::ready);

    std::promise<bool> off_runtime;
    rt.spawn_blocking([&] { off_runtime.set_value(!Runtime::get().on_runtime_thread()); });
    auto ob = off_runtime.get_future();
    ASSERT_EQ(ob.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(ob.get());

    // A task that blocks does not hold up blocking work it waits for.
    std::promise<bool> inner_done;
    std::promise<bool> task_done;
    rt.spawn_task([&] {
        std::promise<void> p;
        Runtime::get().spawn_blocking([&] { p.set_value(); });
        const bool ok = p.get_future().wait_for(5s) == std::future_status::ready;
        // Set before task_done, so once the wait on task_done succeeds, reading inner_done cannot
        // block.
        inner_done.set_value(ok);
        task_done.set_value(true);
    });
    auto td = task_done.get_future();
    ASSERT_EQ(td.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(inner_done.get_future().get());

    int on_quit = 0;
    rt.quit_signal()->on_abort([&] { ++on_quit; });
    rt.begin_quit();
    // Checked without a wait: the callback has to run inside begin_quit().
    EXPECT_EQ(on_quit, 1);
    EXPECT_TRUE(rt.quitting());
    std::atomic<int> ran{0};
    rt.post([&] { ++ran; });
    rt.spawn_blocking([&] { ++ran; });
    rt.spawn_task([&] { ++ran; });
    // Gives work that was wrongly accepted time to run and raise the counter.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ran.load(), 0);
}
