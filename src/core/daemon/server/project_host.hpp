#pragma once

// The application object as the project runtime sees it: every operation
// takes the application lock for its own duration only. The daemon builds
// one before boot (its project unit controller needs it) and binds it to
// the shared application object once that exists; until then the
// operations answer as for a project that is not registered or not
// running.

#include "core/app/boot.hpp"
#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/app/shared_tld.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/projects/runtime/death_monitor.hpp"
#include "core/projects/runtime/host.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/projects/runtime/start_resolution.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvex::daemon {

// Settles the start's toolchain: the start inputs under the lock, then the
// Node.js runtime, Wrangler and package manager without it, reporting each
// step to `progress`. ProjectNotFound and ProjectAlreadyRunning come from
// the inputs.
rt::Awaitable<Result<projects::start_support::ResolvedRuntime, app::AppError>> resolve_start(
    const SharedApp& app, Uuid project, projects::ProgressReporter& progress);

// Sends the rebuilt routes to the reverse proxy (when one runs) and says so
// on the project's log: "Route: {host} → {upstream}", "Proxy routes
// updated" for a project without a route of its own, or "Warning: failed to
// update proxy routes: {}". Never fails.
rt::Awaitable<void> add_project_route_off_lock(const SharedApp& app, Uuid project);

class AppProjectHost;

// The daemon's project units: a project controller that works through
// `host`, its monitors in `monitors` and its dry run's disk check on
// `<data_dir>/logs` with the configured log quota; and each project's unit
// record under `<data_dir>/projects`.
app::ProjectUnits daemon_project_units(std::shared_ptr<AppProjectHost> host, const std::filesystem::path& data_dir,
                                       projects::death_monitor::MonitorContext monitors);

class AppProjectHost final : public projects::ProjectHost {
public:
    AppProjectHost() = default;
    explicit AppProjectHost(SharedApp app) { bind(std::move(app)); }

    // Binds the host to the shared application object (once).
    void bind(SharedApp app);

    rt::Awaitable<std::optional<projects::LinkedServices>> linked_services(Uuid project) override;
    rt::Awaitable<Result<void, app::AppError>> prepare_start(Uuid project) override;
    rt::Awaitable<Result<std::uint64_t, app::AppError>> launch(Uuid project) override;
    rt::Awaitable<bool> recapture_changed_path() override;
    rt::Awaitable<void> push_routes(Uuid project) override;
    rt::Awaitable<void> log_to_project(Uuid project, logs::LogLevel level, std::string message) override;

    rt::Awaitable<std::optional<projects::RunningWatches>> running_project(Uuid project) override;
    rt::Awaitable<Result<void, app::AppError>> stop_project(Uuid project) override;
    rt::Awaitable<std::optional<projects::ExitReport>> stop_run(projects::RunId run) override;
    rt::Awaitable<projects::RunEnd> run_exited(projects::RunId run) override;
    void try_log_operational(Uuid project, std::string_view name, std::string message) override;
    std::string tld() const override;

    rt::Awaitable<std::optional<projects::UpstreamPlan>> handle_detected_upstream(Uuid project, std::uint16_t port,
                                                                                  bool https) override;
    rt::Awaitable<void> remove_middleware(Uuid project) override;
    rt::Awaitable<void> retarget_middleware(Uuid project, std::uint16_t port) override;
    rt::Awaitable<void> release_port(std::uint16_t port) override;
    rt::Awaitable<std::optional<Result<void, std::string>>> set_proxy_upstream(std::string route_name,
                                                                                 std::uint16_t port,
                                                                                 bool https) override;
    void log_daemon(logs::LogLevel level, std::string message) override;

    rt::Awaitable<bool> is_localhost_front_port(std::uint16_t port) override;
    rt::Awaitable<std::vector<projects::Project>> registered_projects() override;
    rt::Awaitable<SubdomainOutcome> set_custom_subdomain(Uuid project, std::optional<std::string> subdomain,
                                                         SubdomainCheck check) override;

private:
    SharedApp app() const;
    // The registered project's name; none when the project is unknown.
    rt::Awaitable<std::optional<std::string>> project_name(Uuid project);

    mutable std::mutex mutex_;
    SharedApp app_;
    // The start's log sender, copied at bind, and the application object's
    // shared TLD, which follows the setting.
    std::optional<DaemonLogSender> log_tx_;
    std::shared_ptr<const app::SharedTld> tld_;
    // Settled toolchains waiting for their launch, by project.
    std::map<Uuid, projects::start_support::ResolvedRuntime> prepared_;
};

} // namespace tolvex::daemon
