#include "core/daemon/server/project_host.hpp"

#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/project_toolchain.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/start/dev_server.hpp"
#include "core/projects/runtime/controller.hpp"
#include "core/projects/runtime/npm_tools.hpp"
#include "core/projects/runtime/start_inputs.hpp"
#include "core/projects/runtime/wrangler_supply.hpp"
#include "core/runtime/mutex.hpp"
#include "core/services/runtime/controller.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvex::daemon {

namespace {

// The application object is not there (not bound yet, or a server without
// one): every project counts as unknown.
bool unbound(const SharedApp& app) { return !app.object || !app.mutex; }

void send_project_line(const DaemonLogSender& log_tx, const Uuid& project, std::string name, logs::LogLevel level,
                       std::string message) {
    auto entry = logs::LogEntry::make(level, project, std::move(name), logs::LogStream::Stderr,
                                      logs::LogOrigin::Tolvex, std::move(message));
    entry.repeat_count = 0;
    (void)log_tx.try_send(std::move(entry));
}

} // namespace

rt::Awaitable<Result<projects::start_support::ResolvedRuntime, app::AppError>> resolve_start(
    const SharedApp& app, Uuid project, projects::ProgressReporter& progress) {
    if (unbound(app)) {
        co_return Err(app::AppError::project_not_found(project));
    }
    std::optional<projects::start_support::StartInputs> inputs;
    std::optional<wrangler::WranglerManager> wrangler;
    rt::BlockingPool* pool = nullptr;
    const rt::Clock* clock = nullptr;
    {
        auto guard = co_await app.mutex->lock();
        auto copied = projects::start_support::start_inputs(*app.object, project);
        if (!copied) {
            co_return Err(std::move(copied).error());
        }
        inputs.emplace(std::move(*copied));
        wrangler.emplace(app.object->wrangler_manager());
        pool = app.object->parts().pool;
        clock = app.object->parts().clock;
    }
    const auto installer = projects::npm_tool_installer(pool);
    projects::start_support::ManagedWranglerSupplier supplier(std::move(*wrangler), *pool, *clock, *installer);
    const projects::start_support::StartTools tools{pool, installer.get(), &supplier};
    co_return co_await projects::start_support::resolve_node_and_tool(*inputs, progress, tools);
}

rt::Awaitable<void> add_project_route_off_lock(const SharedApp& app, Uuid project) {
    if (unbound(app)) {
        co_return;
    }
    std::optional<std::string> description;
    std::vector<proxy::ProxyRoute> routes;
    std::optional<proxy::ProxyHandle> handle;
    std::optional<DaemonLogSender> log_tx;
    std::string name;
    {
        auto guard = co_await app.mutex->lock();
        app::Tolvex& tolvex = *app.object;
        routes = app::rebuild_proxy_routes(tolvex);
        const auto& all = tolvex.projects().projects;
        for (std::size_t i = 0; i < all.size() && i < routes.size(); ++i) {
            if (all[i].id == project) {
                const proxy::ProxyRoute& route = routes[i];
                const std::string upstream =
                    !route.upstream_port ? std::string("down-page")
                                         : fmt::format("{}://127.0.0.1:{}", route.tls_upstream ? "https" : "http",
                                                       *route.upstream_port);
                description = fmt::format("{} → {}", route.hostname(), upstream);
                name = all[i].name;
            }
        }
        handle = tolvex.parts().proxy;
        log_tx = tolvex.parts().log_tx;
    }
    if (!handle) {
        co_return;
    }
    auto answer = co_await handle->set_routes(std::move(routes));
    if (!log_tx) {
        co_return;
    }
    std::string line = !answer ? fmt::format("Warning: failed to update proxy routes: {}", answer.error().display())
                       : description ? fmt::format("Route: {}", *description)
                                     : std::string("Proxy routes updated");
    app::try_log_operational_via(*log_tx, project, name, std::move(line));
}

app::ProjectUnits daemon_project_units(std::shared_ptr<AppProjectHost> host, const std::filesystem::path& data_dir,
                                       projects::death_monitor::MonitorContext monitors) {
    projects::ProjectControllerOptions options;
    options.logs_dir = data_dir / "logs";
    options.monitors = std::move(monitors);
    return app::ProjectUnits{
        [host, options](const units::RegistryHandle& registry, std::uint32_t log_disk_quota_mb) {
            projects::ProjectControllerOptions configured = options;
            configured.disk_quota_mb = log_disk_quota_mb;
            return std::make_shared<projects::ProjectController>(host, registry, std::move(configured));
        },
        [projects_dir = data_dir / "projects"](const projects::Project& project) {
            return projects::ProjectController::unit_for(project, projects_dir, {});
        }};
}

void AppProjectHost::bind(SharedApp app) {
    std::lock_guard lock(mutex_);
    if (app.object) {
        if (const auto& log_tx = app.object->parts().log_tx) {
            log_tx_ = *log_tx;
        }
        tld_ = app.object->parts().shared_tld;
        if (!tld_) {
            tld_ = std::make_shared<app::SharedTld>(app.object->settings().tld);
        }
    }
    app_ = std::move(app);
    // The host is reached through the app, not the other way round.
    app_.project_host.reset();
}

SharedApp AppProjectHost::app() const {
    std::lock_guard lock(mutex_);
    return app_;
}

rt::Awaitable<std::optional<projects::LinkedServices>> AppProjectHost::linked_services(Uuid project) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return std::nullopt;
    }
    auto guard = co_await shared.mutex->lock();
    const app::Tolvex& tolvex = *shared.object;
    const projects::Project* found = app::get_project(tolvex, project);
    if (found == nullptr || !found->settings.services || app::running_project(tolvex, project) != nullptr) {
        co_return std::nullopt;
    }
    projects::LinkedServices out;
    out.specs = *found->settings.services;
    if (const auto& manager = tolvex.service_manager()) {
        out.installed.services = manager->installed();
    }
    co_return out;
}

rt::Awaitable<Result<void, app::AppError>> AppProjectHost::prepare_start(Uuid project) {
    projects::SilentProgress silent;
    const SharedApp shared = app();
    auto resolved = co_await resolve_start(shared, project, silent);
    if (!resolved) {
        co_return Err(std::move(resolved).error());
    }
    std::lock_guard lock(mutex_);
    prepared_.insert_or_assign(project, std::move(*resolved));
    co_return Result<void, app::AppError>{};
}

rt::Awaitable<Result<std::uint64_t, app::AppError>> AppProjectHost::launch(Uuid project) {
    const SharedApp shared = app();
    std::optional<projects::start_support::ResolvedRuntime> runtime;
    {
        std::lock_guard lock(mutex_);
        if (auto found = prepared_.find(project); found != prepared_.end()) {
            runtime = found->second;
        }
    }
    if (unbound(shared) || !runtime) {
        co_return Err(app::AppError::project_not_found(project));
    }
    Result<std::uint64_t, app::AppError> started = Err(app::AppError::project_not_found(project));
    {
        auto guard = co_await shared.mutex->lock();
        started = co_await app::start_project_with_preresolved(*shared.object, project, *runtime, false);
    }
    if (started) {
        std::lock_guard lock(mutex_);
        prepared_.erase(project);
    }
    co_return started;
}

rt::Awaitable<bool> AppProjectHost::recapture_changed_path() {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return false;
    }
    std::shared_ptr<environment::EnvironmentStore> store;
    {
        auto guard = co_await shared.mutex->lock();
        store = shared.object->environment();
    }
    if (!store) {
        co_return false;
    }
    const bool changed = co_await store->recapture_once();
    co_return changed;
}

rt::Awaitable<void> AppProjectHost::push_routes(Uuid project) {
    const SharedApp shared = app();
    co_await add_project_route_off_lock(shared, project);
}

rt::Awaitable<void> AppProjectHost::log_to_project(Uuid project, logs::LogLevel level, std::string message) {
    auto name = co_await project_name(project);
    std::optional<DaemonLogSender> log_tx;
    {
        std::lock_guard lock(mutex_);
        log_tx = log_tx_;
    }
    if (log_tx) {
        send_project_line(*log_tx, project, name.value_or(std::string()), level, std::move(message));
    }
}

rt::Awaitable<std::optional<projects::RunningWatches>> AppProjectHost::running_project(Uuid project) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return std::nullopt;
    }
    auto guard = co_await shared.mutex->lock();
    const app::RunningProject* record = app::running_project(*shared.object, project);
    const auto& log_tx = shared.object->parts().log_tx;
    if (record == nullptr || !log_tx) {
        co_return std::nullopt;
    }
    co_return projects::RunningWatches{projects::RunId{project, record->run}, record->process.watches(),
                                       record->process.subscribe_upstream(), *log_tx};
}

rt::Awaitable<Result<void, app::AppError>> AppProjectHost::stop_project(Uuid project) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return Err(app::AppError::project_not_running(project));
    }
    auto guard = co_await shared.mutex->lock();
    co_return co_await app::stop_project(*shared.object, project);
}

namespace {

projects::ExitReport exit_report_of(app::ExitFacts facts) {
    return projects::ExitReport{std::move(facts.stderr_tail), std::move(facts.output_tail), facts.exit};
}

projects::DevCommandSource source_of(app::DevCommandSource source) {
    switch (source) {
    case app::DevCommandSource::Custom: return projects::DevCommandSource::Custom;
    case app::DevCommandSource::DevScript: return projects::DevCommandSource::DevScript;
    case app::DevCommandSource::FrameworkDefault: return projects::DevCommandSource::FrameworkDefault;
    }
    return projects::DevCommandSource::DevScript;
}

} // namespace

rt::Awaitable<std::optional<projects::ExitReport>> AppProjectHost::stop_run(projects::RunId run) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return std::nullopt;
    }
    auto guard = co_await shared.mutex->lock();
    auto facts = co_await app::stop_run(*shared.object, run.project, run.number);
    if (!facts) {
        co_return std::nullopt;
    }
    co_return exit_report_of(std::move(*facts));
}

rt::Awaitable<projects::RunEnd> AppProjectHost::run_exited(projects::RunId run) {
    projects::RunEnd out;
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return out;
    }
    auto guard = co_await shared.mutex->lock();
    app::ExitedRun ended = co_await app::run_exited(*shared.object, run.project, run.number);
    if (ended.facts) {
        out.report = exit_report_of(std::move(*ended.facts));
    }
    if (ended.dev_command) {
        out.dev_command = projects::DevCommand{std::move(*ended.dev_command), source_of(ended.dev_command_source)};
    }
    if (ended.removed) {
        out.removed = projects::CleanedUpRun{ended.removed->subdomain, ended.removed->process.label(),
                                             ended.removed->dev_port};
    }
    out.name = std::move(ended.name);
    out.project_dir = std::move(ended.project_dir);
    out.package_manager = ended.package_manager;
    co_return out;
}

rt::Awaitable<std::optional<std::string>> AppProjectHost::project_name(Uuid project) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return std::nullopt;
    }
    auto guard = co_await shared.mutex->lock();
    const projects::Project* found = app::get_project(*shared.object, project);
    if (found == nullptr) {
        co_return std::nullopt;
    }
    co_return found->name;
}

void AppProjectHost::try_log_operational(Uuid project, std::string_view name, std::string message) {
    std::lock_guard lock(mutex_);
    if (log_tx_) {
        app::try_log_operational_via(*log_tx_, project, std::string(name), std::move(message));
    }
}

std::string AppProjectHost::tld() const {
    std::shared_ptr<const app::SharedTld> tld;
    {
        std::lock_guard lock(mutex_);
        tld = tld_;
    }
    return tld ? tld->get() : std::string();
}

rt::Awaitable<std::optional<projects::UpstreamPlan>> AppProjectHost::handle_detected_upstream(Uuid project,
                                                                                              std::uint16_t port,
                                                                                              bool https) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return std::nullopt;
    }
    auto guard = co_await shared.mutex->lock();
    auto change = app::handle_detected_upstream(*shared.object, project, port, https);
    if (!change) {
        co_return std::nullopt;
    }
    projects::UpstreamPlan plan;
    plan.route_name = change->subdomain;
    plan.has_middleware = change->middleware_upstream.has_value();
    plan.announced_port = port;
    plan.remove_middleware = change->capture_port_to_remove.has_value();
    plan.middleware_port = change->capture_port_to_remove;
    plan.route_port = change->route_port;
    plan.https = change->route_tls;
    co_return plan;
}

rt::Awaitable<void> AppProjectHost::remove_middleware(Uuid project) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return;
    }
    std::shared_ptr<proxy::MiddlewareManager> middleware;
    {
        auto guard = co_await shared.mutex->lock();
        middleware = shared.object->parts().middleware;
    }
    if (middleware) {
        co_await middleware->remove(project);
    }
}

rt::Awaitable<void> AppProjectHost::retarget_middleware(Uuid project, std::uint16_t port) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return;
    }
    std::shared_ptr<proxy::MiddlewareManager> middleware;
    {
        auto guard = co_await shared.mutex->lock();
        middleware = shared.object->parts().middleware;
    }
    if (middleware) {
        co_await middleware->set_upstream(project, port);
    }
}

rt::Awaitable<void> AppProjectHost::release_port(std::uint16_t port) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return;
    }
    auto guard = co_await shared.mutex->lock();
    shared.object->port_pool().release(port);
}

rt::Awaitable<std::optional<Result<void, std::string>>> AppProjectHost::set_proxy_upstream(std::string route_name,
                                                                                             std::uint16_t port,
                                                                                             bool https) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return std::nullopt;
    }
    std::optional<proxy::ProxyHandle> handle;
    {
        auto guard = co_await shared.mutex->lock();
        handle = shared.object->parts().proxy;
    }
    if (!handle) {
        co_return std::nullopt;
    }
    auto answer = co_await handle->set_upstream(std::move(route_name), port, https);
    if (!answer) {
        co_return Result<void, std::string>(Err(answer.error().display()));
    }
    co_return Result<void, std::string>{};
}

void AppProjectHost::log_daemon(logs::LogLevel level, std::string message) {
    std::lock_guard lock(mutex_);
    if (log_tx_) {
        try_log_daemon(*log_tx_, level, std::move(message));
    }
}

rt::Awaitable<bool> AppProjectHost::is_localhost_front_port(std::uint16_t port) {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return false;
    }
    auto guard = co_await shared.mutex->lock();
    co_return app::is_localhost_front_port(*shared.object, port);
}

rt::Awaitable<std::vector<projects::Project>> AppProjectHost::registered_projects() {
    const SharedApp shared = app();
    if (unbound(shared)) {
        co_return std::vector<projects::Project>{};
    }
    auto guard = co_await shared.mutex->lock();
    co_return shared.object->projects().projects;
}

rt::Awaitable<projects::ProjectHost::SubdomainOutcome> AppProjectHost::set_custom_subdomain(
    Uuid project, std::optional<std::string> subdomain, SubdomainCheck check) {
    SubdomainOutcome outcome;
    const SharedApp shared = app();
    if (unbound(shared)) {
        outcome.error = app::AppError::project_not_found(project);
        co_return outcome;
    }
    auto guard = co_await shared.mutex->lock();
    app::Tolvex& tolvex = *shared.object;
    if (auto refused = check(tolvex.projects().projects)) {
        outcome.refused = std::move(refused);
        co_return outcome;
    }
    const projects::Project* before = app::get_project(tolvex, project);
    if (before == nullptr) {
        outcome.error = app::AppError::project_not_found(project);
        co_return outcome;
    }
    auto changed = app::change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, app::AppError> {
        if (auto updated = next.update_custom_subdomain(project, std::move(subdomain)); !updated) {
            return Err(app::AppError::project(updated.error()));
        }
        return {};
    });
    if (!changed) {
        outcome.error = std::move(changed).error();
        co_return outcome;
    }
    co_await app::push_rebuilt_routes(tolvex);
    co_return outcome;
}

} // namespace tolvex::daemon
