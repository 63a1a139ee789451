#pragma once

// A start step retried once after a fresh login-shell capture: a dev server
// that failed because a tool was not on PATH may find it once the user's
// newly edited profile is read.

#include "core/environment/store.hpp"
#include "core/runtime/executor.hpp"

#include <memory>

namespace tolvex::environment {

// Runs `operation()` (each call a fresh attempt). When it fails with an
// error `retry` accepts and a recapture changes the effective PATH, runs it
// exactly once more and returns that result; otherwise returns the first.
template <class Op, class Pred>
auto once_more_after_recapture(std::shared_ptr<EnvironmentStore> store, Op operation, Pred retry)
    -> decltype(operation()) {
    auto first = co_await operation();
    if (first || !retry(first.error())) {
        co_return first;
    }
    const bool changed = co_await store->recapture_once();
    if (!changed) {
        co_return first;
    }
    auto second = co_await operation();
    co_return second;
}

} // namespace tolvex::environment
