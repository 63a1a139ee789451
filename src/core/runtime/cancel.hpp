#pragma once

// A cancellation token: a flag that turns on once and that tasks can await.
//
//   rt::CancellationToken shutdown;
//   auto child = shutdown.child_token();    // cancelled with its parent
//   ... co_await rt::select(child.cancelled(), rx.recv()) ...
//   shutdown.cancel();
//
// Copies share the same flag. A child token is cancelled when its parent is
// (or when cancelled itself); cancelling a child does not touch the parent.
// A parent keeps only weak links to its children; a child does not keep its
// parent alive.
//
// Threads: cancel() and is_cancelled() may be called from any thread;
// cancelled() waiters resume on their own executor. This is cooperative
// cancellation for loops that choose where to stop; to stop a task at its
// next suspension point regardless, use JoinHandle::abort().

#include "core/runtime/executor.hpp"
#include "core/runtime/wait_queue.hpp"

#include <memory>

namespace tolvex::rt {

namespace detail {
struct TokenState;
} // namespace detail

class CancellationToken {
public:
    // A new, not cancelled token without parent.
    CancellationToken();

    // Turns the flag on (idempotent), wakes every cancelled() waiter and
    // cancels all child tokens.
    void cancel() const;

    bool is_cancelled() const;

    // Completes once the token is cancelled (at once when it already is).
    // Throws system_error(operation_aborted) when the task is aborted while
    // waiting.
    Awaitable<void> cancelled() const;

    // A token cancelled together with this one (already cancelled when this
    // one is).
    CancellationToken child_token() const;

    // Whether both are the same token.
    bool same_token(const CancellationToken& other) const { return state_ == other.state_; }

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TokenState> state_;
};

} // namespace tolvex::rt
