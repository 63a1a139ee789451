/*
 * Serialises JSON-RPC records and hands each one, its newline already appended, to the write half
 * in a single call. Responses return a write error to the caller, while notifications drop it. A
 * half that was wrapped for sharing comes back out through respond_and_unwrap.
 */
#include "core/daemon/server/writer.hpp"

#include "core/base/json.hpp"

namespace tolvex::daemon {

rt::Awaitable<Result<void, IoError>> write_response(WriteHalf& writer, const RpcResponse& response) {
    std::string line = to_line(response);
    line += '\n';
    co_return co_await writer.write_all(std::move(line));
}

rt::Awaitable<Result<void, IoError>> write_ok_response(WriteHalf& writer, std::uint64_t id) {
    const auto response = RpcResponse::ok(id);
    co_return co_await write_response(writer, response);
}

rt::Awaitable<void> write_notif(WriteHalf& writer, const RpcNotification& notification) {
    std::string line = to_line(notification);
    line += '\n';
    (void)co_await writer.write_all(std::move(line));
}

rt::Awaitable<void> send_progress_notif(WriteHalf& writer, const ProgressMethod& method,
                                        std::string_view text) {
    json::Value params = json::Value::object();
    params["message"] = std::string(text);
    const auto notification = RpcNotification::make(method.name(), std::move(params));
    co_await write_notif(writer, notification);
}

rt::Awaitable<void> SocketProgress::report(std::string text) {
    co_await send_progress_notif(writer_, method_, text);
}

SharedWriter make_shared_writer(WriteHalf writer) {
    return std::make_shared<SharedWriterState>(std::move(writer));
}

rt::Awaitable<Result<WriteHalf, IoError>> respond_and_unwrap(RpcResponse response, SharedWriter writer) {
    // A relay writes under this same mutex, so a progress line already begun is finished before
    // the response starts.
    auto guard = co_await writer->mutex.lock();
    auto written = co_await write_response(writer->half, response);
    if (!written) {
        co_return Err(std::move(written).error());
    }
    // Only the last holder may take the half: a relay still holding a copy
    // could otherwise write into whatever the connection does next. The
    // connection ends instead, so its client sees end of input.
    if (writer.use_count() != 1) {
        writer->half.shutdown();
        co_return Err(IoError::other("writer still shared"));
    }
    // Only the half is moved out. The mutex stays in the shared state because `guard` still has to
    // unlock it, and the `writer` parameter keeps that state alive until then.
    WriteHalf half = std::move(writer->half);
    co_return std::move(half);
}

} // namespace tolvex::daemon
