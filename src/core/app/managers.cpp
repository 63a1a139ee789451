// The managers stage: what an earlier daemon left running is ended first,
// then the managers the controllers and the object use are built.

#include "core/app/build_config.hpp"
#include "core/app/logging.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/stages.hpp"

#include "core/base/resolved_path.hpp"
#include "core/base/utf8.hpp"
#include "core/environment/compose.hpp"
#include "core/proxy/actor.hpp"
#include "core/services/runtime/controller.hpp"

#include <signal.h>

namespace tolvex::app {

namespace fs = std::filesystem;

namespace {

// The reverse proxy unit's fixed id, under which Caddy's lines are logged.
inline constexpr Uuid kProxyUnitId = Uuid::from_u64_pair(0, 2);

std::string pid_list(const std::vector<int>& pids) {
    std::string out = "[";
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(pids[i]);
    }
    return out + "]";
}

} // namespace

rt::Awaitable<void> cleanup_orphan_caddy(fs::path caddy, fs::path caddy_dir, rt::Sender<logs::LogEntry> log_tx,
                                         const rt::Clock& clock, std::chrono::milliseconds wait) {
    const std::string program = lossy_path(caddy);
    const std::string dir = ResolvedPath::resolve(caddy_dir).path().native();
    if (program.empty()) {
        co_return;
    }
    struct Signalled {
        int pid;
        std::uint64_t start_ticks;
    };
    std::vector<Signalled> terminated;
    std::vector<int> terminated_pids;
    std::vector<int> reparented;
    for (const auto& p : own_user_processes()) {
        // Only a Caddy of this data directory: on Linux the program is the
        // system's /usr/bin/caddy, which the user may run for other sites.
        if (!p.argv.front().starts_with(program) || !argv_names_dir(p.argv, dir)) {
            continue;
        }
        if (p.ppid == 1) {
            reparented.push_back(p.pid);
        }
        (void)::kill(p.pid, SIGTERM);
        terminated.push_back(Signalled{p.pid, p.start_ticks});
        terminated_pids.push_back(p.pid);
    }
    if (terminated.empty()) {
        co_return;
    }
    co_await clock.sleep_for(wait);
    std::vector<int> escalated;
    for (const auto& t : terminated) {
        if (still_running_as(t.pid, t.start_ticks)) {
            (void)::kill(t.pid, SIGKILL);
            escalated.push_back(t.pid);
        }
    }
    std::string message = "Cleaned up " + std::to_string(terminated.size()) +
                          " orphan Caddy process(es) from a previous session: " + pid_list(terminated_pids);
    if (!reparented.empty()) {
        message += " (launchd-reparented: " + pid_list(reparented) + ")";
    }
    if (!escalated.empty()) {
        message += " \u2014 SIGKILL escalation for " + pid_list(escalated);
    }
    (void)log_tx.try_send(logs::LogEntry::make(logs::LogLevel::Warn, kProxyUnitId, "caddy", logs::LogStream::Stderr,
                                               logs::LogOrigin::Tolvex, std::move(message)));
}

rt::Awaitable<Result<ManagersUp, AppError>> build_managers(RegistryUp stage) {
    const AppDataDir& data_dir = stage.base.data_dir;
    InfraBinaries binaries = stage.overrides.infra_binaries
                                 ? *stage.overrides.infra_binaries
                                 : InfraBinaries::detect(stage.base.environment->resolved()->path());
    // The DNS resolver and the reverse proxy need the privileged helper, which
    // comes with the system install (the application root). Without it the
    // daemon runs as on a machine without dnsmasq and Caddy: projects serve
    // on their own ports, and nothing waits for a helper that is not there.
    if (!stage.overrides.helper_environment.tolvex_app_present()) {
        binaries = InfraBinaries{};
    }
    // The reverse proxy, when Caddy was found: its manager goes to the actor,
    // which every later user reaches through the handle.
    std::optional<proxy::ProxyHandle> proxy_handle;
    // Where every child's ended runs finish storing their output.
    auto drains = std::make_shared<process::RunDrains>();
    if (binaries.caddy) {
        proxy::ProxyManager manager(data_dir.caddy_dir(), *binaries.caddy, stage.base.settings.tld,
                                    stage.base.settings.https_enabled, stage.logs.log_tx, stage.core.registry,
                                    stage.base.environment);
        // Nothing runs yet: every registered project's host name goes to the
        // fallback page from Caddy's first start on.
        manager.set_run_drains(drains);
        manager.set_routes(proxy_routes(stage.base.settings.tld, stage.base.projects, RunningProjects{}));
        units::InfraMonitorContext monitor{stage.runtime.executor, stage.runtime.clock, stage.runtime.pool, {}};
        proxy_handle.emplace(proxy::spawn_proxy_actor(stage.runtime.executor, std::move(manager), *stage.runtime.clock,
                                                      {}, std::move(monitor)));
    }

    cleanup_orphan_processes(data_dir.wrangler_dir(), stage.logs.log_tx);
    if (binaries.caddy) {
        co_await cleanup_orphan_caddy(*binaries.caddy, data_dir.caddy_dir(), stage.logs.log_tx, *stage.runtime.clock,
                                      stage.overrides.caddy_kill_wait);
    }
    co_await process_ledger::ProcessLedger::reap_orphans(data_dir.running_pgids_path(), stage.logs.log_tx,
                                                         *stage.runtime.clock);
    auto ledger = process_ledger::ProcessLedger::load(data_dir.running_pgids_path(), *stage.runtime.pool);

    auto tunnel = tunnel::TunnelManager::create(data_dir.cloudflared_app_dir());
    if (!tunnel) {
        co_return Err(AppError::tunnel(std::move(tunnel).error()));
    }
    auto services = services::ServiceManager::create(
        data_dir.services_dir(), stage.logs.log_tx, [store = stage.base.environment] {
            return environment::ChildEnv::from_resolved(*store->resolved());
        },
        stage.base.settings.service_credentials);
    if (!services) {
        co_return Err(AppError::service(std::move(services).error()));
    }
    (*services)->set_process_ledger(ledger);
    (*services)->set_run_drains(drains);
    auto deps = dependencies::DependencyManager::with_log_sender(*stage.runtime.pool, stage.logs.log_tx);
    if (!deps) {
        co_return Err(AppError::dependencies(std::move(deps).error()));
    }

    std::shared_ptr<dns::SharedDnsManager> dns;
    if (binaries.dnsmasq) {
        dns = std::make_shared<dns::SharedDnsManager>();
        // The system install's copy of dnsmasq may bind port 53, the one port
        // no other user can take from it; any other dnsmasq serves on an
        // unprivileged port, as the tests' do.
        const bool installed_copy = binaries.dnsmasq->parent_path() == fs::path(build_config::kBundleBinDir);
        dns->manager = std::make_unique<dns::DnsManager>(
            installed_copy ? dns::DnsConfig::system_resolver(stage.base.settings.tld)
                           : dns::DnsConfig::from_settings(stage.base.settings.tld),
            data_dir.dnsmasq_dir(), *binaries.dnsmasq, stage.base.environment, stage.logs.log_tx);
        dns->manager->set_process_ledger(ledger);
        dns->manager->set_run_drains(drains);
    }

    Managers managers{std::move(ledger),    std::move(drains), std::move(*tunnel),     std::move(*services),
                      std::move(*deps),     std::move(dns),    std::move(proxy_handle), binaries.caddy};
    co_return ManagersUp{std::move(stage), std::move(managers)};
}

} // namespace tolvex::app
