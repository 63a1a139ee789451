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

// The request path: queue the command, then await its reply; none when the
// queue is closed or the reply was dropped without an answer. Each request
// method returns one of the wrappers below directly (they are the only
// coroutines per answer type), so that a request costs one coroutine frame.
template <class T>
rt::Awaitable<std::optional<T>> ask(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                    rt::OneshotReceiver<T> rx) {
    if (!co_await queue(std::move(tx), std::move(command))) {
        co_return std::nullopt;
    }
    auto answer = co_await rx.recv();
    if (!answer) {
        co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(*answer));
}

// For replies that are already a RegistryResult.
template <class T>
rt::Awaitable<RegistryResult<T>> ask_result(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                            rt::OneshotReceiver<RegistryResult<T>> rx) {
    if (!co_await queue(std::move(tx), std::move(command))) {
        co_return Err(RegistryError::unavailable());
    }
    auto answer = co_await rx.recv();
    if (!answer) {
        co_return Err(RegistryError::unavailable());
    }
    co_return std::move(*answer);
}

// For plain replies that cannot fail but for an unavailable registry.
template <class T>
rt::Awaitable<RegistryResult<T>> ask_value(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                           rt::OneshotReceiver<T> rx) {
    if (!co_await queue(std::move(tx), std::move(command))) {
        co_return Err(RegistryError::unavailable());
    }
    auto answer = co_await rx.recv();
    if (!answer) {
        co_return Err(RegistryError::unavailable());
    }
    co_return RegistryResult<T>(std::move(*answer));
}

// For the lifecycle verbs: the unavailable failure.
template <class T>
rt::Awaitable<Result<T, UnitFailure>> ask_verb(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                               rt::OneshotReceiver<Result<T, UnitFailure>> rx) {
    if (!co_await queue(std::move(tx), std::move(command))) {
        co_return Err(unavailable_failure());
    }
    auto answer = co_await rx.recv();
    if (!answer) {
        co_return Err(unavailable_failure());
    }
    co_return std::move(*answer);
}

// For acknowledgements: done either way.
rt::Awaitable<void> ask_ack(rt::Sender<RegistryCommand> tx, RegistryCommand command, rt::OneshotReceiver<Ack> rx);

// For the commands without a reply: success once queued.
rt::Awaitable<RegistryResult<>> tell(rt::Sender<RegistryCommand> tx, RegistryCommand command);

} // namespace handle_detail

} // namespace tolvex::units
