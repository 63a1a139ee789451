#pragma once

// The handle's shared channel ends and the one path every request travels,
// for handle.cpp and its siblings only.

#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/units/registry/command.hpp"
#include "core/units/registry/handle.hpp"

#include <optional>
#include <utility>

namespace tolvex::units {

struct RegistryHandle::Channels {
    rt::Sender<RegistryCommand> commands;
    rt::BroadcastSender<UnitEvent> events;
    rt::BroadcastSender<UnitProgressEvent> progress;
};

namespace handle_detail {

// Queues `command`, waiting for room; false when the queue is closed.
rt::Awaitable<bool> queue(rt::Sender<RegistryCommand> tx, RegistryCommand command);

// The request path: queue the command, then await its reply; the answer
// type's `unavailable()` value when the queue is closed or the reply was
// dropped without an answer. Each request method returns one of the
// wrappers below directly (plain functions around this one coroutine), so
// that a request costs one coroutine frame.
//
// COMPILER FAULT (g++ 12.2): a coroutine whose body begins with
// `if (co_await ...)` gets a frame whose resume pointer sits 8 bytes in.
// The handle Asio derives from the promise then points 8 bytes off, and the
// first resume reads a wrong resume index and ends on the compiler's trap
// (SIGILL; at once under AddressSanitizer, whose fresh memory is never
// zero). The outcome of queue() is therefore named before it is tested.
template <class R, class T>
rt::Awaitable<R> ask_or(rt::Sender<RegistryCommand> tx, RegistryCommand command, rt::OneshotReceiver<T> rx,
                        R (*unavailable)()) {
    const bool queued = co_await queue(std::move(tx), std::move(command));
    if (!queued) {
        co_return unavailable();
    }
    auto answer = co_await rx.recv();
    if (!answer) {
        co_return unavailable();
    }
    co_return R(std::move(*answer));
}

// None when the registry is unavailable.
template <class T>
rt::Awaitable<std::optional<T>> ask(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                    rt::OneshotReceiver<T> rx) {
    return ask_or<std::optional<T>>(std::move(tx), std::move(command), std::move(rx),
                                    +[] { return std::optional<T>(); });
}

// For replies that are already a RegistryResult.
template <class T>
rt::Awaitable<RegistryResult<T>> ask_result(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                            rt::OneshotReceiver<RegistryResult<T>> rx) {
    return ask_or<RegistryResult<T>>(std::move(tx), std::move(command), std::move(rx),
                                     +[] { return RegistryResult<T>(Err(RegistryError::unavailable())); });
}

// For plain replies that cannot fail but for an unavailable registry.
template <class T>
rt::Awaitable<RegistryResult<T>> ask_value(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                           rt::OneshotReceiver<T> rx) {
    return ask_or<RegistryResult<T>>(std::move(tx), std::move(command), std::move(rx),
                                     +[] { return RegistryResult<T>(Err(RegistryError::unavailable())); });
}

// For the lifecycle verbs: the unavailable failure.
template <class T>
rt::Awaitable<Result<T, UnitFailure>> ask_verb(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                               rt::OneshotReceiver<Result<T, UnitFailure>> rx) {
    return ask_or<Result<T, UnitFailure>>(std::move(tx), std::move(command), std::move(rx),
                                          +[] { return Result<T, UnitFailure>(Err(unavailable_failure())); });
}

// For acknowledgements: done either way.
rt::Awaitable<void> ask_ack(rt::Sender<RegistryCommand> tx, RegistryCommand command, rt::OneshotReceiver<Ack> rx);

// For the commands without a reply: success once queued.
rt::Awaitable<RegistryResult<>> tell(rt::Sender<RegistryCommand> tx, RegistryCommand command);

} // namespace handle_detail

} // namespace tolvex::units
