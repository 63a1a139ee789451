#include "core/daemon/server/stream.hpp"

#include "core/base/utf8.hpp"
#include "core/daemon/protocol.hpp"
#include "core/runtime/mutex.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

namespace tolvex::daemon {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

// One read from the socket, and what a connection's line buffer holds
// while its line is no longer than this: an 8 MiB line takes a hundred and
// twenty-eight reads, an idle connection keeps little.
constexpr std::size_t kReadChunk = 64 * 1024;

// Each line longer than a chunk may grow to the limit (8 MiB) before it is
// known to be over it: kLongLinesAtOnce bounds what a burst of long lines
// costs. Such lines are rare (a command or a settings change is far
// shorter), so waiting for a turn costs the ordinary client nothing.
rt::Semaphore& long_line_permits() {
    static rt::Semaphore permits(kLongLinesAtOnce);
    return permits;
}

IoError to_io_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == asio::error::get_system_category()) {
        return IoError::from_errno(ec.value());
    }
    return IoError::other(ec.message());
}

// A connection's line buffer, mapped from the system rather than taken
// from the heap: its pages become resident only when a read writes them (a
// `ping` touches one of the sixteen of a chunk), it grows for a long line
// and shrinks back after it, and the whole buffer goes back to the system
// when the connection ends, whatever the allocator's settings.
//
// Grown for a long line, the buffer is a mapping of its own on a huge-page
// boundary, with huge pages asked for: filled page by page, an 8 MiB line
// costs two thousand page faults, which on a virtual machine take longer
// than reading the line, and while a burst of them lasts every other
// client's request waits on the process's memory map. Where the system
// gives no huge pages, the mapping is filled page by page as before.
class LineBuffer {
public:
    LineBuffer() = default;
    ~LineBuffer() { release(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Maps, grows or shrinks the buffer to `size` bytes, keeping the bytes
    // that stay inside it; false when the system has no memory (the buffer
    // is then as it was).
    bool resize(std::size_t size) {
        if (size == size_) {
            return true;
        }
        if (size >= kHugePage && size > mapped_) {
            return grow_on_huge_pages(size);
        }
        void* mapped = data_ == nullptr
                           ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                           : ::mremap(data_, mapped_, size, MREMAP_MAYMOVE);
        if (mapped == MAP_FAILED) {
            return false;
        }
        data_ = static_cast<char*>(mapped);
        size_ = size;
        mapped_ = size;
        return true;
    }
    void release() {
        if (data_ != nullptr) {
            ::munmap(data_, mapped_);
            data_ = nullptr;
            size_ = 0;
            mapped_ = 0;
        }
    }
    char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t kHugePage = 2 * 1024 * 1024;

    bool grow_on_huge_pages(std::size_t size) {
        const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
        // One huge page more than needed, so that a boundary lies inside;
        // what lies outside the aligned part goes back at once.
        void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            return false;
        }
        const auto begin = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
        if (aligned > begin) {
            ::munmap(raw, aligned - begin);
        }
        if (const std::uintptr_t end = begin + length + kHugePage; end > aligned + length) {
            ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
        }
        auto* fresh = reinterpret_cast<char*>(aligned);
        (void)::madvise(fresh, length, MADV_HUGEPAGE);
        if (data_ != nullptr) {
            std::memcpy(fresh, data_, std::min(size_, size));
            ::munmap(data_, mapped_);
        }
        data_ = fresh;
        size_ = size;
        mapped_ = length;
        return true;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    // What is mapped: at least `size_`, rounded up to huge pages when grown.
    std::size_t mapped_ = 0;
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
    ReadState(const rt::Executor& ex, std::size_t max_line)
        : socket(ex), limit(max_line), guard(std::make_shared<ReadGuard>()) {}
    // Stoppers let go of the descriptor before the socket closes it (the
    // members are destroyed after this body).
    ~ReadState() {
        const std::lock_guard lock(guard->mutex);
        guard->fd = -1;
    }
    ReadState(const ReadState&) = delete;
    ReadState& operator=(const ReadState&) = delete;
    // The bytes of the buffer from `start` to `end` are read and not yet
    // handed out; the search for a line feed resumes at `start + scanned`.
    Local::socket socket;
    std::size_t limit;
    LineBuffer buffer;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t scanned = 0;
    // Held while the buffer is grown past one chunk for a long line.
    rt::MutexGuard long_line;
    // The peer has ended its side: no more bytes will come.
    bool input_ended = false;
    // Every later read is Eof; the buffer is gone.
    bool finished = false;
    std::shared_ptr<ReadGuard> guard;

    void finish() {
        finished = true;
        buffer.release();
        long_line.unlock();
    }
    // Moves the pending bytes to the front of the buffer.
    void compact() {
        if (start > 0) {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
        }
    }
    // After a line was handed out: a buffer grown for a long line shrinks
    // back to one chunk and its permit goes to the next long line.
    void settle_after_line() {
        if (!long_line || end - start > kReadChunk) {
            return;
        }
        compact();
        if (buffer.resize(kReadChunk)) {
            long_line.unlock();
        }
    }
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
    if (st->buffer.size() == 0 && !st->buffer.resize(kReadChunk)) {
        st->finish();
        co_return Err(IoError::last_os_error());
    }
    for (;;) {
        const std::size_t pending = st->end - st->start;
        const char* first = st->buffer.data() + st->start;
        if (const void* feed = pending > st->scanned
                                   ? std::memchr(first + st->scanned, '\n', pending - st->scanned)
                                   : nullptr) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - first);
            // The bound counts the line feed.
            if (length >= st->limit) {
                st->finish();
                co_return ReadLineOutcome::TooLong;
            }
            const std::string_view text(first, length);
            if (!is_valid_utf8(text)) {
                st->finish();
                co_return Err(IoError::invalid_data("stream did not contain valid UTF-8"));
            }
            dest.append(text);
            st->start += length + 1;
            st->scanned = 0;
            st->settle_after_line();
            co_return ReadLineOutcome::Line;
        }
        st->scanned = pending;
        // Without a line feed in sight the line is at least this long, plus
        // its line feed when the stream goes on: refused before a byte more
        // is read.
        if (pending > st->limit) {
            st->finish();
            co_return ReadLineOutcome::TooLong;
        }
        if (st->input_ended) {
            if (pending == 0) {
                st->finish();
                co_return ReadLineOutcome::Eof;
            }
            // A last line without a line feed.
            const std::string_view text(first, pending);
            if (!is_valid_utf8(text)) {
                st->finish();
                co_return Err(IoError::invalid_data("stream did not contain valid UTF-8"));
            }
            dest.append(text);
            st->start = st->end;
            st->scanned = 0;
            co_return ReadLineOutcome::Line;
        }
        st->compact();
        if (st->end == st->buffer.size() && !st->long_line) {
            // A line longer than a chunk: room for all of it, up to the
            // limit and a read past it, once it is this line's turn.
            st->long_line = co_await long_line_permits().acquire();
            if (!st->buffer.resize(st->limit + kReadChunk)) {
                st->finish();
                co_return Err(IoError::last_os_error());
            }
        }
        boost::system::error_code ec;
        const std::size_t room = std::min(kReadChunk, st->buffer.size() - st->end);
        const std::size_t n = co_await st->socket.async_read_some(asio::buffer(st->buffer.data() + st->end, room),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
        st->end += n;
        if (ec == asio::error::eof) {
            st->input_ended = true;
        } else if (ec) {
            st->finish();
            co_return Err(to_io_error(ec));
        }
    }
}

} // namespace tolvex::daemon
