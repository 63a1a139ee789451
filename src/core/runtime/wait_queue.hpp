#pragma once

// The suspension machinery under every runtime primitive (channels, mutex,
// cancellation token, fake timers). Not for use outside src/core/runtime and
// test doubles of the runtime (tests/support/fake_clock).
//
// A primitive keeps its state behind a std::mutex and parks coroutines that
// must wait in a WaitQueue guarded by that mutex. A parked coroutine is a
// Waiter<V>: the coroutine's completion handler plus a tracked-work executor.
// Completing a waiter never resumes the coroutine inline: the handler is
// posted to the coroutine's own executor (its strand), so a primitive can be
// completed from any thread (another io_context thread, the blocking pool, a
// database thread) and never runs foreign code under its lock.
//
// Rules for primitives:
//   - push_back and remove happen under the primitive's mutex;
//   - complete()/complete_aborted() are called after the mutex is released,
//     on waiters already taken out of the queue (pop_front/take_all);
//   - waiters are either handed a result (grant) or only woken, in which case
//     the coroutine re-checks the state itself. Waking keeps the value inside
//     the primitive until the coroutine really takes it, which is what makes
//     a receive cancel-safe inside select().
//
// Cancellation: while parked, a waiter listens on the coroutine's
// per-operation cancellation slot. A cancellation (abort of the task, losing
// branch of select) removes it from its queue and completes it with
// operation_aborted, which the awaitable machinery throws into the coroutine.
//
// Shutdown: a waiter also registers with a service of its executor's
// execution context. When the io_context is destroyed with coroutines still
// parked here, the service unparks and destroys them (their frames unwind
// without resuming), which breaks the cycle primitive -> waiter -> coroutine
// frame -> channel end -> primitive that would otherwise leak them.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvex::rt::detail {

class WaitQueue;
class WaiterRegistry;

// The type-independent part of a parked coroutine.
class WaiterBase : public std::enable_shared_from_this<WaiterBase> {
public:
    WaiterBase() = default;
    WaiterBase(const WaiterBase&) = delete;
    WaiterBase& operator=(const WaiterBase&) = delete;
    virtual ~WaiterBase();

    // Slot handler: takes the waiter out of its queue if it is still there
    // and completes it with operation_aborted. Runs on the coroutine's
    // executor.
    void cancel();

    // Service shutdown: takes the waiter out of its queue if it is still
    // there and destroys its handler without running it.
    void abandon();

protected:
    // Finishes a waiter that is no longer queued.
    virtual void post_aborted() = 0;
    virtual void drop_handler() = 0;

    // Called by the derived class when it hands its handler off, so the
    // shutdown service forgets the waiter.
    void unregister();

    // Set by arm(): the shutdown service of the coroutine's context.
    WaiterRegistry* registry_ = nullptr;

private:
    friend class WaitQueue;

    // Takes this waiter out of its queue under the owner's mutex; true when
    // it was still queued (the caller then owns its completion).
    bool detach_from_queue();

    // Intrusive links, guarded by the owner's mutex.
    WaiterBase* prev_ = nullptr;
    WaiterBase* next_ = nullptr;
    WaitQueue* queue_ = nullptr;
    // The primitive's state (kept weakly, no cycle) and its mutex, valid
    // while the state lives.
    std::weak_ptr<void> owner_;
    std::mutex* owner_mutex_ = nullptr;
    // Keeps the waiter alive while it is queued.
    std::shared_ptr<WaiterBase> self_;
};

// A parked coroutine waiting for a V. V must be default-constructible (the
// value passed along with operation_aborted).
template <class V>
class Waiter : public WaiterBase {
public:
    using Signature = void(boost::system::error_code, V);
    using Handler = boost::asio::any_completion_handler<Signature>;

    // Posts the handler with `v` to the coroutine's executor. The waiter must
    // not be queued any more.
    void complete(V v) {
        unregister();
        auto work = std::move(work_);
        boost::asio::post(work, [h = std::move(handler_), v = std::move(v)]() mutable {
            // Clear the slot on the coroutine's own executor; a later
            // cancellation must not reach this finished wait.
            auto slot = h.get_cancellation_slot();
            if (slot.is_connected()) {
                slot.clear();
            }
            std::move(h)(boost::system::error_code(), std::move(v));
        });
    }

    // Stores the handler; called by async_park inside the initiation.
    template <class H>
    void arm(H&& handler);

protected:
    void post_aborted() override {
        unregister();
        auto work = std::move(work_);
        boost::asio::post(work, [h = std::move(handler_)]() mutable {
            auto slot = h.get_cancellation_slot();
            if (slot.is_connected()) {
                slot.clear();
            }
            std::move(h)(boost::system::error_code(boost::asio::error::operation_aborted), V{});
        });
    }

    void drop_handler() override {
        unregister();
        // Destroy the coroutine frame before the work guard, so the context
        // still counts it while its destructors run.
        { Handler h = std::move(handler_); }
        work_ = {};
    }

private:
    Handler handler_;
    boost::asio::any_io_executor work_;
};

// An intrusive FIFO of waiters, guarded by its owner's mutex.
class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    // Waiters still queued are abandoned (their coroutines destroyed without
    // resuming). Runs without the owner's mutex (the owner is being destroyed).
    ~WaitQueue();

    // Appends an armed waiter. `owner` is the primitive state holding this
    // queue, `mutex` the mutex guarding it (held by the caller).
    void push_back(std::shared_ptr<WaiterBase> w, std::weak_ptr<void> owner, std::mutex& mutex);
    // The oldest waiter, unlinked; nullptr when empty.
    std::shared_ptr<WaiterBase> pop_front();
    template <class W>
    std::shared_ptr<W> pop_front_as() {
        return std::static_pointer_cast<W>(pop_front());
    }
    // The oldest waiter without unlinking it; nullptr when empty.
    WaiterBase* front() const { return head_; }
    // All waiters, unlinked, oldest first.
    std::vector<std::shared_ptr<WaiterBase>> take_all();

    bool empty() const { return head_ == nullptr; }

private:
    friend class WaiterBase;
    void unlink(WaiterBase& w);

    WaiterBase* head_ = nullptr;
    WaiterBase* tail_ = nullptr;
};

// Per execution context: the waiters parked by coroutines of that context.
class WaiterRegistry : public boost::asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    static boost::asio::execution_context::id id;

    explicit WaiterRegistry(boost::asio::execution_context& ctx);
    ~WaiterRegistry() override;

    void add(WaiterBase* w, std::weak_ptr<WaiterBase> ref);
    void remove(WaiterBase* w);

private:
    void shutdown() override;

    std::mutex mutex_;
    bool shut_down_ = false;
    std::unordered_map<WaiterBase*, std::weak_ptr<WaiterBase>> waiters_;
};

// The registry of the context `ex` belongs to.
WaiterRegistry& registry_for(const boost::asio::any_io_executor& ex);

namespace impl {
struct CancelHook {
    std::weak_ptr<WaiterBase> waiter;
    void operator()(boost::asio::cancellation_type_t type) const {
        if (type == boost::asio::cancellation_type::none) {
            return;
        }
        if (auto w = waiter.lock()) {
            w->cancel();
        }
    }
};
} // namespace impl

template <class V>
template <class H>
void Waiter<V>::arm(H&& handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    registry_ = &registry_for(ex);
    work_ = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    // Boost 1.81's any_completion_handler move assignment recurses without
    // end (it copies from an lvalue through its converting constructor):
    // construct and swap instead.
    Handler erased(std::forward<H>(handler));
    handler_.swap(erased);
    // The erased handler has taken the coroutine's slot for a forwarding
    // state of its own; listen on the slot it offers.
    auto slot = handler_.get_cancellation_slot();
    if (slot.is_connected()) {
        slot.template emplace<impl::CancelHook>(impl::CancelHook{weak_from_this()});
    }
}

// Parks the calling coroutine on `w` and yields the V it is completed with;
// throws system_error(operation_aborted) when the wait is cancelled.
//
// `enqueue(w)` runs once the waiter is armed. Under the primitive's mutex it
// either pushes w onto a queue (the wait goes on) or decides that no wait is
// needed and, after releasing the mutex, calls w->complete(v). It must check
// the primitive's state again: it may have changed since the caller looked.
template <class V, class W, class Enqueue>
boost::asio::awaitable<V, boost::asio::any_io_executor> park(std::shared_ptr<W> w, Enqueue enqueue) {
    static_assert(std::is_base_of_v<Waiter<V>, W>);
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, V)>(
        [w = std::move(w), enqueue = std::move(enqueue)](auto handler) mutable {
            w->arm(std::move(handler));
            enqueue(w);
        },
        boost::asio::use_awaitable);
}

} // namespace tolvex::rt::detail
