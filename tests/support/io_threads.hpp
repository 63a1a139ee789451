#pragma once

// IoThreads: runs an io_context on threads of its own, the way the daemon
// runs its tasks, so that timers, socket completions and blocking-pool
// results resume on any of several threads.
//
//   boost::asio::io_context io;
//   test::IoThreads runners(io);              // declared after what tasks use
//   auto value = runners.run(some_task());    // waits for the task's end
//
// A test may still drive the context from its own thread as well (it is
// one more runner then). Declare the runners after everything the tasks
// touch, so that the threads are joined before those go; the destructor
// stops the context, joins the threads and leaves the context restartable.

#include "core/runtime/executor.hpp"
#include "core/runtime/runtime_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvex::test {

class IoThreads {
public:
    explicit IoThreads(boost::asio::io_context& io, int count = 3)
        : io_(io), work_(boost::asio::make_work_guard(io)) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([&io] {
                // Like the daemon's: blocking work seen here is counted.
                rt::RuntimeThread runtime_thread;
                io.run();
            });
        }
    }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;
    ~IoThreads() { stop(); }

    // Stops the context and joins the threads (once).
    void stop() {
        if (threads_.empty()) {
            return;
        }
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
        io_.restart();
    }

    // Runs `task` on the context and waits, on the calling thread, for its
    // end; returns its value or rethrows what it threw. The deadline is
    // generous: a passing test never comes near it.
    template <class T>
    T run(rt::Awaitable<T> task, std::chrono::seconds deadline = std::chrono::seconds(120)) {
        std::promise<T> promise;
        auto result = promise.get_future();
        (void)rt::spawn(io_.get_executor(),
                        [](rt::Awaitable<T> t, std::promise<T> p) -> rt::Awaitable<void> {
                            try {
                                if constexpr (std::is_void_v<T>) {
                                    co_await std::move(t);
                                    p.set_value();
                                } else {
                                    p.set_value(co_await std::move(t));
                                }
                            } catch (...) {
                                p.set_exception(std::current_exception());
                            }
                        }(std::move(task), std::move(promise)));
        if (result.wait_for(deadline) != std::future_status::ready) {
            throw std::runtime_error("IoThreads::run: the task did not finish in time");
        }
        return result.get();
    }

private:
    boost::asio::io_context& io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

} // namespace tolvex::test
