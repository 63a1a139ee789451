/*
 * Supplies the non-template support for spawned tasks: wording for failed joins, classification of
 * the exceptions that end them, and the check for a pending abort. TaskState passes a task's
 * exception through these helpers to choose between Cancelled and Panicked. Separately,
 * reserve_reactor_state makes descriptors and strands in bulk and drops them on return, leaving
 * Asio's reusable state behind.
 */
#include "core/runtime/executor.hpp"

#include "core/base/fd.hpp"
#include "core/base/stderr_sink.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace tolvex::rt {

std::string JoinError::display() const {
    if (kind_ == Kind::Cancelled) {
        return "task was cancelled";
    }
    return "task panicked: " + message_;
}

namespace detail {

std::string describe_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Looks only at the error code, so finish_with_exception also requires abort_requested; the same
// error without an abort request is reported as a panic.
bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void report_task_panic(std::string_view message) {
    eprint_line(std::string("[runtime] task panicked: ").append(message));
}

Awaitable<void> throw_if_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    // The second await runs only when a cancellation is pending, and reads whether this coroutine
    // lets cancellation throw.
    if (state.cancelled() != boost::asio::cancellation_type::none &&
        co_await boost::asio::this_coro::throw_if_cancelled()) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

} // namespace detail
void reserve_reactor_state(const Executor& ex) {
    constexpr rlim_t kDescriptors = 512;
    // Asio spreads its strands over 193 locks by address: this many makes
    // every one of them.
    constexpr int kStrands = 2000;
    rlimit limit{};
    // A soft limit of 256 gives 128 descriptors, and 4096 gives 512. If the limit can't be read,
    // none are made, but the strands still are.
    const rlim_t wanted = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min(kDescriptors, limit.rlim_cur / 2) : 0;
    UniqueFd source(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (source.valid()) {
        std::vector<boost::asio::posix::stream_descriptor> held;
        held.reserve(static_cast<std::size_t>(wanted));
        while (held.size() < wanted) {
            // Each duplicate has its own descriptor number, so one eventfd can be registered many
            // times.
            UniqueFd copy(::fcntl(source.get(), F_DUPFD_CLOEXEC, 0));
            if (!copy.valid()) {
                break;
            }
            boost::asio::posix::stream_descriptor watched(ex);
            boost::system::error_code ec;
            watched.assign(copy.get(), ec);
            if (ec) {
                break;
            }
            // Ownership passes to watched only after assign succeeds; on failure copy still closes
            // the descriptor.
            copy.release();
            held.push_back(std::move(watched));
        }
    }
    // Holding the strands together keeps their addresses distinct.
    std::vector<boost::asio::strand<Executor>> strands;
    strands.reserve(kStrands);
    for (int i = 0; i < kStrands; ++i) {
        strands.push_back(boost::asio::make_strand(ex));
    }
}

} // namespace tolvex::rt
