#pragma once

// One client connection of the daemon socket: the request loop.
//
// The loop reads one request per line (at most 8 MiB, its line feed
// counted), checks it and serves it, writing exactly one final response
// before it reads the next line; requests of one connection are therefore
// served strictly one after the other. Checks, in order, each answered with
// one error response after which the loop goes on (see check_request in
// daemon/protocol.hpp for the texts):
//   a line over the limit      -32058, id null; the connection then ends
//   a line of white space only no answer at all
//   not a readable request     -32602 "invalid JSON: ...", id null
//   untrusted peer             -32056 (every request, ping included)
//   jsonrpc other than "2.0"   -32602
//   params neither object nor null -32602
//   protocol version not 39    -32057 (ping, shutdown, server_info and
//                              release_global_resources are exempt)
//   unknown method             -32601
// A method is then served by one of the connection's inline methods (which
// take the write half over and may give it back) or by the method table
// (handlers.hpp). After the answer to `shutdown` has been written, the
// upgrade flag is set when its params hold "restart_for_upgrade": true (the
// JSON value, not a string), one shutdown message is broadcast, and the
// connection ends.
//
// The loop ends with success on end of input, on the shutdown broadcast
// (a wait for the next line ends at once; a request being served is answered
// first, and nothing read after the broadcast is served), after the answer to an over-long
// line or to `shutdown`, and when an inline method keeps the write half
// without an error; with an I/O error when reading fails (also on a line that
// is not UTF-8), when an answer cannot be written, or when an inline method
// reports one. The write direction is shut down when the loop ends.
//
// The loop never holds the application mutex; handlers and inline methods
// lock it as they need it.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/daemon/protocol.hpp"
#include "core/daemon/server/method_params.hpp"
#include "core/daemon/server/peer_auth.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/daemon/server/stream.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tolvex::daemon {

// What an inline method receives: the write half (moved in), the request,
// its progress method name, and the connection's shared state. `reader` and
// `shutdown` belong to the loop and stay valid while the method runs; only
// subscriptions use them (to notice an unsubscribe or end of input, and the
// daemon's shutdown).
struct InlineCall {
    WriteHalf writer;
    std::uint64_t id = 0;
    json::Value params;
    ProgressMethod progress;
    SharedApp app;
    const std::filesystem::path& daemon_log_path;
    ReadHalf& reader;
    ShutdownReceiver& shutdown;
};

// What an inline method gives back: the write half, when the connection goes
// on (a subscription never gives it back), and the error that ends the
// connection, if any.
struct InlineOutcome {
    std::optional<WriteHalf> writer;
    std::optional<IoError> error;
};

// The last step of every inline method that answers: the response written,
// then the write half handed back to the loop, or the write error that ends
// the connection.
rt::Awaitable<InlineOutcome> answer_inline(WriteHalf writer, const RpcResponse& response);
// The same for a write half shared with a progress relay: written under the
// lock and taken back (respond_and_unwrap, with its errors).
rt::Awaitable<InlineOutcome> answer_inline(SharedWriter writer, RpcResponse response);
// The write half a method took back itself after answering, or the error.
InlineOutcome inline_outcome(Result<WriteHalf, IoError> back);

using InlineMethodFn = rt::Awaitable<InlineOutcome> (*)(InlineCall);
// A method the loop serves itself, with the members its params may carry.
struct InlineMethod {
    InlineMethod(InlineMethodFn fn, MethodParams params) : fn(fn), params(std::move(params)) {}
    InlineMethodFn fn;
    MethodParams params;
};
using InlineMethods = std::unordered_map<std::string_view, InlineMethod>;

// What the loop receives from its connection task.
struct ConnectionContext {
    SharedApp app;
    // The daemon's shutdown signal: a sender for `shutdown`, and this
    // connection's own receiver.
    ShutdownSender shutdown_tx;
    ShutdownReceiver shutdown_rx;
    std::shared_ptr<const std::filesystem::path> daemon_log_path;
    // Set once, by `shutdown` with restart_for_upgrade true; read by the
    // server's teardown.
    std::shared_ptr<std::atomic<bool>> upgrade_requested;
    // The peer check's verdict.
    bool trusted = false;
    // The methods the loop serves itself; none when null.
    const InlineMethods* inline_methods = nullptr;
};

// Serves the connected stream `stream` until the connection ends (see the
// header comment). Runs on the calling task's executor.
rt::Awaitable<Result<void, IoError>> handle_connection(UniqueFd stream, ConnectionContext ctx);

// The whole life of one accepted connection: the peer check on the blocking
// pool (when the authenticator carries a requirement; a failed check is
// logged "[daemon] Rejected untrusted socket peer: {}", a check that threw
// "[daemon] Peer-auth task failed ({}); rejecting fail-closed", and the peer
// is untrusted), then handle_connection with the verdict, whose I/O error is
// logged "[daemon] Connection error: {}". Never fails.
rt::Awaitable<void> run_connection(UniqueFd stream, std::shared_ptr<PeerAuthenticator> auth,
                                   rt::BlockingPool& pool, DaemonLogSender log, ConnectionContext ctx);

} // namespace tolvex::daemon
