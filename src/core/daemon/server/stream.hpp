#pragma once

// The two halves of one client connection on the daemon socket.
//
// A connected stream socket is split into a read half, which the request
// loop (and a subscription, while it owns the connection) reads lines from,
// and a write half, which has one owner at a time: the request loop, an
// inline method, a progress relay, or a shared writer (writer.hpp). Each
// half has its own descriptor (the write half's is a duplicate), so the two
// may be used from different tasks at once. The connection's socket closes
// when both halves are gone; the request loop shuts the write direction down
// when the connection ends, so that the client sees end of input even while
// another task still holds a copy of the descriptor.
//
// Reading is bounded: read_line_bounded returns one line of at most the
// limit given at split time (its line feed counted), the end of the stream,
// or TooLong as soon as the line is certain to exceed the limit; the bytes
// beyond the limit are never buffered. A connection holds one read chunk
// (64 KiB); a line longer than that grows its buffer up to the limit plus a
// chunk, and only a few connections of the process may do so at once (the
// others wait their turn), so a burst of long lines costs a fixed amount of
// memory however many clients send them.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace tolvex::daemon {

namespace detail {
struct ReadState;
struct WriteState;
struct ReadGuard;
} // namespace detail

// Ends the reading of one read half from any thread: its socket's read side
// is shut down, so that a pending read ends as at end of input. Does
// nothing once the half is gone (it never touches a closed descriptor).
// Copies stop the same half.
class ReadStopper {
public:
    ReadStopper() = default;
    explicit ReadStopper(std::shared_ptr<detail::ReadGuard> guard) : guard_(std::move(guard)) {}

    void stop() const noexcept;

private:
    std::shared_ptr<detail::ReadGuard> guard_;
};

// How many connections of the process may hold a line longer than one read
// chunk (64 KiB) at once; the others wait for their turn to read on.
inline constexpr std::size_t kLongLinesAtOnce = 4;

// What read_line_bounded found.
enum class ReadLineOutcome {
    // A line was appended to the destination (without its line feed; a last
    // line without one is delivered too).
    Line,
    // The stream ended with no bytes pending.
    Eof,
    // The line would exceed the limit; nothing was appended. The half is
    // finished: every later read is Eof.
    TooLong,
};

class ReadHalf {
public:
    ReadHalf();
    ReadHalf(ReadHalf&&) noexcept;
    ReadHalf& operator=(ReadHalf&&) noexcept;
    ~ReadHalf();

    explicit ReadHalf(std::unique_ptr<detail::ReadState> state);
    detail::ReadState* state() const noexcept { return state_.get(); }

    // What stops this half's reads from another thread; an empty stopper
    // for an empty half.
    ReadStopper stopper() const;

private:
    std::unique_ptr<detail::ReadState> state_;
};

class WriteHalf {
public:
    WriteHalf();
    WriteHalf(WriteHalf&&) noexcept;
    WriteHalf& operator=(WriteHalf&&) noexcept;
    ~WriteHalf();

    bool valid() const noexcept { return state_ != nullptr; }

    // Writes all of `bytes` (no buffering, no flush); the first error fails
    // it, and a write the peer accepts no byte of is "write zero". The
    // caller owns the half exclusively while this runs.
    rt::Awaitable<Result<void, IoError>> write_all(std::string bytes);

    // Ends the write direction: the peer reads end of input. Later writes
    // fail. Idempotent; errors (a peer already gone) are ignored.
    void shutdown() noexcept;

    explicit WriteHalf(std::unique_ptr<detail::WriteState> state);

private:
    std::unique_ptr<detail::WriteState> state_;
};

// Splits the connected stream socket `fd` into its halves, bound to `ex`.
// Reads of the read half are bounded by `max_line_bytes`. Fails only when the
// descriptor cannot be duplicated.
Result<std::pair<ReadHalf, WriteHalf>, IoError> split_stream(UniqueFd fd, const rt::Executor& ex,
                                                             std::size_t max_line_bytes);

// Reads the next line into `dest` (appended; the caller empties it first).
// A read error fails, and so does a line that is not valid UTF-8 (kind
// InvalidData; `dest` unchanged). Cancel-safe only in the sense that a
// cancelled read loses what it had consumed: the caller ends the connection
// then anyway.
rt::Awaitable<Result<ReadLineOutcome, IoError>> read_line_bounded(ReadHalf& reader, std::string& dest);

} // namespace tolvex::daemon
