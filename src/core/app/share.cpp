/*
 * Runs the tunnel program as a child process for a running project's dev port and keeps the
 * session in that project's running entry. start_share_spawn reports the session already recorded
 * there, or starts a child and hands back a receiver for the URL that share_url_pattern matches in
 * its output. stop_share takes the session out of the entry, then stops the child. Both look the
 * entry up first, so a project that is not running gets an error from either.
 */
#include "core/app/share.hpp"

#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/running.hpp"
#include "core/app/running_projects.hpp"
#include "core/environment/compose.hpp"
#include "core/tunnel/manager.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tolvex::app {

using namespace std::chrono_literals;

// The dots of the domain are escaped to match literally: `trycloudflare.com` becomes
// `trycloudflare\.com`. One host label of lower-case letters, digits or hyphens must stand before
// it.
std::string share_url_pattern() {
    std::string domain;
    for (char c : kQuickTunnelDomain) {
        if (c == '.') {
            domain += "\\.";
        } else {
            domain += c;
        }
    }
    return "https://[a-z0-9-]+\\." + domain;
}

rt::Awaitable<Result<ShareSpawnResult, AppError>> start_share_spawn(Tolvex& tolvex, Uuid id) {
    RunningProject* record = running_project_mut(tolvex, id);
    if (record == nullptr) {
        co_return Err(AppError::project_not_running(id));
    }
    if (record->share) {
        if (const std::string* url = record->share->phase.url()) {
            co_return ShareSpawnResult{ShareSpawnResult::Existing{*url}};
        }
        co_return ShareSpawnResult{ShareSpawnResult::Pending{record->share->process.subscribe_ready_line()}};
    }
    const projects::Project* project = get_project(tolvex, id);
    const std::string name = project != nullptr ? project->name : "unknown";

    const tunnel::TunnelManager& manager = tolvex.tunnel_manager();
    if (!manager.is_installed()) {
        co_return Err(AppError::tunnel(tunnel::TunnelError::binary_not_found()));
    }
    process::ProcessConfig config(process::ResolvedProgram(manager.binary_path()),
                                  environment::ChildEnv::from_resolved(*tolvex.environment()->resolved()).into_vars());
    config.args = cloudflared_tunnel_args(record->dev_port, record->upstream_https);
    config.cwd = tolvex.data_dir().root();
    config.ready_pattern = share_url_pattern();
    config.ready_timeout = 30s;
    config.health_interval = 5s;
    config.stop_grace = 5s;
    config.port = 0;

    process::ManagedProcess proc =
        process::ManagedProcess(std::move(config), units::UnitId(id), fmt::format("{}-share", name),
                                *tolvex.parts().log_tx, logs::LogOrigin::Process)
            .with_ledger(tolvex.process_ledger())
            .with_drains(tolvex.run_drains());
    // Taken before the start, while the process is still a local; further down it is moved into
    // the entry.
    auto url_rx = proc.subscribe_ready_line();
    if (auto started = co_await proc.start(); !started) {
        co_return Err(AppError::process(std::move(started).error()));
    }
    const Uuid share_id = Uuid::new_v4();
    // The start suspends, so the earlier pointer is not relied on. When the entry has gone
    // meanwhile, the child is stopped here, as no session would be left to stop it through.
    record = running_project_mut(tolvex, id);
    if (record == nullptr) {
        (void)co_await proc.stop();
        co_return Err(AppError::project_not_running(id));
    }
    record->share.emplace(ShareSession{share_id, SharePhase{SharePhase::Starting{}}, std::move(proc)});
    co_return ShareSpawnResult{ShareSpawnResult::Spawned{share_id, std::move(url_rx)}};
}

rt::Awaitable<Result<void, AppError>> stop_share(Tolvex& tolvex, Uuid id) {
    RunningProject* record = running_project_mut(tolvex, id);
    if (record == nullptr) {
        co_return Err(AppError::project_not_running(id));
    }
    if (!record->share) {
        co_return Err(AppError::project_not_shared(id));
    }
    std::optional<ShareSession> share = std::move(record->share);
    // A moved-from optional still holds a value, so it is reset explicitly, and before the wait: a
    // lookup during the stop then finds no share.
    record->share.reset();
    (void)co_await share->process.stop();
    co_return Result<void, AppError>{};
}

} // namespace tolvex::app
