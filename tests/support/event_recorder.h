/*
 * Stores each successful emit under a mutex and wakes the waiting calls, so a test can block until
 * an event with a given id has been sent from another thread. Spawned tasks and main-thread posts
 * run at once on the caller's thread, so their direct emits are recorded before the call returns.
 * Windows, tray and exit do nothing.
 */
#pragma once
// An application handle that records the events sent through it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"

namespace app::test_support {

struct SentEvent {
    std::string name;
    nlohmann::json payload;
};

class EventRecorder : public AppHandle {
public:
    void exit(int) override {}
    Status emit_all(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lock(mu_);
        // Returns before recording, so a failed emit leaves no event and wakes nobody.
        if (fail_emits) return err("the event loop is not running");
        events_.push_back({event, payload});
        cv_.notify_all();
        return {};
    }
    ShellWindow* window(const std::string&) override { return nullptr; }
    StateRegistry& states() override { return registry; }
    void spawn(std::function<void()> task) override { task(); }
    void post_main(std::function<void()> fn) override { fn(); }
    Status create_tray(TrayConfig) override { return {}; }

    std::vector<SentEvent> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // Waits until an event of this name carries this id.
    bool wait_for(const std::string& name, uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping, so an event recorded before the call also
        // counts.
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e.name == name && e.payload.value("id", uint64_t{0}) == id) return true;
            return false;
        });
    }
    // Waits for the end ("answer:done" or "answer:error") of answer `id`.
    bool wait_end(uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if ((e.name == "answer:done" || e.name == "answer:error") && e.payload.value("id", uint64_t{0}) == id)
                    return true;
            return false;
        });
    }

    StateRegistry registry;
    bool fail_emits = false;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SentEvent> events_;
};

}  // namespace app::test_support
