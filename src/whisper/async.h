#pragma once
// Waiting on the runtime from a task thread: a job on the blocking pool, or
// work on the runtime thread that completes a promise later.
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/result.h"
#include "lib/runtime.h"

namespace app::whisper {

// Runs fn on the blocking pool and waits for its value; an error when the job
// was dropped (the program quits) or threw.
template <class F>
Result<std::invoke_result_t<F>> run_blocking(F fn) {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    Runtime::get().spawn_blocking([promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    promise.reset();  // only the job holds it now; dropping the job breaks it
    try {
        return future.get();
    } catch (const std::future_error&) {
        return err("the blocking job ended without a result");
    } catch (const std::exception& e) {
        return err(e.what());
    } catch (...) {
        return err("the blocking job failed");
    }
}

}  // namespace app::whisper
