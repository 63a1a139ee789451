/*
 * Turns a parsed command line into one running command. dispatch settles the data directory, has
 * it checked where the command calls for that, asks route_of whether a daemon connection is
 * needed, and then hands the command to the bodies object it was given. Planner is the single
 * routing table: plan_for visits it to get a name and one body pointer, and the connection follows
 * from which pointer is set. The table is read twice for one command, first for the route and
 * again in StandardBodies to find the body, so the command has to reach the second reading
 * unchanged. The small coroutines in between unpack the command's fields and call the matching
 * function under commands.
 */
#include "cli/dispatch.hpp"

#include "cli/commands/completions.hpp"
#include "cli/commands/daemon.hpp"
#include "cli/commands/data.hpp"
#include "cli/commands/doctor.hpp"
#include "cli/commands/exec.hpp"
#include "cli/commands/infra.hpp"
#include "cli/commands/logs.hpp"
#include "cli/commands/mcp.hpp"
#include "cli/commands/node.hpp"
#include "cli/commands/project.hpp"
#include "cli/commands/report.hpp"
#include "cli/commands/service.hpp"
#include "cli/commands/settings.hpp"
#include "cli/commands/share.hpp"
#include "cli/commands/shims.hpp"
#include "cli/commands/stack.hpp"
#include "cli/commands/start.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/up.hpp"
#include "cli/commands/surface_manifest.hpp"
#include "cli/commands/trust.hpp"
#include "cli/commands/install_app.hpp"
#include "cli/commands/finish_uninstall.hpp"
#include "cli/commands/swap_update.hpp"
#include "cli/commands/update.hpp"
#include "cli/commands/verify_release.hpp"
#include "cli/commands/uninstall/uninstall.hpp"
#include "core/app/data_dir.hpp"
#include "core/base/resolved_path.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/client.hpp"
#include "mcp/stdio.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <variant>
#include <unistd.h>

namespace tolvex {

namespace {

using Outcome = rt::Awaitable<Result<void, AnyError>>;
using ConnectedBody = Outcome (*)(daemon::DaemonClient&, cli::Command, Invocation);
using LocalBody = Outcome (*)(cli::Command, Invocation);

// What the router does with one command: the command's words, and its body,
// which runs on a daemon connection (the router opens it) or without one.
// A command with neither is not part of this build: it fails before
// anything is started.
struct Plan {
    // A view of a string literal from Planner, so it stays valid after the command it was planned
    // for has been moved away.
    std::string_view name;
    // Plain function pointers are enough because the lambdas stored here capture nothing: the body
    // is a template argument. The two helpers below each set exactly one of the pair.
    ConnectedBody connected = nullptr;
    LocalBody local = nullptr;
};

// A plan whose body takes the command's own alternative `Alt`; a body
// written for another alternative does not compile.
template <auto Body, class Alt>
Plan connected(std::string_view name, const Alt& /*command*/) {
    // The lambda is no coroutine itself. Its parameters die when it returns, so the alternative
    // and the invocation are moved into Body's own by-value parameters, which live in that
    // coroutine's frame. The client stays a reference and must outlive the returned awaitable.
    // std::get finds the right alternative as long as the command is the one the plan was made
    // from.
    return {name, [](daemon::DaemonClient& client, cli::Command command, Invocation invocation) -> Outcome {
                return Body(client, std::get<Alt>(std::move(command.value)), std::move(invocation));
            }};
}
// The unnamed second parameter serves only to deduce Alt, so a call in Planner names the body and
// passes on the alternative it was visited with.
template <auto Body, class Alt>
Plan local(std::string_view name, const Alt& /*command*/) {
    // The fields are filled by position: the null in second place leaves `connected` unset, which
    // makes route_of answer Connection::None.
    return {name, nullptr, [](cli::Command command, Invocation invocation) -> Outcome {
                return Body(std::get<Alt>(std::move(command.value)), std::move(invocation));
            }};
}

// The bodies take their arguments by value: each is a coroutine, so they
// live in its frame while the command runs.
using C = cli::Command;

Outcome up(daemon::DaemonClient& client, C::Up /*command*/, Invocation invocation) {
    // The directory is moved out and the flag read in one argument list. Their order of evaluation
    // is open, but they are separate members, so neither affects the other.
    co_return co_await commands::up::execute(client, std::move(invocation.data_dir), invocation.json);
}
Outcome trust(daemon::DaemonClient& client, C::Trust /*command*/, Invocation invocation) {
    co_return co_await commands::trust::execute(client, std::move(invocation.data_dir), invocation.json);
}
Outcome down(daemon::DaemonClient& client, C::Down /*command*/, Invocation invocation) {
    co_return co_await commands::down::execute(client, invocation.json);
}
Outcome status(daemon::DaemonClient& client, C::Status command, Invocation invocation) {
    // Unit and directory are passed without a move. Both belong to this frame, which lives until
    // the awaited call has finished, so execute may hold references to them meanwhile.
    co_return co_await commands::status::execute(client, command.unit, invocation.json, invocation.data_dir);
}
Outcome start(daemon::DaemonClient& client, C::Start command, Invocation invocation) {
    // Filled by position, in the order unit, host, no_wait; restart below builds the same
    // arguments, so a change to StartArgs concerns both.
    commands::start::StartArgs args{command.unit, command.host, command.no_wait};
    co_return co_await commands::start::execute_start(client, std::move(args), std::move(invocation.data_dir),
                                                      invocation.json);
}
Outcome stop(daemon::DaemonClient& client, C::Stop command, Invocation invocation) {
    co_return co_await commands::start::execute_stop(client, command.unit, command.yes, invocation.json);
}
Outcome restart(daemon::DaemonClient& client, C::Restart command, Invocation invocation) {
    commands::start::StartArgs args{command.unit, command.host, command.no_wait};
    co_return co_await commands::start::execute_restart(client, std::move(args), std::move(invocation.data_dir),
                                                        invocation.json);
}
Outcome share(daemon::DaemonClient& client, C::Share command, Invocation invocation) {
    co_return co_await commands::share::execute(client, std::move(command.project), command.stop, invocation.json);
}
Outcome project(daemon::DaemonClient& client, C::Project command, Invocation invocation) {
    co_return co_await commands::project::execute(client, std::move(command.command), invocation.json);
}
Outcome stack(daemon::DaemonClient& client, C::Stack command, Invocation invocation) {
    co_return co_await commands::stack::execute(client, std::move(command.command), invocation.json);
}
Outcome node(daemon::DaemonClient& client, C::Node command, Invocation invocation) {
    co_return co_await commands::node::execute(client, command.command, invocation.json);
}
Outcome logs(daemon::DaemonClient& client, C::Logs command, Invocation invocation) {
    co_return co_await commands::logs::execute(std::move(invocation.data_dir), client, std::move(command.args),
                                               invocation.json);
}
Outcome settings(daemon::DaemonClient& client, C::Settings command, Invocation invocation) {
    co_return co_await commands::settings::execute(client, command.command, invocation.json);
}
Outcome infra(daemon::DaemonClient& client, C::Infra command, Invocation invocation) {
    co_return co_await commands::infra::execute(client, command.command, invocation.json);
}
Outcome data(daemon::DaemonClient& client, C::Data command, Invocation invocation) {
    co_return co_await commands::data::execute(client, command.command, invocation.json);
}
Outcome service(daemon::DaemonClient& client, C::Service command, Invocation invocation) {
    co_return co_await commands::service::execute(client, command.command, invocation.json);
}
// Does not look at which debug subcommand was given: Planner has already chosen between this body
// and surface_manifest by that value.
Outcome debug_metrics(daemon::DaemonClient& client, C::Debug /*command*/, Invocation /*invocation*/) {
    co_return co_await commands::settings::debug_metrics(client);
}
// The work is an ordinary synchronous call; co_return makes the function a coroutine, which gives
// it the Outcome type that a LocalBody has to return. The other bodies without co_await work the
// same way, and block their thread while they run.
Outcome surface_manifest(C::Debug /*command*/, Invocation /*invocation*/) {
    co_return commands::surface_manifest::execute();
}
// The tool passthroughs replace this process when they succeed.
Outcome exec_tool(C::Exec command, Invocation invocation) {
    co_return commands::exec::execute(std::move(command.args), invocation.data_dir);
}
Outcome npm_tool(C::Npm command, Invocation invocation) {
    co_return commands::npm::execute(std::move(command.args), invocation.data_dir);
}
Outcome npx_tool(C::Npx command, Invocation invocation) {
    co_return commands::npx::execute(std::move(command.args), invocation.data_dir);
}
Outcome pm_tool(C::Pm command, Invocation invocation) {
    co_return commands::pm::execute(std::move(command.args), invocation.data_dir);
}
Outcome update(C::Update command, Invocation invocation) {
    co_return co_await commands::update::execute(invocation.data_dir, command.args.check, invocation.json);
}
Outcome install(C::Install command, Invocation invocation) {
    // std::get throws std::bad_variant_access for another alternative, so a further install
    // subcommand needs a branch of its own before this line.
    auto app = std::get<cli::InstallCommand::App>(std::move(command.command.value));
    co_return co_await commands::install_app::execute_with_summary(std::move(app), invocation.data_dir,
                                                                   invocation.json, true);
}
Outcome swap_update(C::SwapUpdate command, Invocation invocation) {
    // Nothing from this call is carried into the result: unless it throws, the command ends in
    // success.
    co_await commands::swap_update::execute(std::move(command.args), invocation.data_dir);
    co_return Result<void, AnyError>{};
}
Outcome finish_uninstall(C::FinishUninstall command, Invocation invocation) {
    co_return co_await commands::finish_uninstall::execute(command.args, std::move(invocation.data_dir));
}
Outcome verify_release(C::VerifyRelease command, Invocation /*invocation*/) {
    co_return commands::verify_release::execute(command.args);
}
Outcome install_shims(C::InstallShims command, Invocation invocation) {
    co_return commands::shims::install(command.args.patch_profile, invocation.data_dir, invocation.json);
}
Outcome uninstall_shims(C::UninstallShims /*command*/, Invocation invocation) {
    co_return commands::shims::uninstall(invocation.data_dir, invocation.json);
}
Outcome uninstall(C::Uninstall command, Invocation invocation) {
    // The three switches go by position, as force, keep_data, machine_wide; keep that order when
    // adding one.
    co_return co_await commands::uninstall::execute(command.args.force, command.args.keep_data,
                                                    command.args.machine_wide, std::move(invocation.data_dir),
                                                    invocation.json);
}
Outcome completions(C::Completions command, Invocation invocation) {
    // getenv gives null when SHELL is unset, and the pointer is passed on as it is.
    co_return commands::completions::execute(command.args, invocation.json, std::getenv("SHELL"));
}
Outcome report(C::Report command, Invocation invocation) {
    co_return co_await commands::report::execute(std::move(command.args), std::move(invocation.data_dir),
                                                 invocation.json);
}
// Reaches a daemon only when one already runs; it never starts one.
Outcome doctor(C::Doctor command, Invocation invocation) {
    co_return co_await commands::doctor::execute(std::move(invocation.data_dir), invocation.json, command.strict);
}
// Expects a subcommand to be present: command.command is dereferenced without a test, because
// Planner sends a bare `mcp` and `mcp serve` to mcp_serve. The directory in the invocation may be
// empty here, since dispatch lets these subcommands run without a home.
Outcome mcp_clients(C::Mcp command, Invocation invocation) {
    using M = cli::McpCommand;
    // A reference into the command held by this frame; the pointers that get_if returns below
    // point into the same object.
    const auto& sub = command.command->value;
    if (const auto* install = std::get_if<M::Install>(&sub)) {
        co_return commands::mcp::install(install->client, install->project, invocation.json, invocation.data_dir);
    }
    if (const auto* uninstall = std::get_if<M::Uninstall>(&sub)) {
        co_return commands::mcp::uninstall(uninstall->client, uninstall->project, invocation.json);
    }
    // Reached by whatever is neither install nor uninstall, so a new client subcommand would
    // report the status until it gets a test above.
    co_return commands::mcp::status(invocation.json, stdout, invocation.data_dir);
}
Outcome mcp_serve(C::Mcp /*command*/, Invocation invocation) {
    // Runs for the whole MCP session; a failure comes back as a value and is put into words below,
    // so the user sees that the server failed and why.
    auto served = co_await mcp::run_stdio(std::move(invocation.data_dir));
    if (!served) {
        co_return Err(AnyError::message("MCP server error: " + served.error().display()));
    }
    co_return Result<void, AnyError>{};
}
// Goes without a router connection, because opening one could start the very daemon that `daemon
// stop` or `daemon status` asks about. Each branch returns, so the ones that move the directory
// away leave nothing behind that reads it.
Outcome daemon_control(C::Daemon command, Invocation invocation) {
    namespace body = commands::daemon;
    const auto& control = command.command.value;
    if (const auto* run = std::get_if<cli::DaemonCommand::Run>(&control)) {
        co_return co_await body::run(std::move(invocation.data_dir), run->at_login);
    }
    if (std::holds_alternative<cli::DaemonCommand::Start>(control)) {
        co_return body::start(invocation.data_dir, invocation.json);
    }
    if (std::holds_alternative<cli::DaemonCommand::Stop>(control)) {
        co_return co_await body::stop(std::move(invocation.data_dir), invocation.json);
    }
    // The remaining case: an alternative added to DaemonCommand lands here and prints the status
    // until it has its own branch.
    co_return body::status(invocation.data_dir, invocation.json);
}

// One overload per alternative of cli::Command, so that a command added to
// the grammar does not compile until it is routed here, and its connection
// follows from its body.
struct Planner {
    // Alt is deduced as C::Up from the argument, and the helper must match the body's shape: a
    // body that takes a client does not compile under `local`, nor one without a client under
    // `connected`. The text is what not_available prints after `tolvex`.
    Plan operator()(const C::Up& c) const { return connected<up>("up", c); }
    Plan operator()(const C::Down& c) const { return connected<down>("down", c); }
    Plan operator()(const C::Trust& c) const { return connected<trust>("trust", c); }
    Plan operator()(const C::Status& c) const { return connected<status>("status", c); }
    Plan operator()(const C::Start& c) const { return connected<start>("start", c); }
    Plan operator()(const C::Stop& c) const { return connected<stop>("stop", c); }
    Plan operator()(const C::Restart& c) const { return connected<restart>("restart", c); }
    Plan operator()(const C::Share& c) const { return connected<share>("share", c); }
    Plan operator()(const C::Project& c) const { return connected<project>("project", c); }
    Plan operator()(const C::Stack& c) const { return connected<stack>("stack", c); }
    Plan operator()(const C::Node& c) const { return connected<node>("node", c); }
    Plan operator()(const C::Logs& c) const { return connected<logs>("logs", c); }
    Plan operator()(const C::Settings& c) const { return connected<settings>("settings", c); }
    Plan operator()(const C::Infra& c) const { return connected<infra>("infra", c); }
    Plan operator()(const C::Data& c) const { return connected<data>("data", c); }
    Plan operator()(const C::Exec& c) const { return local<exec_tool>("exec", c); }
    Plan operator()(const C::Npm& c) const { return local<npm_tool>("npm", c); }
    Plan operator()(const C::Npx& c) const { return local<npx_tool>("npx", c); }
    Plan operator()(const C::Pm& c) const { return local<pm_tool>("pm", c); }
    Plan operator()(const C::InstallShims& c) const { return local<install_shims>("install-shims", c); }
    Plan operator()(const C::UninstallShims& c) const { return local<uninstall_shims>("uninstall-shims", c); }
    Plan operator()(const C::Uninstall& c) const { return local<uninstall>("uninstall", c); }
    Plan operator()(const C::Install& c) const { return local<install>("install", c); }
    Plan operator()(const C::Update& c) const { return local<update>("update", c); }
    Plan operator()(const C::SwapUpdate& c) const { return local<swap_update>("_swap-update", c); }
    Plan operator()(const C::FinishUninstall& c) const { return local<finish_uninstall>("_finish-uninstall", c); }
    Plan operator()(const C::VerifyRelease& c) const { return local<verify_release>("_verify-release", c); }
    Plan operator()(const C::Completions& c) const { return local<completions>("completions", c); }
    Plan operator()(const C::Doctor& c) const { return local<doctor>("doctor", c); }
    Plan operator()(const C::Report& c) const { return local<report>("report", c); }
    Plan operator()(const C::Service& c) const { return connected<service>("service", c); }
    Plan operator()(const C::Daemon& c) const { return local<daemon_control>("daemon", c); }
    // One alternative with two routes, so the choice depends on the subcommand's value and the
    // compiler does not check it: anything but Metrics is planned as the surface manifest.
    Plan operator()(const C::Debug& c) const {
        // Metrics come from the daemon; the surface manifest never connects.
        return c.command == cli::DebugCommand::Metrics ? connected<debug_metrics>("debug metrics", c)
                                                       : local<surface_manifest>("debug surface-manifest", c);
    }
    // The test for an absent subcommand comes first, since the second half dereferences it.
    // `tolvex mcp` and `tolvex mcp serve` both give mcp_serve; `tolvex mcp status` gives
    // mcp_clients.
    Plan operator()(const C::Mcp& c) const {
        // Serving reaches the daemon per tool call, starting it when needed.
        if (!c.command || std::holds_alternative<cli::McpCommand::Serve>(c.command->value)) {
            return local<mcp_serve>("mcp", c);
        }
        // The client files are edited here; no daemon is involved.
        return local<mcp_clients>("mcp", c);
    }
};

// Depends on nothing but the command and keeps no reference into it, so the plan may be used after
// the command is moved, but has to be made before.
Plan plan_for(const cli::Command& command) { return std::visit(Planner{}, command.value); }

} // namespace

// A plan with neither body also gives Connection::None. dispatch then calls run_local, which
// answers with not_available, and no daemon has been started for it.
Route route_of(const cli::Command& command) {
    const Plan plan = plan_for(command);
    return {plan.name, plan.connected != nullptr ? Connection::ConnectOrStart : Connection::None};
}

// A given directory wins and HOME is then not looked at. Otherwise HOME=/home/ana gives
// /home/ana/.tolvex before resolving. The null test has to stay first, because the two tests after
// it read the string.
Result<std::filesystem::path, AnyError> resolve_data_dir(const std::optional<std::filesystem::path>& given,
                                                         const char* home, const std::filesystem::path& cwd) {
    std::filesystem::path dir;
    if (given) {
        dir = *given;
    } else {
        // An empty HOME is no home: ".tolvex" in whatever directory the
        // command happens to run in would split one user's state.
        if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) {
            return Err(AnyError::message(std::string(kHomeNotSet)));
        }
        dir = std::filesystem::path(home) / ".tolvex";
    }
    // Resolved here, once, as the kernel resolves it: every command, the
    // daemon it starts and the uninstall then name the same directory.
    return ResolvedPath::resolve(dir, cwd).path();
}

Result<std::filesystem::path, AnyError> resolve_data_dir(const std::optional<std::filesystem::path>& given) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
        // Failing to read the working directory, for instance because it was deleted, is not an
        // error here: an absolute data directory does not depend on it. The resolver gets an empty
        // path instead.
        cwd.clear();
    }
    return resolve_data_dir(given, std::getenv("HOME"), cwd);
}

// For the name "update" the text reads: `tolvex update` is not available in this build yet.
AnyError not_available(std::string_view name) {
    return AnyError::message(fmt::format("`tolvex {}` is not available in this build yet", name));
}

// Takes the path by value so that the coroutine's frame owns it while the connection is being
// made, whatever the caller does with its own copy.
rt::Awaitable<Result<daemon::DaemonClient, daemon::ClientError>> CommandBodies::connect(
    std::filesystem::path data_dir) {
    co_return co_await daemon::DaemonClient::connect_or_start(std::move(data_dir));
}

rt::Awaitable<Result<void, AnyError>> StandardBodies::run_connected(daemon::DaemonClient& client,
                                                                    cli::Command command, Invocation invocation) {
    // Planned before the command is moved into the body below; a moved-from command may no longer
    // hold what the plan depends on.
    const Plan plan = plan_for(command);
    // dispatch comes here only for a plan with a connected body; the test covers a caller that
    // passes some other command directly.
    if (plan.connected == nullptr) {
        co_return Err(not_available(plan.name));
    }
    // The body works on the caller's client through a reference, so the caller must keep that
    // client until this await has ended.
    co_return co_await plan.connected(client, std::move(command), std::move(invocation));
}

// The counterpart without a client. Given a command that needs a connection, it answers
// not_available and does not open one.
rt::Awaitable<Result<void, AnyError>> StandardBodies::run_local(cli::Command command, Invocation invocation) {
    const Plan plan = plan_for(command);
    if (plan.local == nullptr) {
        co_return Err(not_available(plan.name));
    }
    co_return co_await plan.local(std::move(command), std::move(invocation));
}

namespace {

// `mcp install`, `uninstall` and `status` edit the AI clients' files: without
// a home they still report each client (each one then fails on its own).
bool uses_data_dir(const cli::Command& command) {
    // True for everything but an `mcp` with a subcommand other than serve: `tolvex status` and a
    // bare `tolvex mcp` give true, `tolvex mcp uninstall` gives false. dispatch refuses to run
    // without a directory exactly where this is true.
    const auto* mcp = std::get_if<cli::Command::Mcp>(&command.value);
    return mcp == nullptr || !mcp->command || std::holds_alternative<cli::McpCommand::Serve>(mcp->command->value);
}

// `mcp install` writes the data directory's copy of the program when no
// machine-wide one is installed, and names it in the clients' files.
bool writes_data_dir(const cli::Command& command) {
    const auto* mcp = std::get_if<cli::Command::Mcp>(&command.value);
    return mcp != nullptr && mcp->command && std::holds_alternative<cli::McpCommand::Install>(mcp->command->value);
}

} // namespace

// Tells dispatch whether the directory must pass AppDataDir::open before the command runs. `debug
// metrics` gives true, `debug surface-manifest` false. A new command is judged unless it is added
// to the exceptions at the end.
bool judges_data_dir(const cli::Command& command) {
    // Has to come before the next test: `mcp install` does not count as using the directory there,
    // and would otherwise leave unjudged although it writes in it.
    if (writes_data_dir(command)) {
        return true;
    }
    if (!uses_data_dir(command)) {
        return false;
    }
    using C = cli::Command;
    const auto& value = command.value;
    if (const auto* debug = std::get_if<C::Debug>(&value)) {
        return debug->command == cli::DebugCommand::Metrics;
    }
    return !std::holds_alternative<C::Completions>(value) && !std::holds_alternative<C::VerifyRelease>(value) &&
           !std::holds_alternative<C::Uninstall>(value) && !std::holds_alternative<C::FinishUninstall>(value);
}

// The order of steps matters: the directory is resolved and judged before a connection is tried,
// so a refused directory never leads to a daemon being started in it. `bodies` is held by
// reference and must outlive the returned awaitable.
rt::Awaitable<Result<void, AnyError>> dispatch(cli::Cli cli, CommandBodies& bodies) {
    // A failure is kept rather than returned at once, because the `mcp` client subcommands go on
    // without a directory.
    auto data_dir = resolve_data_dir(cli.data_dir);
    if (!data_dir && uses_data_dir(cli.command)) {
        co_return Err(std::move(data_dir).error());
    }
    // Asked once, of the directory, before anything reads or writes in it.
    if (data_dir && judges_data_dir(cli.command)) {
        // Just the verdict is used; the opened object is gone at the end of the statement, and the
        // command receives the plain path.
        if (auto judged = app::AppDataDir::open(*data_dir); !judged) {
            co_return Err(AnyError::message(judged.error().message()));
        }
    }
    // data_dir is moved from here on, so nothing below may read it; the invocation holds the path,
    // or an empty one when there was no home.
    Invocation invocation{data_dir ? std::move(*data_dir) : std::filesystem::path(), cli.json};
    // Taken while cli.command is still whole, as both branches below move it away.
    const auto route = route_of(cli.command);
    if (route.connection == Connection::None) {
        co_return co_await bodies.run_local(std::move(cli.command), std::move(invocation));
    }
    // The path is copied, not moved: the invocation still needs it for the body that runs
    // afterwards.
    auto client = co_await bodies.connect(invocation.data_dir);
    if (!client) {
        co_return Err(AnyError(std::move(client).error()));
    }
    // The client lives in this coroutine's frame, and awaiting here keeps it alive until the body
    // is done.
    co_return co_await bodies.run_connected(*client, std::move(cli.command), std::move(invocation));
}

rt::Awaitable<Result<void, AnyError>> dispatch(cli::Cli cli) {
    // A local of this coroutine, passed on by reference. Returning the inner awaitable instead of
    // awaiting it would leave that reference dangling.
    StandardBodies bodies;
    co_return co_await dispatch(std::move(cli), bodies);
}

} // namespace tolvex
