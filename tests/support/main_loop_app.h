#pragma once
// An application handle whose main thread is the test's own: work posted to
// it waits until the test runs it, so a reply that comes later is seen where
// the shell would deliver it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "lib/app_handle.h"

namespace app::test_support {

class MainLoopApp : public AppHandle {
public:
    void exit(int) override {}
    Status emit_all(const std::string&, const nlohmann::json&) override { return Status::success(); }
    ShellWindow* window(const std::string&) override { return nullptr; }
    StateRegistry& states() override { return registry; }
    void spawn(std::function<void()> task) override { task(); }
    Status create_tray(TrayConfig) override { return Status::success(); }
    void post_main(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
        cv_.notify_all();
    }

    // Runs posted work here until `done()`; false when `limit` passes first.
    template <class Pred>
    bool run_main_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return false;
            auto fn = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            fn();
        }
        return true;
    }

    StateRegistry registry;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace app::test_support
