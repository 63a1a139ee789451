#include "core/daemon/server/stream.hpp"

#include "core/daemon/protocol.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <variant>

namespace tolvex::daemon {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

// One read from the socket; large enough that an 8 MiB line takes a few
// hundred reads, small enough to keep idle connections cheap.
constexpr std::size_t kReadChunk = 64 * 1024;

IoError to_io_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == asio::error::get_system_category()) {
        return IoError::from_errno(ec.value());
    }
    return IoError::other(ec.message());
}

// A connection's read buffer, mapped from the system rather than taken
// from the heap: its pages become resident only when a read writes them (a
// `ping` touches one of the sixteen, where a zero-filled heap buffer made
// every idle connection cost all sixteen), and the whole buffer goes back
// to the system when the connection ends.
class ReadChunk {
public:
    ReadChunk() = default;
    ~ReadChunk() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }
    ReadChunk(const ReadChunk&) = delete;
    ReadChunk& operator=(const ReadChunk&) = delete;

    // Maps the buffer on first use; false when the system has no memory.
    bool ensure(std::size_t size) {
        if (data_ != nullptr) {
            return true;
        }
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return false;
        }
        data_ = static_cast<char*>(mapped);
        size_ = size;
        return true;
    }
    char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

namespace detail {

// The read half's descriptor as its stoppers see it: -1 once the half is
// gone.
struct ReadGuard {
    std::mutex mutex;
    int fd = -1;
};

struct ReadState {
    ReadState(const rt::Executor& ex, std::size_t limit)
        : socket(ex), framer(limit), guard(std::make_shared<ReadGuard>()) {}
    // Stoppers let go of the descriptor before the socket closes it (the
    // members are destroyed after this body).
    ~ReadState() {
        const std::lock_guard lock(guard->mutex);
        guard->fd = -1;
    }
    ReadState(const ReadState&) = delete;
    ReadState& operator=(const ReadState&) = delete;
    Local::socket socket;
    LineFramer framer;
    ReadChunk chunk;
    bool finished = false;
    std::shared_ptr<ReadGuard> guard;
};

// The write half's descriptor is handed to the reactor only when a write
// has to wait for room: registered, a duplicate of the connection's socket
// is reported readable with every request that arrives, and each report
// costs the runtime another queued event and a thread woken for nothing.
struct WriteState {
    WriteState(const rt::Executor& ex, UniqueFd descriptor) : executor(ex), fd(std::move(descriptor)) {}
    int native() { return socket ? socket->native_handle() : fd.get(); }
    // The descriptor as a socket of the reactor's, made on first need.
    Result<Local::socket*, IoError> waitable() {
        if (!socket) {
            boost::system::error_code ec;
            Local::socket made(executor);
            made.assign(Local(), fd.get(), ec);
            if (ec) {
                return Err(to_io_error(ec));
            }
            fd.release();
            socket.emplace(std::move(made));
        }
        return &*socket;
    }
    rt::Executor executor;
    UniqueFd fd;
    std::optional<Local::socket> socket;
};

} // namespace detail

ReadHalf::ReadHalf() = default;
ReadHalf::ReadHalf(ReadHalf&&) noexcept = default;
ReadHalf& ReadHalf::operator=(ReadHalf&&) noexcept = default;
ReadHalf::~ReadHalf() = default;
ReadHalf::ReadHalf(std::unique_ptr<detail::ReadState> state) : state_(std::move(state)) {}

ReadStopper ReadHalf::stopper() const {
    return state_ ? ReadStopper(state_->guard) : ReadStopper();
}

void ReadStopper::stop() const noexcept {
    if (!guard_) {
        return;
    }
    const std::lock_guard lock(guard_->mutex);
    if (guard_->fd >= 0) {
        ::shutdown(guard_->fd, SHUT_RD);
    }
}

WriteHalf::WriteHalf() = default;
WriteHalf::WriteHalf(WriteHalf&&) noexcept = default;
WriteHalf& WriteHalf::operator=(WriteHalf&&) noexcept = default;
WriteHalf::~WriteHalf() = default;
WriteHalf::WriteHalf(std::unique_ptr<detail::WriteState> state) : state_(std::move(state)) {}

rt::Awaitable<Result<void, IoError>> WriteHalf::write_all(std::string bytes) {
    if (!state_) {
        co_return Err(IoError::other("write half released"));
    }
    // Most answers fit in the socket's buffer at once: written here, they
    // need no trip through the scheduler (and no other thread woken to
    // resume this task). What does not fit is written as room appears.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(state_->native(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return Err(IoError::last_os_error());
        }
        break;
    }
    if (sent == bytes.size()) {
        co_return Result<void, IoError>{};
    }
    auto socket = state_->waitable();
    if (!socket) {
        co_return Err(std::move(socket).error());
    }
    boost::system::error_code ec;
    const std::size_t written =
        co_await asio::async_write(**socket, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Err(to_io_error(ec));
    }
    if (written != bytes.size() - sent) {
        co_return Err(IoError::other("write zero"));
    }
    co_return Result<void, IoError>{};
}

void WriteHalf::shutdown() noexcept {
    if (!state_ || state_->native() < 0) {
        return;
    }
    (void)::shutdown(state_->native(), SHUT_WR);
}

Result<std::pair<ReadHalf, WriteHalf>, IoError> split_stream(UniqueFd fd, const rt::Executor& ex,
                                                             std::size_t max_line_bytes) {
    UniqueFd write_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!write_fd) {
        return Err(IoError::last_os_error());
    }
    auto read_state = std::make_unique<detail::ReadState>(ex, max_line_bytes);
    auto write_state = std::make_unique<detail::WriteState>(ex, std::move(write_fd));
    boost::system::error_code ec;
    read_state->socket.assign(Local(), fd.get(), ec);
    if (ec) {
        return Err(to_io_error(ec));
    }
    read_state->guard->fd = fd.release();
    return std::pair<ReadHalf, WriteHalf>{ReadHalf(std::move(read_state)), WriteHalf(std::move(write_state))};
}

rt::Awaitable<Result<ReadLineOutcome, IoError>> read_line_bounded(ReadHalf& reader, std::string& dest) {
    auto* st = reader.state();
    if (st == nullptr || st->finished) {
        co_return ReadLineOutcome::Eof;
    }
    for (;;) {
        auto next = st->framer.next();
        if (auto* line = std::get_if<LineFramer::Line>(&next)) {
            dest += line->text;
            co_return ReadLineOutcome::Line;
        }
        if (std::holds_alternative<LineFramer::TooLong>(next)) {
            st->finished = true;
            co_return ReadLineOutcome::TooLong;
        }
        if (std::holds_alternative<LineFramer::InvalidUtf8>(next)) {
            st->finished = true;
            co_return Err(IoError::invalid_data("stream did not contain valid UTF-8"));
        }
        if (std::holds_alternative<LineFramer::End>(next)) {
            st->finished = true;
            co_return ReadLineOutcome::Eof;
        }
        if (!st->chunk.ensure(kReadChunk)) {
            st->finished = true;
            co_return Err(IoError::last_os_error());
        }
        boost::system::error_code ec;
        const std::size_t n = co_await st->socket.async_read_some(
            asio::buffer(st->chunk.data(), st->chunk.size()), asio::redirect_error(asio::use_awaitable, ec));
        st->framer.feed(std::string_view(st->chunk.data(), n));
        if (ec == asio::error::eof) {
            st->framer.finish();
        } else if (ec) {
            st->finished = true;
            co_return Err(to_io_error(ec));
        }
    }
}

} // namespace tolvex::daemon
