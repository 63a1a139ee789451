#include "core/app/running_projects.hpp"

#include "core/app/data_dir.hpp"
#include "core/app/infrastructure.hpp"
#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/base/text.hpp"
#include "core/persistence/persistence.hpp"
#include "core/sidecar/dev_vars.hpp"
#include "core/wrangler/config.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvex::app {

namespace {

bool serves_on_localhost(std::optional<units::AddressMode> mode) {
    return mode == units::AddressMode::Localhost || mode == units::AddressMode::LocalhostTls;
}

void release_record_ports(Tolvex& tolvex, const RunningProject& record) {
    tolvex.port_pool().release(record.dev_port);
    if (record.localhost_port) {
        tolvex.port_pool().release(*record.localhost_port);
    }
    if (record.inspector_port) {
        tolvex.port_pool().release(*record.inspector_port);
    }
}

rt::Awaitable<void> release_capture(Tolvex& tolvex, const RunningProject& record) {
    if (!record.capture_port) {
        co_return;
    }
    if (auto middleware = tolvex.parts().middleware) {
        co_await middleware->remove(record.project_id);
    }
    tolvex.port_pool().release(*record.capture_port);
}

std::optional<RunningProject> take_record(Tolvex& tolvex, const Uuid& id) {
    auto& running = tolvex.parts().running;
    auto found = running.find(id);
    if (found == running.end()) {
        return std::nullopt;
    }
    std::optional<RunningProject> record(std::move(found->second));
    running.erase(found);
    return record;
}

ShareSession* share_of(Tolvex& tolvex, const Uuid& id, const Uuid& session) {
    RunningProject* record = running_project_mut(tolvex, id);
    if (record == nullptr || !record->share || record->share->session_id != session) {
        return nullptr;
    }
    return &*record->share;
}

} // namespace

const RunningProject* running_project(const Tolvex& tolvex, const Uuid& id) {
    const auto& running = tolvex.parts().running;
    auto found = running.find(id);
    return found == running.end() ? nullptr : &found->second;
}

RunningProject* running_project_mut(Tolvex& tolvex, const Uuid& id) {
    auto& running = tolvex.parts().running;
    auto found = running.find(id);
    return found == running.end() ? nullptr : &found->second;
}

const RunningProject* running_run(const Tolvex& tolvex, const Uuid& id, std::uint64_t run) {
    const RunningProject* record = running_project(tolvex, id);
    return record != nullptr && record->run == run ? record : nullptr;
}

void publish_running_projects(Tolvex& tolvex) {
    tolvex.parts().running_watch.send(snapshot_of(tolvex.parts().running));
}

void mark_project_running(Tolvex& tolvex, const Uuid& id) {
    if (projects::Project* project = get_project_mut(tolvex, id)) {
        project->running_settings = project->settings;
        project->pending_restart.clear();
    }
    publish_running_projects(tolvex);
}

void mark_project_stopped(Tolvex& tolvex, const Uuid& id) {
    if (projects::Project* project = get_project_mut(tolvex, id)) {
        project->running_settings.reset();
        project->pending_restart.clear();
    }
    publish_running_projects(tolvex);
}

std::vector<proxy::ProxyRoute> proxy_routes(const std::string& tld, const projects::ProjectRegistry& registered,
                                            const RunningProjects& running) {
    std::vector<proxy::ProxyRoute> routes;
    for (const projects::Project& project : registered.projects) {
        proxy::ProxyRoute route;
        route.tld = tld;
        route.project_id = project.id;
        route.project_name = project.name;
        const auto found = running.find(project.id);
        const RunningProject* record = found == running.end() ? nullptr : &found->second;
        if (record != nullptr) {
            route.name = record->subdomain;
            route.upstream_port = record->serving_port();
            route.tls_upstream = record->route_tls();
        } else {
            route.name = project.effective_subdomain();
        }
        const auto mode = project.settings.address_mode;
        if (serves_on_localhost(mode)) {
            route.host_route = project.settings.serve_proxy_route.value_or(true);
            const auto localhost_port = record != nullptr && record->localhost_port ? record->localhost_port
                                                                                    : project.settings.localhost_port;
            if (localhost_port) {
                route.localhost_port = *localhost_port;
                route.localhost_tls = mode == units::AddressMode::LocalhostTls;
            }
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

std::vector<proxy::ProxyRoute> rebuild_proxy_routes(const Tolvex& tolvex) {
    return proxy_routes(tolvex.settings().tld, tolvex.projects(), tolvex.parts().running);
}

std::optional<std::pair<proxy::ProxyRoute, proxy::ProxyHandle>> route_and_handle_for_running(const Tolvex& tolvex,
                                                                                            const Uuid& id) {
    const RunningProject* record = running_project(tolvex, id);
    if (record == nullptr || !tolvex.parts().proxy) {
        return std::nullopt;
    }
    proxy::ProxyRoute route;
    route.name = record->subdomain;
    route.tld = tolvex.settings().tld;
    route.project_id = id;
    route.upstream_port = record->serving_port();
    route.tls_upstream = record->route_tls();
    return std::pair{std::move(route), *tolvex.parts().proxy};
}

rt::Awaitable<void> push_rebuilt_routes(Tolvex& tolvex) {
    std::vector<proxy::ProxyRoute> routes = rebuild_proxy_routes(tolvex);
    if (!tolvex.parts().proxy) {
        co_return;
    }
    const proxy::ProxyHandle handle = *tolvex.parts().proxy;
    auto answer = co_await handle.set_routes(std::move(routes));
    (void)answer;
}

bool detect_upstream_https(const projects::Project& project) {
    if (project.settings.upstream_https) {
        return *project.settings.upstream_https;
    }
    // Only a Worker says in its own configuration that it serves TLS.
    if (project.framework_id != "cloudflare-worker") {
        return false;
    }
    const auto file = wrangler::find_config_file(project.path);
    if (!file) {
        return false;
    }
    auto config = wrangler::parse_wrangler_config(*file);
    if (!config) {
        return false;
    }
    const std::string protocol =
        config->dev && config->dev->local_protocol ? *config->dev->local_protocol : std::string("http");
    return ascii_lowercase(protocol) == "https";
}

std::optional<UpstreamChange> handle_detected_upstream(Tolvex& tolvex, const Uuid& id, std::uint16_t port,
                                                       bool https) {
    RunningProject* record = running_project_mut(tolvex, id);
    if (record == nullptr) {
        return std::nullopt;
    }
    const std::string name = record->process.label();
    const std::uint16_t previous = record->dev_port;
    record->dev_port = port;
    record->upstream_detected = true;
    record->upstream_https = https;

    UpstreamChange change;
    change.subdomain = record->subdomain;
    change.route_tls = https;
    change.route_port = port;
    if (!https) {
        if (record->capture_port) {
            change.route_port = *record->capture_port;
            change.middleware_upstream = port;
        }
    } else if (record->capture_port) {
        // The capture middleware forwards plain HTTP only.
        change.capture_port_to_remove = record->capture_port;
        record->capture_port.reset();
        // Remembered for the next start when the file takes it; the dev
        // server is routed directly either way.
        (void)change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, AppError> {
            for (auto& project : next.projects) {
                if (project.id == id) {
                    project.settings.upstream_https = true;
                }
            }
            return {};
        });
        try_log_operational(tolvex, id, name,
                            "[capture] dev server speaks HTTPS; reverting to direct routing (capture needs a "
                            "plain-HTTP upstream) and remembering the protocol");
    }

    if (port == previous) {
        try_log_operational(tolvex, id, name,
                            fmt::format("Runtime detection: upstream verified on port {} ({})", port,
                                        https ? "https" : "http"));
    } else {
        tolvex.port_pool().release(previous);
        tolvex.port_pool().reserve(port);
        try_log_operational(
            tolvex, id, name,
            fmt::format("Runtime detection: dev server on port {} (expected {}), proxy updated", port, previous));
    }
    return change;
}

std::optional<ExitFacts> exit_info_and_output(const Tolvex& tolvex, const Uuid& id) {
    const RunningProject* record = running_project(tolvex, id);
    if (record == nullptr) {
        return std::nullopt;
    }
    return ExitFacts{record->process.exit_info(), record->process.stderr_tail(), record->process.output_tail()};
}

rt::Awaitable<Result<void, AppError>> stop_project(Tolvex& tolvex, Uuid id) {
    std::optional<RunningProject> record = take_record(tolvex, id);
    if (!record) {
        co_return Err(AppError::project_not_running(id));
    }
    if (record->share) {
        auto stopped = co_await record->share->process.stop();
        (void)stopped;
        // The share ends with the project: its unit goes now, not when the
        // monitor gets to it (which a daemon's shutdown does not wait for).
        if (const auto& controller = tolvex.parts().tunnel_share) {
            co_await controller->unregister_share(id);
        }
    }
    auto stopped = co_await record->process.stop();
    (void)stopped;
    if (record->sidecar_token_file) {
        (void)sidecar::dev_vars::remove_token(*record->sidecar_token_file);
    }
    release_record_ports(tolvex, *record);
    co_await release_capture(tolvex, *record);
    mark_project_stopped(tolvex, id);
    co_await push_rebuilt_routes(tolvex);
    record_last_ran(tolvex, id);
    co_return Result<void, AppError>{};
}

rt::Awaitable<std::optional<RunningProject>> cleanup_dev_server_exit(Tolvex& tolvex, Uuid id) {
    std::optional<RunningProject> record = take_record(tolvex, id);
    if (!record) {
        co_return std::nullopt;
    }
    release_record_ports(tolvex, *record);
    co_await release_capture(tolvex, *record);
    co_await push_rebuilt_routes(tolvex);
    if (record->share) {
        std::optional<ShareSession> share = std::move(record->share);
        record->share.reset();
        auto stopped = co_await share->process.stop();
        (void)stopped;
        if (const auto& controller = tolvex.parts().tunnel_share) {
            co_await controller->unregister_share(id);
        }
    }
    mark_project_stopped(tolvex, id);
    record_last_ran(tolvex, id);
    co_return record;
}

rt::Awaitable<void> handle_process_death(Tolvex& tolvex, Uuid id) {
    std::optional<RunningProject> record = co_await cleanup_dev_server_exit(tolvex, id);
    if (!record) {
        co_return;
    }
    try_log_operational(tolvex, id, record->process.label(),
                        fmt::format("Process crashed — cleaned up route {}.{} and released port {}", record->subdomain,
                                    tolvex.settings().tld, record->dev_port));
}

rt::Awaitable<ExitedRun> run_exited(Tolvex& tolvex, Uuid id, std::uint64_t run) {
    ExitedRun out;
    if (const projects::Project* project = get_project(tolvex, id)) {
        out.name = project->name;
        out.project_dir = project->path;
    }
    const RunningProject* record = running_run(tolvex, id, run);
    if (record == nullptr) {
        co_return out;
    }
    out.facts = exit_info_and_output(tolvex, id);
    out.dev_command = record->dev_command;
    out.dev_command_source = record->dev_command_source;
    out.package_manager = record->package_manager;
    if (std::optional<RunningProject> removed = co_await cleanup_dev_server_exit(tolvex, id)) {
        out.removed.emplace(std::move(*removed));
    }
    co_return out;
}

rt::Awaitable<std::optional<ExitFacts>> stop_run(Tolvex& tolvex, Uuid id, std::uint64_t run) {
    if (running_run(tolvex, id, run) == nullptr) {
        co_return std::nullopt;
    }
    std::optional<ExitFacts> facts = exit_info_and_output(tolvex, id);
    auto stopped = co_await stop_project(tolvex, id);
    (void)stopped;
    co_return facts;
}

rt::Awaitable<Result<void, AppError>> stop_all(Tolvex& tolvex) {
    std::vector<Uuid> ids;
    for (const auto& [id, record] : tolvex.parts().running) {
        ids.push_back(id);
    }
    for (const Uuid& id : ids) {
        auto stopped = co_await stop_project(tolvex, id);
        (void)stopped;
    }
    co_return co_await release_global_resources(tolvex);
}

void try_log_operational(const Tolvex& tolvex, const Uuid& id, std::string_view name, std::string message) {
    if (const auto& log_tx = tolvex.parts().log_tx) {
        try_log_operational_via(*log_tx, id, std::string(name), std::move(message));
    }
}

bool is_sharing(const Tolvex& tolvex, const Uuid& id) {
    const RunningProject* record = running_project(tolvex, id);
    return record != nullptr && record->share.has_value();
}

bool promote_share(Tolvex& tolvex, const Uuid& id, const Uuid& session, std::string url) {
    ShareSession* share = share_of(tolvex, id, session);
    if (share == nullptr || !std::holds_alternative<SharePhase::Starting>(share->phase.value)) {
        return false;
    }
    share->phase.value = SharePhase::Verifying{std::move(url)};
    return true;
}

bool set_share_connectivity(Tolvex& tolvex, const Uuid& id, const Uuid& session, bool reachable) {
    ShareSession* share = share_of(tolvex, id, session);
    if (share == nullptr || share->phase.url() == nullptr) {
        return false;
    }
    std::string url = *share->phase.url();
    if (reachable) {
        share->phase.value = SharePhase::Reachable{std::move(url)};
    } else {
        share->phase.value = SharePhase::Unreachable{std::move(url)};
    }
    return true;
}

void clear_share_state(Tolvex& tolvex, const Uuid& id, const Uuid& session) {
    if (share_of(tolvex, id, session) != nullptr) {
        running_project_mut(tolvex, id)->share.reset();
    }
}

} // namespace tolvex::app
