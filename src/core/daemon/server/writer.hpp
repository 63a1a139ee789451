#pragma once

// Putting JSON-RPC lines on a client connection: final responses, the
// acknowledgement of a subscription, stream and progress notifications.
//
// Every line is one compact JSON value and one "\n", written whole through
// the connection's write half, with nothing buffered in between. Texts that
// came from outside never break a line: invalid UTF-8 is replaced and
// quotes, backslashes and control characters (a newline in a progress text)
// are escaped, so serialising a record cannot fail and no fallback line is
// ever needed here.
//
// Ownership of the write half: exactly one holder writes. A long-running
// operation that reports from its own task borrows the half through
// SocketProgress; one whose progress is relayed by a separate task shares it
// through a SharedWriter (a mutex around the half), and takes it back with
// respond_and_unwrap when it answers.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/daemon/protocol.hpp"
#include "core/daemon/server/stream.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::daemon {

// Writes the response as one line; the write error when it fails.
rt::Awaitable<Result<void, IoError>> write_response(WriteHalf& writer, const RpcResponse& response);

// Writes {"jsonrpc":"2.0","id":id,"result":null} (the acknowledgement of a
// subscription).
rt::Awaitable<Result<void, IoError>> write_ok_response(WriteHalf& writer, std::uint64_t id);

// Writes the notification as one line. A failed write is ignored: a stream
// notices a vanished client through its next event or end of input, and a
// long operation through the write of its final response.
rt::Awaitable<void> write_notif(WriteHalf& writer, const RpcNotification& notification);

// Writes {"jsonrpc":"2.0","method":"{method}.progress","params":{"message":text}}.
rt::Awaitable<void> send_progress_notif(WriteHalf& writer, const ProgressMethod& method,
                                        std::string_view text);

// The progress sink of a long-running operation that reports from its own
// task: each report is one progress notification, written at once, so
// progress lines and the final response come in order without a lock.
// Borrows the write half and the method name for the operation's duration.
class SocketProgress {
public:
    SocketProgress(WriteHalf& writer, const ProgressMethod& method) : writer_(writer), method_(method) {}

    rt::Awaitable<void> report(std::string text);

private:
    WriteHalf& writer_;
    const ProgressMethod& method_;
};

// The write half inside a fair mutex, shared between a long-running method
// and the task that relays its progress. Lock `mutex` before touching `half`.
struct SharedWriterState {
    explicit SharedWriterState(WriteHalf w) : half(std::move(w)) {}
    rt::Mutex mutex;
    WriteHalf half;
};
using SharedWriter = std::shared_ptr<SharedWriterState>;

SharedWriter make_shared_writer(WriteHalf writer);

// The last step of a method that used a shared writer: writes `response`
// under the lock, then takes the write half back. Fails with the write error
// (the half is dropped), or with "writer still shared" when another holder
// (a relay that has not finished) still has a copy: the response was
// written, but the connection must end, so the half is shut down then.
rt::Awaitable<Result<WriteHalf, IoError>> respond_and_unwrap(RpcResponse response, SharedWriter writer);

} // namespace tolvex::daemon
