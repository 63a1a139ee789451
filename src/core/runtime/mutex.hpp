#pragma once

// A fair asynchronous mutex: coroutines that wait get the lock in the order
// they asked for it (FIFO), and an unlock hands it straight to the oldest
// waiter, so try_lock() cannot overtake a queue. A Semaphore is the same
// with a fixed number of holders at once.
//
//   auto guard = co_await app_mutex.lock();   // held until guard is destroyed
//
// Holding the lock across co_await is the point of this type; it never
// blocks a thread. The mutex is not recursive: locking it again from the
// task that holds it waits forever.
//
// Ownership: a MutexGuard keeps the mutex's state alive, so a guard may
// outlive the Mutex object itself. Thread-safe; a waiting coroutine resumes
// on its own executor. A task aborted while waiting leaves the queue without
// taking the lock.

#include "core/runtime/executor.hpp"
#include "core/runtime/wait_queue.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvex::rt {

namespace detail {
struct MutexState;
} // namespace detail

// Proof of holding a Mutex; unlocks on destruction. Move-only.
class MutexGuard {
public:
    MutexGuard() = default; // holds nothing
    MutexGuard(MutexGuard&& other) noexcept = default;
    MutexGuard& operator=(MutexGuard&& other) noexcept;
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard();

    // Whether this guard holds the lock.
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases the lock early (the guard then holds nothing).
    void unlock();

    explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::MutexState> state_;
};

class Mutex {
public:
    Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex();

    // Waits for the lock (FIFO). Throws system_error(operation_aborted) when
    // the task is aborted while waiting.
    Awaitable<MutexGuard> lock();

    // The lock if it is free and nobody is waiting for it; nullopt otherwise.
    std::optional<MutexGuard> try_lock();

    // Whether the lock is held right now (for diagnostics and tests).
    bool is_locked() const;

private:
    std::shared_ptr<detail::MutexState> state_;
};

// At most `permits` holders at once, served like the Mutex: waiters in the
// order they asked, a released permit handed straight to the oldest. A
// permit is a MutexGuard; destroying it gives the permit back.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // Waits for a permit (FIFO). Throws system_error(operation_aborted) when
    // the task is aborted while waiting.
    Awaitable<MutexGuard> acquire();

    // A permit if one is free and nobody is waiting; nullopt otherwise.
    std::optional<MutexGuard> try_acquire();

    // How many permits are free right now (for diagnostics and tests).
    std::size_t available() const;

private:
    std::shared_ptr<detail::MutexState> state_;
};

} // namespace tolvex::rt
