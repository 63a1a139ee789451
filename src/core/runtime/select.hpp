#pragma once

// "First of N": await several operations at once and go on with whichever
// finishes first; the others are cancelled.
//
//   auto r = co_await rt::select(rx.recv(), clock.sleep_for(10s), stop.cancelled());
//   switch (r.index()) {
//   case 0: { std::optional<Cmd> cmd = std::get<0>(std::move(r)); ... }
//   case 1: ... timed out ...
//   case 2: ... stopping ...
//   }
//
// Result: a std::variant whose alternative I holds branch I's value
// (std::monostate for an Awaitable<void>); index() says which branch won.
//
// The branches run concurrently as child coroutines on one strand. The first
// to finish wins; at that moment the others are cancelled (per-operation
// cancellation, so a branch waiting on a timer, channel, token or lock stops
// at its next suspension point) and select waits until they have unwound
// before it returns, so branches may refer to the caller's locals. Branches
// finishing "at the same time" are decided by the order in which they run on
// the strand; when several are ready at once, any of them may be taken.
//
// The runtime's receive operations (channel recv, broadcast recv, watch
// changed, oneshot recv, token cancelled, timers) are cancel-safe here: a
// losing branch never consumes a value. A losing lock() that got the mutex
// releases it again. A losing bounded send() may still have delivered its
// value if room was granted in the same instant.
//
// Exceptions: if the winning branch ends by throwing, select rethrows that
// exception (the others are cancelled first). Exceptions of losing branches
// are dropped (normally the operation_aborted of their cancellation).
// Aborting the task that awaits select cancels every branch and throws
// operation_aborted.
//
// A branch that ignores cancellation (a run_blocking job, code catching
// operation_aborted) delays select until it finishes on its own.

#include "core/runtime/executor.hpp"
#include "core/runtime/wait_queue.hpp"

#include <variant>

namespace tolvex::rt {

namespace detail {
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
} // namespace detail

template <class... Ts>
    requires(sizeof...(Ts) >= 2)
Awaitable<std::variant<detail::SelectValue<Ts>...>> select(Awaitable<Ts>... branches);

} // namespace tolvex::rt
