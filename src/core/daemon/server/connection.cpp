#include "core/daemon/server/connection.hpp"

#include "core/base/text.hpp"
#include "core/daemon/server/handlers.hpp"
#include "core/daemon/server/writer.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <variant>

namespace tolvex::daemon {

namespace {

// Whether `params` asks for an upgrade restart: only the JSON value true.
bool restart_for_upgrade(const json::Value& params) {
    if (!params.is_object()) {
        return false;
    }
    auto found = params.find("restart_for_upgrade");
    return found != params.end() && found->is_boolean() && found->get<bool>();
}

// How one turn of the loop ended.
struct Ended {
    Result<void, IoError> result;
};
struct GoOn {};
using Turn = std::variant<GoOn, Ended>;

Ended ok() {
    return Ended{Result<void, IoError>{}};
}

Ended failed(IoError e) {
    return Ended{Err(std::move(e))};
}

// Ends the connection's wait for its next request when the daemon shuts
// down. The loop waits on the socket alone (a wait on two things at once
// for every request would cost each request several hand-offs between the
// runtime's threads); this watcher, one task per connection, waits for the
// shutdown broadcast, then marks the stop and shuts the socket's read side
// down, which ends a pending read as at end of input. The loop checks the
// mark after every read, so nothing read after the broadcast is served.
class ShutdownWatch {
public:
    ShutdownWatch(const rt::Executor& ex, ReadStopper reads, const ShutdownReceiver& shutdown)
        : state_(std::make_shared<State>()) {
        state_->reads = std::move(reads);
        // A new receiver sees only later messages: one already waiting for
        // the loop's own receiver counts as given.
        auto later = shutdown.resubscribe();
        if (shutdown.pending() > 0) {
            state_->requested.store(true);
        }
        task_ = rt::spawn(ex, watch(state_, std::move(later)));
    }
    ~ShutdownWatch() { task_.abort(); }
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

    bool requested() const { return state_->requested.load(); }

private:
    struct State {
        std::atomic<bool> requested{false};
        ReadStopper reads;
    };

    static rt::Awaitable<void> watch(std::shared_ptr<State> state, ShutdownReceiver shutdown) {
        // Any outcome of the receive (message, lag, closed) is the signal.
        (void)co_await shutdown.recv();
        state->requested.store(true);
        state->reads.stop();
    }

    std::shared_ptr<State> state_;
    rt::JoinHandle<void> task_;
};

// Serves one request that passed every check, with the write half in
// `writer`. An inline method may keep the half: `writer` is then empty.
rt::Awaitable<Turn> serve(RpcRequest request, std::optional<WriteHalf>& writer, ReadHalf& reader,
                          ConnectionContext& ctx) {
    // What the params may carry is judged here, once, for every method of
    // both tables, before the method reads them.
    const InlineMethod* inline_method = nullptr;
    if (ctx.inline_methods != nullptr) {
        auto found = ctx.inline_methods->find(request.method);
        inline_method = found == ctx.inline_methods->end() ? nullptr : &found->second;
    }
    const MethodParams* declared =
        inline_method != nullptr ? &inline_method->params : find_handler_params(request.method);
    if (declared != nullptr) {
        if (auto refused = declared->refusal(request.method, request.params)) {
            auto written = co_await write_response(
                *writer, RpcResponse::error_response(request.id, kCodeInvalidParams, std::move(*refused)));
            if (!written) {
                co_return failed(std::move(written).error());
            }
            co_return GoOn{};
        }
    }
    auto progress = ProgressMethod::for_rpc(request.method);
    if (inline_method != nullptr) {
        InlineCall call{std::move(*writer),       request.id, std::move(request.params),
                        std::move(progress),      ctx.app,    *ctx.daemon_log_path,
                        reader,                   ctx.shutdown_rx};
        writer.reset();
        InlineOutcome outcome = co_await inline_method->fn(std::move(call));
        if (outcome.writer) {
            writer = std::move(outcome.writer);
            co_return GoOn{};
        }
        if (outcome.error) {
            co_return failed(std::move(*outcome.error));
        }
        co_return ok();
    }
    RpcResponse response;
    if (auto handler = find_handler(request.method)) {
        HandlerContext context{ctx.app, request.params, *ctx.daemon_log_path, request.id};
        response = co_await handler(context);
    } else {
        // check_request already refused names nobody serves; kept for a
        // table that changes under a running check.
        response = RpcResponse::error_response(request.id, kCodeMethodNotFound,
                                               "unknown method: " + request.method);
    }
    auto written = co_await write_response(*writer, response);
    if (!written) {
        co_return failed(std::move(written).error());
    }
    if (request.method == "shutdown") {
        if (restart_for_upgrade(request.params)) {
            ctx.upgrade_requested->store(true);
        }
        ctx.shutdown_tx.send(ShutdownMessage{});
        co_return ok();
    }
    co_return GoOn{};
}

rt::Awaitable<Result<void, IoError>> serve_lines(ReadHalf& reader, std::optional<WriteHalf>& writer,
                                                 const ShutdownWatch& stop, ConnectionContext& ctx) {
    RequestContext checks;
    checks.peer_trusted = ctx.trusted;
    const InlineMethods* inline_methods = ctx.inline_methods;
    checks.method_known = [inline_methods](std::string_view method) {
        return find_handler(method) != nullptr ||
               (inline_methods != nullptr && inline_methods->contains(method));
    };
    std::string line;
    for (;;) {
        line.clear();
        if (stop.requested()) {
            co_return Result<void, IoError>{};
        }
        auto outcome = co_await read_line_bounded(reader, line);
        if (stop.requested()) {
            co_return Result<void, IoError>{};
        }
        if (!outcome) {
            co_return Err(std::move(outcome).error());
        }
        if (*outcome == ReadLineOutcome::Eof) {
            co_return Result<void, IoError>{};
        }
        if (*outcome == ReadLineOutcome::TooLong) {
            // Answered once; the rest of the line is never read.
            const auto refusal = line_too_long_refusal();
            (void)co_await write_response(*writer, refusal.response);
            co_return Result<void, IoError>{};
        }
        const auto text = trim(line);
        if (text.empty()) {
            continue;
        }
        auto checked = check_request(text, checks);
        if (auto* refusal = std::get_if<Refusal>(&checked)) {
            auto written = co_await write_response(*writer, refusal->response);
            if (!written) {
                co_return Err(std::move(written).error());
            }
            continue;
        }
        auto turn = co_await serve(std::get<RpcRequest>(std::move(checked)), writer, reader, ctx);
        if (auto* ended = std::get_if<Ended>(&turn)) {
            co_return std::move(ended->result);
        }
    }
}

} // namespace

InlineOutcome inline_outcome(Result<WriteHalf, IoError> back) {
    if (!back) {
        return InlineOutcome{std::nullopt, std::move(back).error()};
    }
    return InlineOutcome{std::move(*back), std::nullopt};
}

rt::Awaitable<InlineOutcome> answer_inline(WriteHalf writer, const RpcResponse& response) {
    auto written = co_await write_response(writer, response);
    if (!written) {
        co_return InlineOutcome{std::nullopt, std::move(written).error()};
    }
    co_return InlineOutcome{std::move(writer), std::nullopt};
}

rt::Awaitable<InlineOutcome> answer_inline(SharedWriter writer, RpcResponse response) {
    co_return inline_outcome(co_await respond_and_unwrap(std::move(response), std::move(writer)));
}

rt::Awaitable<Result<void, IoError>> handle_connection(UniqueFd stream, ConnectionContext ctx) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto halves = split_stream(std::move(stream), ex, kMaxRequestLineBytes);
    if (!halves) {
        co_return Err(std::move(halves).error());
    }
    ReadHalf reader = std::move(halves->first);
    std::optional<WriteHalf> writer = std::move(halves->second);
    const ShutdownWatch stop(ex, reader.stopper(), ctx.shutdown_rx);
    auto result = co_await serve_lines(reader, writer, stop, ctx);
    if (writer) {
        writer->shutdown();
    }
    co_return result;
}

rt::Awaitable<void> run_connection(UniqueFd stream, std::shared_ptr<PeerAuthenticator> auth,
                                   rt::BlockingPool& pool, DaemonLogSender log, ConnectionContext ctx) {
    bool trusted = true;
    if (auth && auth->has_requirement()) {
        const int fd = stream.get();
        auto check = [auth, fd] { return auth->authenticate_fd(fd); };
        std::optional<Result<void, PeerAuthError>> verdict;
        std::string failure;
        try {
            verdict.emplace(co_await rt::run_blocking(pool, std::move(check)));
        } catch (...) {
            auto error = std::current_exception();
            if (rt::detail::is_operation_aborted(error)) {
                // The connection task itself is being aborted: nothing to serve.
                throw;
            }
            failure = rt::detail::describe_exception(error);
        }
        if (!verdict) {
            try_log_daemon(log, logs::LogLevel::Warn,
                           "[daemon] Peer-auth task failed (" + failure + "); rejecting fail-closed");
            trusted = false;
        } else if (!*verdict) {
            try_log_daemon(log, logs::LogLevel::Warn,
                           "[daemon] Rejected untrusted socket peer: " + verdict->error().display());
            trusted = false;
        }
    }
    ctx.trusted = trusted;
    auto served = co_await handle_connection(std::move(stream), std::move(ctx));
    if (!served) {
        try_log_daemon(log, logs::LogLevel::Warn, "[daemon] Connection error: " + served.error().display());
    }
}

} // namespace tolvex::daemon
