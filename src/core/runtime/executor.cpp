#include "core/runtime/executor.hpp"

#include "core/base/stderr_sink.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>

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
    if (state.cancelled() != boost::asio::cancellation_type::none &&
        co_await boost::asio::this_coro::throw_if_cancelled()) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

} // namespace detail
} // namespace tolvex::rt
