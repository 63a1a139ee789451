/*
 * Probes whether a child or backing service is ready, in two ways that share the same single
 * attempts. A list of checks runs one after another under one deadline, and each check is retried
 * with growing pauses until it passes. For a dev server, one coroutine races detection, the child
 * leaving Starting, and a deadline, and whichever finishes first decides the outcome. Detection
 * follows the ready signal alone when no health URL is set; otherwise it polls over HTTP and lets
 * the ready line loosen what counts as an answer. A shared last-error slot carries the latest
 * probe failure from the detection branch to the timeout report.
 */
#include "core/process/readiness.hpp"

#include "core/runtime/cancel.hpp"
#include "core/runtime/select.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <mutex>

namespace tolvex::process {

namespace asio = boost::asio;
using logs::LogLevel;

namespace {

// Never completes; ends only by cancellation.
rt::Awaitable<void> forever() {
    // The token is local and nothing here cancels it, so awaiting it parks the coroutine. A select
    // branch uses this to step aside and leave the decision to the other branches.
    rt::CancellationToken never;
    co_await never.cancelled();
}


// A missing receiver fails at once rather than waiting, so under wait_all such a check is retried
// until the deadline and then reported with this text.
rt::Awaitable<Result<void, std::string>> attempt_pattern(ReadyLineReceiver* rx, const rt::Clock& clock) {
    if (rx == nullptr) {
        co_return Err(std::string("no process-level ready pattern was configured"));
    }
    // The match may have arrived before this attempt, so the current value is read before waiting
    // for a change.
    if (rx->borrow().has_value()) {
        co_return Result<void, std::string>{};
    }
    auto r = co_await rt::select(rx->changed(), clock.sleep_for(std::chrono::seconds(1)));
    if (r.index() == 1) {
        co_return Err(std::string("stdout pattern did not match in time"));
    }
    if (!std::get<0>(r)) {
        co_return Err(std::string("stdout pattern channel closed"));
    }
    // A change alone is no match, because the watched optional may still be empty; only a held
    // line passes.
    if (rx->borrow().has_value()) {
        co_return Result<void, std::string>{};
    }
    co_return Err(std::string("stdout pattern not matched after change"));
}

// Select index 0 is the connection's result and index 1 the one-second timer, so a port that
// neither accepts nor refuses costs one second per attempt.
rt::Awaitable<Result<void, std::string>> attempt_tcp(std::uint16_t port, const rt::Clock& clock) {
    auto r = co_await rt::select(connect_loopback(port), clock.sleep_for(std::chrono::seconds(1)));
    if (r.index() == 1) {
        co_return Err(std::string("tcp connect timed out"));
    }
    const auto& connected = std::get<0>(r);
    if (!connected) {
        co_return Err(fmt::format("tcp connect failed: {}", connected.error().display()));
    }
    co_return Result<void, std::string>{};
}

// `answered` is set when the server took the request: it gave a status, or
// kept the request past the time-out.
rt::Awaitable<Result<void, std::string>> attempt_http(const Check::HttpGet& check, HttpProbeClient& client,
                                                      const rt::Clock& clock, bool& answered) {
    auto r = co_await rt::select(client.get_status(check.url), clock.sleep_for(std::chrono::seconds(1)));
    if (r.index() == 1) {
        answered = true;
        co_return Err(std::string("http request timed out"));
    }
    auto& status = std::get<0>(r);
    if (!status) {
        // `answered` keeps its earlier value here: a refused connection does not count as an
        // answer, so the caller may go on polling quickly.
        co_return Err(fmt::format("http request failed: {}", status.error()));
    }
    // Set before the status is judged, so a 503 that fails the expectation still counts as an
    // answer and slows the later polling.
    answered = true;
    if (!check.expect.passes(*status)) {
        co_return Err(fmt::format("unexpected status {}", *status));
    }
    co_return Result<void, std::string>{};
}

rt::Awaitable<Result<void, std::string>> attempt_command(const Check::Command& check, const rt::Clock& clock) {
    ChildCommand command;
    command.program = check.program.string();
    command.args = check.args;
    command.env = check.env;
    command.stdout_mode = ChildOutput::Null;
    command.stderr_mode = ChildOutput::Null;
    auto spawned = spawn_child(command);
    if (!spawned) {
        co_return Err(fmt::format("spawn failed: {}", spawned.error().display()));
    }
    // Fetched now because the guard's destructor needs an executor for reaping and cannot co_await
    // one itself.
    auto ex = co_await asio::this_coro::executor;
    // The command runs in a group of its own. When the attempt ends before
    // the command did (its time-out, or the attempt being aborted), the group
    // is killed, so that a hung check never leaves one process per attempt.
    struct GroupGuard {
        std::shared_ptr<ChildHandle> child;
        rt::Executor ex;
        bool exited = false;
        // Runs on every way out, including destruction of the suspended coroutine. The kill comes
        // before the reap because the handle is moved away by the reap call.
        ~GroupGuard() {
            if (!exited) {
                child->kill_group(SIGKILL);
            }
            reap_eventually(std::move(child), ex);
        }
    };
    // Must exist before the wait below, the point where the attempt can be cut short; `child` is a
    // second owner of the same handle for use in this body.
    GroupGuard guard{spawned->handle, ex};
    auto child = spawned->handle;
    auto r = co_await rt::select(wait_for_exit(child), clock.sleep_for(std::chrono::seconds(2)));
    if (r.index() == 1) {
        co_return Err(std::string("command timed out"));
    }
    // Set only once the wait has won the race, so the destructor skips the kill for a command that
    // ended by itself.
    guard.exited = true;
    auto status = child->peek_exit();
    // Stays -1 when no exit code is available, so a check expecting 0 then fails with "exit status
    // -1 (expected 0)".
    std::int32_t code = -1;
    if (status && status->has_value() && (*status)->code) {
        code = *(*status)->code;
    }
    if (code != check.exit_code) {
        co_return Err(fmt::format("exit status {} (expected {})", code, check.exit_code));
    }
    co_return Result<void, std::string>{};
}

// Most programs are ready within a few milliseconds of their spawn, so the
// first retries come quickly; from the fourth on the pauses double from
// 100 ms up to 1.6 s, as slow starters need.
rt::Duration backoff(unsigned counter) {
    static constexpr std::chrono::milliseconds kSteps[] = {
        std::chrono::milliseconds(10),  std::chrono::milliseconds(25),  std::chrono::milliseconds(50),
        std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
        std::chrono::milliseconds(800)};
    constexpr unsigned kCount = sizeof kSteps / sizeof kSteps[0];
    return counter < kCount ? rt::Duration(kSteps[counter]) : rt::Duration(std::chrono::milliseconds(1600));
}

} // namespace

rt::Awaitable<Result<void, IoError>> connect_loopback(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    boost::system::error_code ec;
    // The error goes into `ec` instead of being thrown, so a refused port becomes an ordinary
    // result. The socket closes when it leaves scope. Only IPv4 loopback is tried, so a server
    // listening solely on the IPv6 loopback is not reached.
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // Only values of the system category are errno numbers; codes of other categories would be
        // misread as errno, so just their message is kept.
        if (ec.category() == boost::system::system_category()) {
            co_return Err(IoError::from_errno(ec.value()));
        }
        co_return Err(IoError::other(ec.message()));
    }
    co_return Result<void, IoError>{};
}

bool HttpExpectation::passes(std::uint16_t response_status) const noexcept {
    switch (kind) {
    case Kind::Status: return response_status == status;
    // Redirects and client errors pass too: 404 shows that the server is up, while 500 and 503 do
    // not pass.
    case Kind::Below500: return response_status < 500;
    case Kind::Any: return true;
    }
    return false;
}

std::string HttpExpectation::text() const {
    switch (kind) {
    case Kind::Status: return fmt::format("== {}", status);
    case Kind::Below500: return "< 500";
    case Kind::Any: return "any";
    }
    return {};
}

std::string Check::label() const {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, StdoutPattern>) {
                return "stdout-pattern";
            } else if constexpr (std::is_same_v<C, Tcp>) {
                return fmt::format("tcp(127.0.0.1:{})", c.port);
            } else if constexpr (std::is_same_v<C, HttpGet>) {
                return fmt::format("http-get({} {})", c.url, c.expect.text());
            } else {
                // The last branch takes whatever is left, which is Command; a new alternative
                // without a `program` member would fail to compile here.
                return fmt::format("command({})", c.program.string());
            }
        },
        value);
}

rt::Awaitable<Result<void, std::string>> attempt(const Check& check, ReadyLineReceiver* ready_line,
                                                 HttpProbeClient& client, const rt::Clock& clock) {
    if (std::holds_alternative<Check::StdoutPattern>(check.value)) {
        co_return co_await attempt_pattern(ready_line, clock);
    }
    if (const auto* tcp = std::get_if<Check::Tcp>(&check.value)) {
        co_return co_await attempt_tcp(tcp->port, clock);
    }
    if (const auto* http = std::get_if<Check::HttpGet>(&check.value)) {
        // Required by attempt_http but dropped here, since wait_all paces its retries by count and
        // not by whether the server answered.
        bool answered = false;
        co_return co_await attempt_http(*http, client, clock, answered);
    }
    co_return co_await attempt_command(std::get<Check::Command>(check.value), clock);
}

rt::Awaitable<Result<void, ReadinessFailure>> wait_all(std::vector<Check> checks, rt::Duration timeout,
                                                       std::optional<ReadyLineReceiver> ready_line,
                                                       std::shared_ptr<HttpProbeClient> client,
                                                       const rt::Clock& clock) {
    const rt::MonoTime start = clock.monotonic_now();
    // One deadline covers the whole list, so time spent on an early check is gone for the later
    // ones.
    const rt::MonoTime deadline = start + timeout;
    // Points into this coroutine's own parameter, which lives as long as the frame, and is shared
    // by every check in the list.
    ReadyLineReceiver* rx = ready_line ? &*ready_line : nullptr;
    for (const auto& check : checks) {
        unsigned counter = 0;
        std::optional<std::string> last_failure;
        for (;;) {
            auto r = co_await attempt(check, rx, *client, clock);
            if (r) {
                break;
            }
            last_failure = std::move(r).error();
            const rt::MonoTime now = clock.monotonic_now();
            // Tested only after a failure, so a check that passes late still counts, and the wait
            // can overrun by the length of one attempt.
            if (now >= deadline) {
                co_return Err(ReadinessFailure{check.label(), now - start,
                                               last_failure.value_or("readiness timed out")});
            }
            // The pause is cut to the time left, which gives one last attempt at the deadline.
            // With a 100 ms timeout and instant failures the pauses are 10, 25, 50 and then 15 ms
            // instead of 100.
            co_await clock.sleep_for(std::min<rt::Duration>(deadline - now, backoff(counter)));
            ++counter;
        }
    }
    co_return Result<void, ReadinessFailure>{};
}

rt::Duration health_check_pause(rt::Duration elapsed, rt::Duration previous, rt::Duration interval,
                                bool answered) noexcept {
    constexpr rt::Duration kEarlyPause = std::chrono::milliseconds(20);
    constexpr rt::Duration kEarlyStretch = std::chrono::seconds(5);
    // A `previous` below 20 ms also covers the zero before the first check, so growth never starts
    // from zero. With an interval of 10 ms, each pause stays at 10 ms.
    if ((!answered && elapsed < kEarlyStretch) || previous < kEarlyPause) {
        return std::min(kEarlyPause, interval);
    }
    // From 20 ms the pauses go 25 ms, 31.25 ms and so on until `interval` caps them.
    return std::min(previous + previous / 4, interval);
}

std::string_view readiness_via(int code) noexcept {
    switch (code) {
    case 0: return "log pattern";
    case 1: return "log pattern, confirmed over HTTP";
    case 2: return "log pattern, unconfirmed";
    // Code 3, a health check that passed before any ready line was seen, lands here.
    default: return "health check";
    }
}

namespace {

// Holds only the newest failure; each set overwrites the one before. Reads return a copy taken
// under the lock, so the caller holds no reference into guarded data.
struct LastError {
    std::mutex mutex;
    std::optional<std::string> text;

    void set(std::string t) {
        std::lock_guard lock(mutex);
        text = std::move(t);
    }
    std::optional<std::string> get() {
        std::lock_guard lock(mutex);
        return text;
    }
};

// The detection branch: completes with the via code of a detection.
rt::Awaitable<int> detect(ReadinessWatcherCtx& ctx, LastError& last_error) {
    if (!ctx.health_url) {
        auto fired = co_await ctx.ready_signal.recv();
        if (fired) {
            co_return 0;
        }
        // Both pumps ended without a match: that is no readiness. The exit
        // or the deadline branch decides.
        co_await forever();
        co_return 0;
    }
    auto client = localhost_health_probe(std::chrono::seconds(2), *ctx.clock);
    const rt::MonoTime started = ctx.clock->monotonic_now();
    rt::Duration wait{};
    // Lives outside the loop and is never reset, so a server that has answered once keeps the
    // growing pauses even if it later refuses connections.
    bool answered = false;
    for (;;) {
        // Read and marked as seen before the probes, so a line that arrives while they run still
        // wakes the select below. Once a line is seen, any status is accepted, so even a 500
        // confirms readiness.
        const bool pattern_seen = ctx.ready_line_rx.borrow_and_update().has_value();
        const HttpExpectation expect = pattern_seen ? HttpExpectation::any() : HttpExpectation::below_500();
        std::vector<std::string> candidates;
        // The upstream the server was detected on is probed first, then the configured URL, unless
        // both are the same string.
        if (auto up = ctx.upstream_rx.borrow_and_update()) {
            candidates.push_back(fmt::format("{}://127.0.0.1:{}", up->https ? "https" : "http", up->port));
        }
        if (std::find(candidates.begin(), candidates.end(), *ctx.health_url) == candidates.end()) {
            candidates.push_back(*ctx.health_url);
        }
        for (const auto& url : candidates) {
            const Check::HttpGet check{url, expect};
            auto r = co_await attempt_http(check, *client, *ctx.clock, answered);
            if (r) {
                // Uses the value sampled at the start of the round, the one that chose the
                // expectation: 1 when a ready line backed the probe, 3 when the probe passed
                // alone.
                co_return pattern_seen ? 1 : 3;
            }
            last_error.set(std::move(r).error());
        }
        wait = health_check_pause(ctx.clock->monotonic_now() - started, wait, ctx.health_interval, answered);
        auto woke = co_await rt::select(ctx.ready_line_rx.changed(), ctx.upstream_rx.changed(),
                                        ctx.clock->sleep_for(wait));
        // A closed channel completes `changed()` at once with false in every round. Without the
        // extra sleep the loop would probe with no pause at all.
        const bool closed = (woke.index() == 0 && !std::get<0>(woke)) || (woke.index() == 1 && !std::get<1>(woke));
        if (closed) {
            co_await ctx.clock->sleep_for(wait);
        }
    }
}

// The exit branch: completes once the state is no longer Starting.
rt::Awaitable<void> left_starting(rt::WatchReceiver<ProcessState>& rx) {
    // The child may have left Starting before this branch first runs, so the current state is
    // checked before waiting for changes.
    if (rx.borrow_and_update() != ProcessState::Starting) {
        co_return;
    }
    for (;;) {
        auto changed = co_await rx.changed();
        if (!changed) {
            // A closed state channel says nothing about the child leaving Starting, so this branch
            // must not complete; detection or the deadline decides.
            co_await forever();
        }
        if (rx.borrow() != ProcessState::Starting) {
            co_return;
        }
    }
}

rt::Awaitable<void> ready_path(ReadinessWatcherCtx& ctx, int via) {
    // An early look that only picks the log message. The log call below suspends, so the state can
    // change before the transition.
    const ProcessState now = ctx.state->get();
    if (now != ProcessState::Starting) {
        co_await send_process_line(ctx.log_tx, LogLevel::Warn, ctx.unit_id, ctx.label,
                                   fmt::format("Ready detection fired (via {}) but process is {} — ignoring",
                                               readiness_via(via), process_state_name(now)));
        co_return;
    }
    co_await send_process_line(ctx.log_tx, LogLevel::Info, ctx.unit_id, ctx.label,
                               fmt::format("Dev server ready (via {})", readiness_via(via)));
    // Re-checked under the lock: a child that exited meanwhile is never
    // marked Running.
    auto readiness_tx = ctx.readiness_tx;
    // Sending `ready` is handed to the transition as a callback rather than done after it, which
    // ties the published readiness to the move from Starting to Running.
    ctx.state->transition(ProcessState::Starting, ProcessState::Running,
                          [&readiness_tx] { readiness_tx->send(ReadinessState::ready()); });
}

} // namespace

rt::Awaitable<void> run_readiness_watcher(ReadinessWatcherCtx ctx) {
    const rt::Clock& clock = *ctx.clock;
    const rt::MonoTime start = clock.monotonic_now();
    const rt::MonoTime deadline = start + ctx.ready_timeout;
    LastError last_error;

    // The branches borrow `ctx` and `last_error` from this frame. Index 0 carries the via code, 1
    // means the child left Starting, and 2 is the deadline.
    auto outcome = co_await rt::select(detect(ctx, last_error), left_starting(ctx.state_rx),
                                       clock.sleep_until(deadline));
    switch (outcome.index()) {
    case 0:
        co_await ready_path(ctx, std::get<0>(outcome));
        co_return;
    case 1:
        co_await send_process_line(ctx.log_tx, LogLevel::Debug, ctx.unit_id, ctx.label,
                                   fmt::format("Ready detection abandoned — process is {}",
                                               process_state_name(ctx.state->get())));
        co_return;
    default:
        break;
    }
    auto error = last_error.get();
    // Without a ready line the run is reported as timed out and the process state is left alone;
    // `error` may be empty, for example when no health URL was polled. With a ready line, the
    // server's own word is accepted under code 2.
    if (!ctx.ready_line_rx.borrow().has_value()) {
        ctx.readiness_tx->send(ReadinessState::timed_out(error, clock.monotonic_now() - start));
        co_await send_process_line(ctx.log_tx, LogLevel::Warn, ctx.unit_id, ctx.label,
                                   "Ready detection timed out");
        co_return;
    }
    co_await send_process_line(
        ctx.log_tx, LogLevel::Warn, ctx.unit_id, ctx.label,
        fmt::format("Dev server reported ready but never answered its health check ({}) — treating it as ready",
                    error.value_or("no response")));
    co_await ready_path(ctx, 2);
}

} // namespace tolvex::process
