#include "cli/dispatch.hpp"

#include "cli/commands/daemon.hpp"
#include "cli/commands/data.hpp"
#include "cli/commands/infra.hpp"
#include "cli/commands/logs.hpp"
#include "cli/commands/node.hpp"
#include "cli/commands/project.hpp"
#include "cli/commands/service.hpp"
#include "cli/commands/settings.hpp"
#include "cli/commands/stack.hpp"
#include "cli/commands/start.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/up.hpp"
#include "cli/commands/surface_manifest.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/client.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <type_traits>
#include <unistd.h>

namespace tolvex {

namespace {

using C = Connection;

// One row per alternative of cli::Command, in its order.
constexpr std::array<Route, 34> kRoutes{{
    {"up", C::ConnectOrStart},
    {"down", C::ConnectOrStart},
    {"trust", C::ConnectOrStart},
    {"status", C::ConnectOrStart},
    {"start", C::ConnectOrStart},
    {"stop", C::ConnectOrStart},
    {"restart", C::ConnectOrStart},
    {"share", C::ConnectOrStart},
    {"project", C::ConnectOrStart},
    {"stack", C::ConnectOrStart},
    {"node", C::ConnectOrStart},
    {"logs", C::ConnectOrStart},
    {"settings", C::ConnectOrStart},
    {"infra", C::ConnectOrStart},
    {"data", C::ConnectOrStart},
    {"exec", C::None},
    {"npm", C::None},
    {"npx", C::None},
    {"pm", C::None},
    {"install-shims", C::None},
    {"uninstall-shims", C::None},
    {"uninstall", C::None},
    {"install", C::None},
    {"update", C::None},
    {"_swap-update", C::None},
    {"_finish-uninstall", C::None},
    {"_verify-release", C::None},
    {"completions", C::None},
    {"doctor", C::None},
    {"report", C::None},
    {"service", C::ConnectOrStart},
    {"daemon", C::None},
    {"debug", C::None},
    {"mcp", C::None},
}};

static_assert(std::variant_size_v<decltype(cli::Command::value)> == kRoutes.size());

} // namespace

Route route_of(const cli::Command& command) {
    if (const auto* debug = std::get_if<cli::Command::Debug>(&command.value)) {
        // Metrics come from the daemon; the surface manifest never connects.
        return debug->command == cli::DebugCommand::Metrics ? Route{"debug metrics", C::ConnectOrStart}
                                                            : Route{"debug surface-manifest", C::None};
    }
    return kRoutes[command.value.index()];
}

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
    if (dir.is_relative() && !cwd.empty()) {
        dir = cwd / dir;
    }
    return dir;
}

Result<std::filesystem::path, AnyError> resolve_data_dir(const std::optional<std::filesystem::path>& given) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
        cwd.clear();
    }
    return resolve_data_dir(given, std::getenv("HOME"), cwd);
}

AnyError not_available(std::string_view name) {
    return AnyError::message(fmt::format("`tolvex {}` is not available in this build yet", name));
}

rt::Awaitable<Result<daemon::DaemonClient, daemon::ClientError>> CommandBodies::connect(
    std::filesystem::path data_dir) {
    co_return co_await daemon::DaemonClient::connect_or_start(std::move(data_dir));
}

rt::Awaitable<Result<void, AnyError>> StandardBodies::run_connected(daemon::DaemonClient& client,
                                                                    cli::Command command, Invocation invocation) {
    using C = cli::Command;
    const bool json = invocation.json;
    if (const auto* status = std::get_if<C::Status>(&command.value)) {
        co_return co_await commands::status::execute(client, status->unit, json);
    }
    if (const auto* start = std::get_if<C::Start>(&command.value)) {
        commands::start::StartArgs args{start->unit, start->host, start->no_wait};
        co_return co_await commands::start::execute_start(client, std::move(args), std::move(invocation.data_dir),
                                                          json);
    }
    if (const auto* restart = std::get_if<C::Restart>(&command.value)) {
        commands::start::StartArgs args{restart->unit, restart->host, restart->no_wait};
        co_return co_await commands::start::execute_restart(client, std::move(args), std::move(invocation.data_dir),
                                                            json);
    }
    if (const auto* stop = std::get_if<C::Stop>(&command.value)) {
        co_return co_await commands::start::execute_stop(client, stop->unit, stop->yes, json);
    }
    if (auto* logs = std::get_if<C::Logs>(&command.value)) {
        co_return co_await commands::logs::execute(std::move(invocation.data_dir), client, std::move(logs->args), json);
    }
    if (std::holds_alternative<C::Up>(command.value)) {
        co_return co_await commands::up::execute(client, std::move(invocation.data_dir), json);
    }
    if (std::holds_alternative<C::Down>(command.value)) {
        co_return co_await commands::down::execute(client, json);
    }
    if (const auto* infra = std::get_if<C::Infra>(&command.value)) {
        co_return co_await commands::infra::execute(client, infra->command, json);
    }
    if (const auto* data = std::get_if<C::Data>(&command.value)) {
        co_return co_await commands::data::execute(client, data->command, json);
    }
    if (const auto* node = std::get_if<C::Node>(&command.value)) {
        co_return co_await commands::node::execute(client, node->command, json);
    }
    if (const auto* service = std::get_if<C::Service>(&command.value)) {
        co_return co_await commands::service::execute(client, service->command, json);
    }
    if (const auto* settings = std::get_if<C::Settings>(&command.value)) {
        co_return co_await commands::settings::execute(client, settings->command, json);
    }
    if (std::holds_alternative<C::Debug>(command.value)) {
        co_return co_await commands::settings::debug_metrics(client);
    }
    if (auto* project = std::get_if<C::Project>(&command.value)) {
        co_return co_await commands::project::execute(client, std::move(project->command), json);
    }
    if (auto* stack = std::get_if<C::Stack>(&command.value)) {
        co_return co_await commands::stack::execute(client, std::move(stack->command), json);
    }
    co_return Err(not_available(route_of(command).name));
}

namespace {

rt::Awaitable<Result<void, AnyError>> run_daemon_command(const cli::DaemonCommand& command, Invocation invocation) {
    namespace body = commands::daemon;
    if (const auto* run = std::get_if<cli::DaemonCommand::Run>(&command.value)) {
        co_return co_await body::run(std::move(invocation.data_dir), run->at_login);
    }
    if (std::holds_alternative<cli::DaemonCommand::Start>(command.value)) {
        co_return body::start(invocation.data_dir, invocation.json);
    }
    if (std::holds_alternative<cli::DaemonCommand::Stop>(command.value)) {
        co_return co_await body::stop(std::move(invocation.data_dir), invocation.json);
    }
    co_return body::status(invocation.data_dir, invocation.json);
}

} // namespace

rt::Awaitable<Result<void, AnyError>> StandardBodies::run_local(cli::Command command, Invocation invocation) {
    if (const auto* daemon = std::get_if<cli::Command::Daemon>(&command.value)) {
        co_return co_await run_daemon_command(daemon->command, std::move(invocation));
    }
    if (const auto* debug = std::get_if<cli::Command::Debug>(&command.value);
        debug != nullptr && debug->command == cli::DebugCommand::SurfaceManifest) {
        co_return commands::surface_manifest::execute();
    }
    co_return Err(not_available(route_of(command).name));
}

rt::Awaitable<Result<void, AnyError>> dispatch(cli::Cli cli, CommandBodies& bodies) {
    auto data_dir = resolve_data_dir(cli.data_dir);
    if (!data_dir) {
        co_return Err(std::move(data_dir).error());
    }
    Invocation invocation{std::move(*data_dir), cli.json};
    const auto route = route_of(cli.command);
    if (route.connection == Connection::None) {
        co_return co_await bodies.run_local(std::move(cli.command), std::move(invocation));
    }
    auto client = co_await bodies.connect(invocation.data_dir);
    if (!client) {
        co_return Err(AnyError(std::move(client).error()));
    }
    co_return co_await bodies.run_connected(*client, std::move(cli.command), std::move(invocation));
}

rt::Awaitable<Result<void, AnyError>> dispatch(cli::Cli cli) {
    StandardBodies bodies;
    co_return co_await dispatch(std::move(cli), bodies);
}

} // namespace tolvex
