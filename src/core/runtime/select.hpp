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
//
// Use this rather than Asio's experimental awaitable operators (`||`) or a
// hand-made parallel_group: with Boost 1.81 a coroutine spawned that way and
// cancelled before it first runs throws operation_aborted out of
// io_context::run(), and `||` lets a losing receive consume its value.

#include "core/runtime/executor.hpp"
#include "core/runtime/wait_queue.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvex::rt {

namespace detail {
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
} // namespace detail

template <class... Ts>
    requires(sizeof...(Ts) >= 2)
Awaitable<std::variant<detail::SelectValue<Ts>...>> select(Awaitable<Ts>... branches);

// ---- implementation ----

namespace detail {

template <class... Vs>
struct SelectState {
    static constexpr std::size_t N = sizeof...(Vs);
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    explicit SelectState(Executor branch_strand) : strand(std::move(branch_strand)) {}

    // Everything below is touched only on `strand`, except `handler` and
    // `work`, which are set before any branch starts and taken by the last
    // branch to finish.
    Executor strand;
    std::array<boost::asio::cancellation_signal, N> signals;
    // A branch is only ever cancelled between its start and the end of its
    // body. Boost 1.81's co_spawn lets the operation_aborted of a coroutine
    // cancelled before it first ran escape into io_context::run(), so a
    // branch that has not started yet is told by `winner` instead.
    std::array<bool, N> started{};
    std::array<bool, N> body_done{};
    std::size_t remaining = N;
    // Index of the winning branch, N when the select itself was cancelled.
    std::size_t winner = kNone;
    std::optional<std::variant<Vs...>> result;
    std::exception_ptr error;

    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    Executor work;

    void cancel_all_but(std::size_t keep) {
        for (std::size_t j = 0; j < N; ++j) {
            if (j != keep && started[j] && !body_done[j]) {
                signals[j].emit(boost::asio::cancellation_type::terminal);
            }
        }
    }

    // The first branch to get here wins; the others are cancelled at once,
    // before any of them can resume and take a value.
    template <std::size_t I, class V>
    void claim(V&& value) {
        if (winner != kNone) {
            return; // lost the race: the value is dropped
        }
        winner = I;
        result.emplace(std::in_place_index<I>, std::forward<V>(value));
        cancel_all_but(I);
    }

    void claim_error(std::size_t i, std::exception_ptr e) {
        if (winner != kNone) {
            return;
        }
        winner = i;
        error = std::move(e);
        cancel_all_but(i);
    }

    // The task awaiting the select was cancelled.
    void cancel_select() {
        claim_error(N, std::make_exception_ptr(
                           boost::system::system_error(boost::asio::error::operation_aborted)));
    }

    void branch_done() {
        if (--remaining == 0) {
            auto h = std::move(handler);
            auto w = std::move(work);
            boost::asio::post(w, [h = std::move(h)]() mutable {
                auto slot = h.get_cancellation_slot();
                if (slot.is_connected()) {
                    slot.clear();
                }
                std::move(h)(boost::system::error_code());
            });
        }
    }
};

// Shared by the branches only. The awaiting coroutine is owned by the
// state's handler while the state is owned by that coroutine's frame; when
// the executor is torn down with the select pending, the branches are
// destroyed without finishing and the last of them drops the handler here,
// which ends the awaiting coroutine and breaks the cycle.
template <class State>
struct SelectKeeper {
    std::shared_ptr<State> st;
    explicit SelectKeeper(std::shared_ptr<State> s) : st(std::move(s)) {}
    SelectKeeper(const SelectKeeper&) = delete;
    SelectKeeper& operator=(const SelectKeeper&) = delete;
    ~SelectKeeper() {
        boost::asio::any_completion_handler<void(boost::system::error_code)> orphan;
        orphan.swap(st->handler);
        Executor released = std::move(st->work);
        (void)released;
    }
};

template <std::size_t I, class T, class State>
Awaitable<void> select_branch(std::shared_ptr<SelectKeeper<State>> keeper, Awaitable<T> op) {
    State* st = keeper->st.get();
    st->started[I] = true;
    if (st->winner != State::kNone) {
        // Decided before this branch got to run: never start its operation.
        st->body_done[I] = true;
        co_return;
    }
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            st->template claim<I>(std::monostate{});
        } else {
            st->template claim<I>(co_await std::move(op));
        }
    } catch (...) {
        st->claim_error(I, std::current_exception());
    }
    st->body_done[I] = true;
}

// Forwards a cancellation of the select itself to every branch.
template <class State>
struct SelectCancelHook {
    std::weak_ptr<State> state;
    void operator()(boost::asio::cancellation_type_t type) const {
        if (type == boost::asio::cancellation_type::none) {
            return;
        }
        if (auto st = state.lock()) {
            boost::asio::dispatch(st->strand, [st] { st->cancel_select(); });
        }
    }
};

template <class State, class... Ts, std::size_t... Is>
void start_branches(const std::shared_ptr<State>& st, std::index_sequence<Is...>,
                    Awaitable<Ts>... ops) {
    auto keeper = std::make_shared<SelectKeeper<State>>(st);
    (boost::asio::co_spawn(
         st->strand, select_branch<Is, Ts>(keeper, std::move(ops)),
         boost::asio::bind_cancellation_slot(
             st->signals[Is].slot(),
             boost::asio::bind_executor(st->strand,
                                        [keeper](std::exception_ptr) { keeper->st->branch_done(); }))),
     ...);
}

} // namespace detail

template <class... Ts>
    requires(sizeof...(Ts) >= 2)
Awaitable<std::variant<detail::SelectValue<Ts>...>> select(Awaitable<Ts>... branches) {
    using State = detail::SelectState<detail::SelectValue<Ts>...>;
    auto ex = co_await boost::asio::this_coro::executor;
    // One strand for all branches: claims and cancellations never race.
    auto st = std::make_shared<State>(Executor(boost::asio::make_strand(ex)));
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto initiation = [st](auto handler, auto... ops) {
        auto hex = boost::asio::get_associated_executor(handler);
        st->work = boost::asio::prefer(hex, boost::asio::execution::outstanding_work.tracked);
        // Constructed and swapped: Boost 1.81's move assignment of
        // any_completion_handler recurses without end.
        boost::asio::any_completion_handler<void(boost::system::error_code)> erased(std::move(handler));
        st->handler.swap(erased);
        // The erased handler forwards the caller's slot to a slot of its own.
        auto slot = st->handler.get_cancellation_slot();
        if (slot.is_connected()) {
            slot.template emplace<detail::SelectCancelHook<State>>(
                detail::SelectCancelHook<State>{st});
        }
        detail::start_branches<State, Ts...>(st, std::index_sequence_for<Ts...>{}, std::move(ops)...);
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(branches)...);
    if (st->error) {
        std::rethrow_exception(st->error);
    }
    co_return std::move(*st->result);
}

} // namespace tolvex::rt
