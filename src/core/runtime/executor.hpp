#pragma once

// Tasks: the unit of concurrency of the daemon.
//
// A task is a C++20 coroutine (`Awaitable<T>`, i.e. boost::asio::awaitable)
// started with `spawn`. Every task runs on its own strand of the executor it
// was spawned on, so its body never runs on two threads at once even when
// the io_context is run by several threads, and so that `abort()` can be
// delivered from any thread.
//
// The returned JoinHandle is the only way to learn how a task ended. Dropping
// it detaches the task: it keeps running until it finishes. A task that ends
// by throwing never takes the process down: the exception is turned into
// JoinError::Panicked for whoever joins, and the text is also written to
// standard error through the line sink ("[runtime] task panicked: ...") so
// that a detached failure is never silent. Nothing in this system uses
// boost::asio::detached directly.
//
// Abort: `abort()` asks the task to stop at its next suspension point. The
// request is delivered through Asio's per-operation cancellation, so a task
// suspended on a timer, a channel, a mutex or a cancellation token wakes up
// with boost::system::system_error(operation_aborted) thrown from the
// `co_await`, unwinds (destructors run) and ends as JoinError::Cancelled. The
// runtime's own primitives also check for a pending abort before completing
// without suspending, so a loop over a channel that always has a value still
// stops. The abort stays pending: code that catches the exception and
// carries on gets it again at its next suspension point.
//
// COMPILER FAULT (g++ 12.2): inside a coroutine, a temporary built by
// aggregate initialisation -- a lambda with captures, `Cmd{...}` of a struct
// without constructors -- that appears in a co_await expression is destroyed
// twice (double free, reference counts going below zero). Name it first:
//
//   co_await tx.send(Cmd{id, std::move(reply)});        // WRONG with g++ 12
//   Cmd cmd{id, std::move(reply)};
//   co_await tx.send(std::move(cmd));                   // fine
//
//   auto job = [path] { return read(path); };           // fine
//   co_await rt::run_blocking(pool, std::move(job));
//
// Temporaries of types with a user-written constructor (std::string,
// std::pair, Result) and plain calls outside co_await are not affected.
//
// COMPILER FAULT (g++ 12.2): a coroutine whose body opens with
// `if (co_await ...)` gets a frame whose resume pointer is 8 bytes off, and
// its first resume traps. Name the awaited value first:
// `bool queued = co_await ...; if (queued) ...`.
//
// Lifetimes: an Awaitable captures its coroutine's arguments. Pass values
// (channel ends, shared pointers, copies), never references to things that
// may die before the task does. A lambda used as a coroutine must capture
// nothing: its captures live in the lambda object, which is gone as soon as
// the call that created the Awaitable returns; pass what it needs as
// parameters instead.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/result.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/wait_queue.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::rt {

// Executor and Awaitable<T> are declared in awaitable_fwd.hpp.

// How a joined task failed to produce its value.
class JoinError {
public:
    enum class Kind {
        // abort() took effect before the task finished.
        Cancelled,
        // The task ended by throwing; message() is the exception's text.
        Panicked,
    };

    static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
    static JoinError panicked(std::string message) {
        return JoinError(Kind::Panicked, std::move(message));
    }

    Kind kind() const { return kind_; }
    bool is_cancelled() const { return kind_ == Kind::Cancelled; }
    bool is_panic() const { return kind_ == Kind::Panicked; }
    // The exception text of a panic ("" for Cancelled).
    const std::string& message() const { return message_; }

    // "task was cancelled" or "task panicked: {message}".
    std::string display() const;

    friend bool operator==(const JoinError&, const JoinError&) = default;

private:
    JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

namespace detail {

// The text of an exception in flight: what() for std::exception, a fixed
// text otherwise.
std::string describe_exception(const std::exception_ptr& e);

// True when `e` is the operation_aborted error that an abort produces.
bool is_operation_aborted(const std::exception_ptr& e);

// Writes "[runtime] task panicked: {message}" through the stderr line sink.
void report_task_panic(std::string_view message);

// Throws system_error(operation_aborted) when the calling coroutine has a
// pending cancellation and has not turned throw_if_cancelled off. The
// primitives call it where they would otherwise complete without suspending.
Awaitable<void> throw_if_cancelled();

// Shared between a running task and its JoinHandle. The cancellation signal
// is only touched on the task's strand; the rest is guarded by `mutex`.
template <class T>
struct TaskState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit TaskState(Executor strand_executor) : strand(std::move(strand_executor)) {}

    // Records how the task ended and wakes joiners.
    void finish(Result<Stored, JoinError> result) {
        std::vector<std::shared_ptr<WaiterBase>> woken;
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(result));
            woken = joiners.take_all();
        }
        for (auto& w : woken) {
            std::static_pointer_cast<Waiter<bool>>(w)->complete(true);
        }
    }

    // The task threw `e` (an abort or a panic).
    void finish_with_exception(const std::exception_ptr& e) {
        bool aborted = false;
        {
            std::lock_guard lock(mutex);
            aborted = abort_requested && is_operation_aborted(e);
        }
        if (aborted) {
            finish(tl::unexpected(JoinError::cancelled()));
        } else {
            auto text = describe_exception(e);
            report_task_panic(text);
            finish(tl::unexpected(JoinError::panicked(std::move(text))));
        }
    }

    bool is_finished() {
        std::lock_guard lock(mutex);
        return outcome.has_value() || taken;
    }

    Executor strand;
    boost::asio::cancellation_signal signal;

    std::mutex mutex;
    bool abort_requested = false;
    // Set once; the value is moved out by the first join.
    std::optional<Result<Stored, JoinError>> outcome;
    bool taken = false;
    WaitQueue joiners;
};

// The coroutine a spawned task really runs: it stores the task's value so
// that no default-constructible result type is needed.
template <class T>
Awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Awaitable<T> task) {
    // An abort that came before the task first ran stops it here.
    co_await throw_if_cancelled();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->finish(std::monostate{});
    } else {
        state->finish(co_await std::move(task));
    }
}

} // namespace detail

// The owner's side of a spawned task. Move-only. Dropping it detaches the
// task (it is not aborted).
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    // False for a default-constructed or moved-from handle.
    bool valid() const { return state_ != nullptr; }

    // Asks the task to stop at its next suspension point. Thread-safe; may be
    // called any number of times, also after the task finished (then it does
    // nothing). Does not wait: join() to learn when it ended. The request is
    // posted to the task's executor, so the io_context must still exist.
    void abort() const;

    // Whether the task has ended (with a value, by abort or by a panic).
    // Thread-safe.
    bool is_finished() const;

    // Waits for the task to end: its value, JoinError::Cancelled when abort()
    // took effect, or JoinError::Panicked with the exception text. May be
    // awaited once per task (the value is moved out); a second join yields
    // the same error kind but no value (Panicked "task result already taken").
    // Resumes on the caller's executor. Aborting the joining coroutine stops
    // the wait (the task itself keeps running).
    Awaitable<Result<T, JoinError>> join();

    // Used by spawn.
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand of `ex`. The task begins running only once
// the executor's context runs (never inline inside spawn). Thread-safe.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Awaitable<T> task);

// Asio keeps the state of every descriptor its reactor has watched, and the
// locks its strands share, for reuse, and frees none of them until the
// runtime ends. Made one by one while a burst of clients is served, each
// would sit among the burst's short-lived blocks and keep a page of them
// resident afterwards. Makes them now, together: descriptor states for 512
// descriptors at once (at most half the descriptor limit, as they are held
// together for a moment) and every strand lock. For a long-running
// process's runtime, before its first task; not thread-safe with tasks
// that open descriptors.
void reserve_reactor_state(const Executor& ex);

// ---- implementation ----

template <class T>
void JoinHandle<T>::abort() const {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->outcome.has_value() || state_->taken) {
            return;
        }
        state_->abort_requested = true;
    }
    // The signal belongs to the task's strand: emit it there.
    boost::asio::post(state_->strand, [state = state_] {
        if (!state->is_finished()) {
            state->signal.emit(boost::asio::cancellation_type::terminal);
        }
    });
}

template <class T>
bool JoinHandle<T>::is_finished() const {
    return state_ && state_->is_finished();
}

template <class T>
Awaitable<Result<T, JoinError>> JoinHandle<T>::join() {
    auto state = state_;
    if (!state) {
        co_return tl::unexpected(JoinError::panicked("no task to join"));
    }
    for (;;) {
        co_await detail::throw_if_cancelled();
        {
            std::unique_lock lock(state->mutex);
            if (state->outcome.has_value()) {
                auto outcome = std::move(*state->outcome);
                if (outcome.has_value()) {
                    // The value can be taken once; later joins see why not.
                    state->outcome.reset();
                    state->taken = true;
                } else {
                    state->outcome.emplace(tl::unexpected(outcome.error()));
                }
                lock.unlock();
                if constexpr (std::is_void_v<T>) {
                    if (!outcome) {
                        co_return tl::unexpected(std::move(outcome).error());
                    }
                    co_return Result<void, JoinError>{};
                } else {
                    co_return std::move(outcome);
                }
            }
            if (state->taken) {
                co_return tl::unexpected(JoinError::panicked("task result already taken"));
            }
        }
        auto w = std::make_shared<detail::Waiter<bool>>();
        // Named first: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto enqueue = [state](std::shared_ptr<detail::Waiter<bool>> w) {
            bool ready = false;
            {
                std::lock_guard lock(state->mutex);
                ready = state->outcome.has_value() || state->taken;
                if (!ready) {
                    state->joiners.push_back(w, state, state->mutex);
                }
            }
            if (ready) {
                w->complete(true);
            }
        };
        co_await detail::park<bool>(w, std::move(enqueue));
    }
}

template <class T>
JoinHandle<T> spawn(const Executor& ex, Awaitable<T> task) {
    Executor strand = boost::asio::make_strand(ex);
    auto state = std::make_shared<detail::TaskState<T>>(strand);
    boost::asio::co_spawn(
        strand, detail::run_task<T>(state, std::move(task)),
        boost::asio::bind_cancellation_slot(
            state->signal.slot(),
            boost::asio::bind_executor(strand, [state](std::exception_ptr e) {
                if (e) {
                    state->finish_with_exception(e);
                }
            })));
    return JoinHandle<T>(std::move(state));
}

} // namespace tolvex::rt
