#include "core/runtime/mutex.hpp"

#include <vector>

namespace tolvex::rt {

namespace detail {

struct MutexState {
    std::mutex mutex;
    bool locked = false;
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
            st->locked = false;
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

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

Mutex::~Mutex() = default;

Awaitable<MutexGuard> Mutex::lock() {
    auto st = state_;
    co_await detail::throw_if_cancelled();
    auto w = std::make_shared<detail::GrantWaiter>();
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto enqueue = [st](std::shared_ptr<detail::GrantWaiter> w) {
        bool granted = false;
        {
            std::lock_guard lock(st->mutex);
            if (!st->locked && st->waiters.empty()) {
                st->locked = true;
                granted = true;
            } else {
                st->waiters.push_back(w, st, st->mutex);
            }
        }
        if (granted) {
            w->complete(MutexGuard(st));
        }
    };
    MutexGuard guard = co_await detail::park<MutexGuard>(w, std::move(enqueue));
    co_return guard;
}

std::optional<MutexGuard> Mutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked || !state_->waiters.empty()) {
        return std::nullopt;
    }
    state_->locked = true;
    return MutexGuard(state_);
}

bool Mutex::is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

} // namespace tolvex::rt
