#pragma once

// Deciding when a child program is ready.
//
// Two tools live here:
//   - the readiness checks (Check, attempt, wait_all): a small vocabulary of
//     probes, each attempted once with a fixed time limit, and a runner that
//     waits until every check of a list has passed or a deadline is reached;
//     the services manager waits for backing services with them;
//   - the readiness watcher, one task per run of a ManagedProcess, which
//     combines the ready pattern, HTTP probes and the readiness deadline,
//     publishes the run's ReadinessState and moves a ready child from
//     Starting to Running.

#include "core/logs/types.hpp"
#include "core/process/capture.hpp"
#include "core/process/http_probe.hpp"
#include "core/process/types.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::process {

// Which response statuses pass an HttpGet check.
struct HttpExpectation {
    enum class Kind : std::uint8_t { Status, Below500, Any };

    Kind kind = Kind::Any;
    std::uint16_t status = 0; // Status only

    static HttpExpectation exactly(std::uint16_t status) { return {Kind::Status, status}; }
    static HttpExpectation below_500() { return {Kind::Below500, 0}; }
    static HttpExpectation any() { return {Kind::Any, 0}; }

    bool passes(std::uint16_t response_status) const noexcept;
    // "== 200", "< 500", "any".
    std::string text() const;

    friend bool operator==(const HttpExpectation&, const HttpExpectation&) = default;
};

// One readiness probe.
struct Check {
    // Passes once the process's ready pattern matched (its ready-line watch).
    struct StdoutPattern {};
    // A TCP connection to 127.0.0.1 at the port.
    struct Tcp {
        std::uint16_t port = 0;
    };
    struct HttpGet {
        std::string url;
        HttpExpectation expect;
    };
    // A program run with exactly `env`, stdin from /dev/null, output unused.
    struct Command {
        std::filesystem::path program;
        std::vector<std::string> args;
        EnvMap env;
        std::int32_t exit_code = 0;
    };

    std::variant<StdoutPattern, Tcp, HttpGet, Command> value;

    // "stdout-pattern", "tcp(127.0.0.1:{port})", "http-get({url} {expect})",
    // "command({program})".
    std::string label() const;
};

using ReadyLineReceiver = rt::WatchReceiver<std::optional<std::string>>;

// Tries `check` once, for at most 1 s (2 s for Command; a command still
// running then is killed with its process group). Success, or the failure
// text. `ready_line` is the process's ready-line watch (StdoutPattern only;
// may be null); the HTTP client serves HttpGet.
rt::Awaitable<Result<void, std::string>> attempt(const Check& check, ReadyLineReceiver* ready_line,
                                                 HttpProbeClient& client, const rt::Clock& clock);

// The check that did not pass in time.
struct ReadinessFailure {
    std::string label;
    rt::Duration elapsed{};
    std::string last_error;
};

// Attempts the checks in order, each until it passes, with back-off (100,
// 200, 400, 800 ms, then 1600 ms, never past the deadline); each check is
// attempted at least once. The first check still failing at the deadline
// (now + timeout) is reported.
rt::Awaitable<Result<void, ReadinessFailure>> wait_all(std::vector<Check> checks, rt::Duration timeout,
                                                       std::optional<ReadyLineReceiver> ready_line,
                                                       std::shared_ptr<HttpProbeClient> client,
                                                       const rt::Clock& clock);

// The pause before a dev server's next health check, `elapsed` into its
// start, after a pause of `previous` (zero before the first check). While
// the server has not answered a check yet (`answered`: a status that was not
// ready, or none within the attempt's time), a steady 20 ms through the first
// five seconds, when most servers come up, so one is seen within a few tens
// of milliseconds of its first answer: a connection refused costs the server
// nothing. Once it answers, or after the five seconds, each pause is a
// quarter longer than the one before, up to `interval` (and never past it,
// however short it is), so a server that answers "not yet" while it compiles,
// and logs every request, gets a handful of checks rather than fifty a second.
rt::Duration health_check_pause(rt::Duration elapsed, rt::Duration previous, rt::Duration interval,
                                bool answered) noexcept;

// What the readiness watcher of one run works with (taken by start).
struct ReadinessWatcherCtx {
    std::string label;
    units::UnitId unit_id;
    std::optional<std::string> health_url;
    rt::Duration ready_timeout{};
    rt::Duration health_interval{};
    ReadyLineReceiver ready_line_rx;
    rt::WatchReceiver<ProcessState> state_rx;
    rt::WatchReceiver<std::optional<DetectedUpstream>> upstream_rx;
    std::shared_ptr<StateCell> state;
    LogSender log_tx;
    SharedWatchSender<ReadinessState> readiness_tx;
    rt::OneshotReceiver<std::monostate> ready_signal;
    const rt::Clock* clock = nullptr;
};

// A TCP connection to 127.0.0.1 at `port`, closed again at once. Cancel-safe.
rt::Awaitable<Result<void, IoError>> connect_loopback(std::uint16_t port);

// The "via" texts of a detection, by code.
std::string_view readiness_via(int code) noexcept;

// The watcher task's body: decides readiness once (ready, timed out, or
// abandoned because the child left Starting) and ends.
rt::Awaitable<void> run_readiness_watcher(ReadinessWatcherCtx ctx);

} // namespace tolvex::process
