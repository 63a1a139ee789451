#include "cli/entry.hpp"

#include "cli/cli.hpp"
#include "cli/completion.hpp"
#include "cli/dispatch.hpp"
#include "cli/error.hpp"
#include "cli/help.hpp"
#include "cli/passthrough.hpp"
#include "cli/render/ambiguity.hpp"
#include "cli/sink.hpp"
#include "cli/tree.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/client.hpp"
#include "core/platform/heap.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/runtime_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::cli {

namespace {

// What a person reads of an error: the daemon's own words, without the
// JSON-RPC code its answer carried. Each link of the report is one line:
// a line break or tab in its text (a name the daemon or a module put into
// its message, a tool's words) shows as its escape, so that it cannot start
// a line that reads as Tolvex's output. Only a text the command line laid
// out itself keeps its lines.
std::string user_text(const AnyError& e) {
    if (const auto* laid = e.as<error::LaidOut>()) {
        return laid->text;
    }
    if (const auto* client = e.as<::tolvex::daemon::ClientError>()) {
        if (const auto* rpc = client->get_if<::tolvex::daemon::ClientError::Rpc>()) {
            return terminal::within_line(rpc->message);
        }
    }
    return terminal::within_line(e.display());
}

// Whether the command line is the daemon itself (`daemon run`).
bool runs_daemon(const Cli& cli) {
    const auto* daemon = std::get_if<Command::Daemon>(&cli.command.value);
    return daemon != nullptr && std::holds_alternative<DaemonCommand::Run>(daemon->command.value);
}

// Runs the command to its end on one multi-threaded runtime; a daemon's
// (`long_run`) first gets what Asio keeps for good.
Result<void, AnyError> run_on_runtime(Cli cli, bool long_run) {
    const unsigned workers = worker_threads_for(cli);
    std::optional<Result<void, AnyError>> outcome;
    boost::asio::io_context io;
    if (long_run) {
        rt::reserve_reactor_state(io.get_executor());
    }
    boost::asio::co_spawn(boost::asio::make_strand(io), dispatch(std::move(cli)),
                          [&outcome](std::exception_ptr thrown, Result<void, AnyError> result) {
                              if (thrown) {
                                  outcome.emplace(Err(AnyError::message(
                                      "task panicked: " + rt::detail::describe_exception(thrown))));
                              } else {
                                  outcome.emplace(std::move(result));
                              }
                          });
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) {
        threads.emplace_back([&io] {
            rt::RuntimeThread runtime_thread;
            io.run();
        });
    }
    {
        rt::RuntimeThread runtime_thread;
        io.run();
    }
    for (auto& t : threads) {
        t.join();
    }
    return outcome ? std::move(*outcome) : Err(AnyError::message("command ended without an outcome"));
}

} // namespace

// A command runs on two threads: it is a handful of requests and the
// rendering of their answers, and one blocked thread (a prompt) must not
// stall the other tasks; every further idle thread would be woken by the
// scheduler for each completion, which costs a short command more than its
// work.
unsigned worker_threads_for(const Cli& cli) {
    constexpr unsigned kCommandWorkerThreads = 2;
    const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
    if (runs_daemon(cli)) {
        return processors;
    }
    return std::min(processors, kCommandWorkerThreads);
}

int finish_command(const Result<void, AnyError>& outcome, bool json, std::FILE* out, std::FILE* err) {
    std::optional<AnyError> error;
    if (!outcome) {
        // An ambiguity is reported as its candidates instead of an error line.
        error = render_ambiguity(outcome.error(), json, out, err);
    }
    // Output that could not be written fails the command; the command's own
    // error, when it has one to tell, says more.
    auto unwritten = output::take_write_failure();
    if (unwritten && (!error || error::is_silent_exit(*error))) {
        error = std::move(unwritten);
    }
    if (!error) {
        return 0;
    }
    if (!error::is_silent_exit(*error)) {
        (void)output::write(err, render_error_report(*error, user_text));
    }
    return 1;
}

int run(int argc, char** argv) {
    // Output to a closed pipe fails with EPIPE instead of ending the
    // process; the exit status stays the command's. An ignored signal
    // survives exec: a body that replaces the process with a tool restores
    // the default disposition first.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto answered = completion::complete_from_env(argc, argv)) {
        if (answered->stream == grammar::Exit::Stream::Stdout) {
            output::write_for_shell(answered->text);
        } else {
            output::write_last(STDERR_FILENO, answered->text);
        }
        return answered->status;
    }
    std::vector<std::string> args(argv, argv + argc);
    args = passthrough::insert_passthrough_separator_os(std::move(args));
    auto definition = build_command();
    auto parsed = parse_args(definition, args);
    if (auto* exit = std::get_if<grammar::Exit>(&parsed)) {
        // Help, version and usage errors are styled where colour is written.
        const int fd = exit->stream == grammar::Exit::Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
        auto text = grammar::style_for_terminal(exit->text);
        if (exit->status != 0) {
            // A usage error keeps its own status whatever became of its text.
            output::write_last(fd, text);
            return exit->status;
        }
        // Help or a version nobody received is output that failed like any
        // other.
        (void)output::write(fd == STDOUT_FILENO ? stdout : stderr, text);
        return finish_command(Result<void, AnyError>{}, false, stdout, stderr);
    }
    auto cli = std::get<Cli>(std::move(parsed));
    const bool long_run = runs_daemon(cli);
    if (!long_run) {
        // Standard error is a person's: the lines the core writes there are
        // shown as the command's own are. The daemon's is its log file.
        route_stderr_lines([](std::string_view line) { (void)output::write(stderr, std::string(line) + "\n"); });
    }
    if (long_run) {
        // Before anything else (this may start the program again), and
        // before the runtime's threads exist.
        platform::restart_without_thread_caches(argv);
        platform::tune_heap_for_long_run();
    }
    const bool json = cli.json;
    auto outcome = run_on_runtime(std::move(cli), long_run);
    // Flushes and checks anything written to stdio past the sink too.
    (void)output::write(stdout, "");
    return finish_command(outcome, json, stdout, stderr);
}

} // namespace tolvex::cli
