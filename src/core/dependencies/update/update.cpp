/*
 * Runs one package-manager command from start to finish: the tool is resolved, the names are
 * checked, the action becomes an argument list, and the child is spawned. Two pump tasks, one per
 * output stream, feed a shared channel that the calling coroutine drains into the callback. The
 * channel closes when both pumps have dropped their senders, so the exit status is read only after
 * the last line was delivered. Lines of one stream keep their order; how the two streams
 * interleave is not fixed.
 */
#include "core/dependencies/update/update.hpp"

#include "core/base/utf8.hpp"
#include "core/dependencies/validation.hpp"
#include "core/logs/redact.hpp"
#include "core/process/capture.hpp"
#include "core/process/child.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <vector>

namespace tolvex::dependencies {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// std::get relies on resolution() being null only while the tool holds Unresolved; with another
// alternative it would throw std::bad_variant_access.
Result<toolchain::ToolResolution, DependencyError> spawnable(const pm::PmInvocation& invocation) {
    if (const auto* resolution = invocation.resolution()) {
        return *resolution;
    }
    return Err(DependencyError::tool_not_found(std::get<toolchain::Unresolved>(invocation.tool)));
}

namespace {

// Decoding comes first, then masking on the whole line, and cutting last: cutting earlier could
// split a secret across two pieces that the masking would no longer recognise.
void forward_update_line(std::string raw, const rt::UnboundedSender<std::string>& tx) {
    // A closed channel only means nobody listens any more; the stream is
    // still read to its end.
    for (std::string& piece : process::cut_redacted_line(logs::redact_captured(lossy_utf8(raw)))) {
        (void)tx.send(std::move(piece));
    }
}

// Both arguments are taken by value because the task outlives the call that spawned it.
rt::Awaitable<void> run_pm_pump(UniqueFd stream, rt::UnboundedSender<std::string> tx) {
    auto ex = co_await asio::this_coro::executor;
    // release() hands the descriptor over to the Asio object, which closes it when this coroutine
    // ends.
    asio::posix::stream_descriptor input(ex, stream.release());
    process::LineSplitter splitter;
    std::vector<std::string> lines;
    std::vector<char> buf(8192);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await input.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // Bytes are handled before the error is looked at, so data that arrives together with an
        // error is not lost. End of stream is itself reported as an error.
        if (n > 0) {
            splitter.feed(std::string_view(buf.data(), n), lines);
            for (auto& line : lines) {
                forward_update_line(std::move(line), tx);
            }
            lines.clear();
        }
        if (ec) {
            // Output may end without a newline; finish() hands out what the splitter still holds.
            for (std::string& last : splitter.finish()) {
                forward_update_line(std::move(last), tx);
            }
            co_return;
        }
    }
}

// The order of the two joins does not matter, since both pumps already run as tasks of their own.
rt::Awaitable<void> join_pumps(rt::JoinHandle<void> out, rt::JoinHandle<void> err) {
    (void)co_await out.join();
    (void)co_await err.join();
}

// For messages and logs only: nothing is quoted, so {"add", "a b"} reads "add a b". The child
// receives the separate arguments.
std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) {
            out += ' ';
        }
        out += w;
    }
    return out;
}

// Looks in the environment meant for the child, not in the daemon's own; an empty HOME counts as
// absent.
std::optional<fs::path> home_of(const std::map<std::string, std::string>& env) {
    const auto it = env.find("HOME");
    if (it == env.end() || it->second.empty()) {
        return std::nullopt;
    }
    return fs::path(it->second);
}

} // namespace

rt::JoinHandle<void> spawn_pm_capture_pump(const rt::Executor& ex, UniqueFd stream,
                                           rt::UnboundedSender<std::string> tx) {
    return rt::spawn(ex, run_pm_pump(std::move(stream), std::move(tx)));
}

rt::Awaitable<Result<void, DependencyError>> run_update(DependencyManager manager, fs::path project_dir,
                                                        pm::PmInvocation invocation, pm::CanonicalAction action,
                                                        std::map<std::string, std::string> env,
                                                        UpdateLineCallback on_line) {
    // An unresolved tool is reported before the names are looked at, so ToolNotFound wins when
    // both are wrong.
    CO_TRY_ASSIGN(toolchain::ToolResolution tool, spawnable(invocation));
    // The names reach the manager's command line: checked here as well as by
    // the requests that hand them in.
    if (const auto* update = action.as<pm::CanonicalAction::Update>()) {
        CO_TRY(validate_package_names(update->packages));
    } else if (const auto* pin = action.as<pm::CanonicalAction::Pin>()) {
        CO_TRY(validate_package_name(pin->name));
    }

    // A copy, because the tool itself is still needed below to build the argument list.
    std::optional<toolchain::ToolResolution> yarn;
    if (invocation.resolved.manager == frameworks::PackageManager::Yarn) {
        yarn = tool;
    }
    // This reads `env`, so it has to come before the map is moved into the child command.
    const pm::PmTarget target =
        co_await pm::pm_target(invocation.resolved, project_dir, home_of(env), std::move(yarn), env);
    const pm::PmCommand command = pm::command_for(action, target);
    auto [program, args] = tool.argv(command.argv);
    const std::string joined = join_words(args);

    on_line("Running " + program.string() + " " + joined + "...");
    manager.log(logs::LogLevel::Info, "spawn " + program.string() + " " + joined + " in " + project_dir.string());

    process::ChildCommand child_command;
    child_command.program = program.string();
    child_command.args = args;
    child_command.env = std::move(env);
    child_command.cwd = project_dir;
    auto spawned = process::spawn_child(child_command);
    if (!spawned) {
        // ENOENT also comes from a project directory that is gone; only a
        // missing program is reported as one.
        std::error_code ec;
        if (spawned.error().raw_os_error() == ENOENT && fs::is_directory(project_dir, ec)) {
            manager.log(logs::LogLevel::Warn,
                        program.string() + " not found on PATH for " + project_dir.string());
            co_return Err(DependencyError::update_failed(program.string() + " was not found."));
        }
        co_return Err(DependencyError::io(std::move(spawned).error()));
    }

    auto ex = co_await asio::this_coro::executor;
    // Each pump gets its own copy of the sender and the original is dropped right after. If it
    // stayed alive, the channel would never close and the receive loop below would wait forever.
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    auto out_pump = spawn_pm_capture_pump(ex, std::move(spawned->stdout_pipe), tx);
    auto err_pump = spawn_pm_capture_pump(ex, std::move(spawned->stderr_pipe), tx);
    { auto drop = std::move(tx); }
    (void)rt::spawn(ex, join_pumps(std::move(out_pump), std::move(err_pump)));

    for (;;) {
        auto line = co_await rx.recv();
        if (!line) {
            break;
        }
        on_line(std::move(*line));
    }

    // Waiting starts only once the channel has run dry, which keeps the child's lines ahead of the
    // closing line or the failure.
    co_await process::wait_for_exit(spawned->handle);
    auto status = spawned->handle->peek_exit();
    if (!status) {
        co_return Err(DependencyError::io(std::move(status).error()));
    }
    spawned->handle->try_reap();
    // Without an exit code the result is -1, which cannot be mistaken for success: exit 0 gives 0,
    // exit 3 gives 3, death by a signal gives -1.
    const int code = (*status && (*status)->code) ? *(*status)->code : -1;
    if (code == 0) {
        on_line("Update complete.");
        co_return Result<void, DependencyError>{};
    }
    manager.log(logs::LogLevel::Warn, program.string() + " " + joined + " exited with code " + std::to_string(code) +
                                          " in " + project_dir.string());
    co_return Err(DependencyError::update_failed(program.string() + " " + joined + " exited with code " +
                                                 std::to_string(code)));
}

} // namespace tolvex::dependencies
