#include "core/runtime/mutex.hpp"

#include <vector>

namespace tolvex::rt {

namespace detail {

struct MutexState {
    explicit MutexState(std::size_t permits) : free(permits) {}
    std::mutex mutex;
    // Guards that may still be handed out without waiting.
    std::size_t free;
    // Waiter<MutexGuard>: granted in FIFO order. The grant travels inside
    // the completion, so a coroutine destroyed before it resumes still
    // releases the lock.
    WaitQueue waiters;
};

namespace {

using GrantWaiter = Waiter<MutexGuard>;

// Hands the lock to the oldest waiter or marks it free.
void release(const std::shared_ptr<MutexState>& st) {
    std::shared_ptr<GrantWaiter> next;
    {
        std::lock_guard lock(st->mutex);
        next = st->waiters.pop_front_as<GrantWaiter>();
        if (!next) {
            ++st->free;
        }
    }
    if (next) {
        next->complete(MutexGuard(st));
    }
}

} // namespace
} // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

MutexGuard::~MutexGuard() {
    unlock();
}

void MutexGuard::unlock() {
    if (auto st = std::move(state_)) {
        detail::release(st);
    }
}

namespace detail {
namespace {

Awaitable<MutexGuard> acquire(std::shared_ptr<MutexState> st) {
    co_await throw_if_cancelled();
    auto w = std::make_shared<GrantWaiter>();
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto enqueue = [st](std::shared_ptr<GrantWaiter> w) {
        bool granted = false;
        {
            std::lock_guard lock(st->mutex);
            if (st->free > 0 && st->waiters.empty()) {
                --st->free;
                granted = true;
            } else {
                st->waiters.push_back(w, st, st->mutex);
            }
        }
        if (granted) {
            w->complete(MutexGuard(st));
        }
    };
    MutexGuard guard = co_await park<MutexGuard>(w, std::move(enqueue));
    co_return guard;
}

std::optional<MutexGuard> try_acquire(const std::shared_ptr<MutexState>& st) {
    std::lock_guard lock(st->mutex);
    if (st->free == 0 || !st->waiters.empty()) {
        return std::nullopt;
    }
    --st->free;
    return MutexGuard(st);
}

std::size_t available(const std::shared_ptr<MutexState>& st) {
    std::lock_guard lock(st->mutex);
    return st->free;
}

} // namespace
} // namespace detail

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>(1)) {}

Mutex::~Mutex() = default;

Awaitable<MutexGuard> Mutex::lock() { return detail::acquire(state_); }

std::optional<MutexGuard> Mutex::try_lock() { return detail::try_acquire(state_); }

bool Mutex::is_locked() const { return detail::available(state_) == 0; }

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::MutexState>(permits)) {}

Semaphore::~Semaphore() = default;

Awaitable<MutexGuard> Semaphore::acquire() { return detail::acquire(state_); }

std::optional<MutexGuard> Semaphore::try_acquire() { return detail::try_acquire(state_); }

std::size_t Semaphore::available() const { return detail::available(state_); }

} // namespace tolvex::rt
