#pragma once

// The daemon's boot: turns a data directory into the running application
// object. Called once by the daemon's run sequence, after it holds the
// singleton lock and has written daemon.pid; a failure ends the daemon.

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/app/infra.hpp"
#include "core/base/result.hpp"
#include "core/environment/store.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/helper_bridge/bridge.hpp"
#include "core/node/manager.hpp"
#include "core/release/release.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tolvex::units {
class RegistryHandle;
class UnitController;
struct Unit;
} // namespace tolvex::units

namespace tolvex::projects {
struct Project;
} // namespace tolvex::projects

namespace tolvex::app {

// The project unit controller (made once the registry runs, given the log
// settings' disk quota in megabytes) and the unit record of one registered
// project. They belong to the project runtime, which stands above this
// module, so the daemon hands them in.
struct ProjectUnits {
    std::function<std::shared_ptr<units::UnitController>(const units::RegistryHandle&, std::uint32_t log_disk_quota_mb)>
        controller;
    std::function<units::Unit(const projects::Project&)> unit_for;
};

// A step run right after the registry is spawned (tests use it to close the
// registry's queue before the first request).
using RegistrySeam = std::function<rt::Awaitable<void>(units::RegistryHandle)>;

struct BootOptions {
    std::filesystem::path data_dir;
    // The daemon's runtime: every task boot starts runs on `executor`; file
    // work and the log writer on `pool`. The pool and the clock must outlive
    // the application object.
    rt::Executor executor;
    rt::BlockingPool* pool = nullptr;
    const rt::Clock* clock = nullptr;

    // Overrides; the daemon passes none of them.
    // Where login-shell environments come from (default: this machine).
    std::optional<environment::EnvironmentSource> environment;
    // The bridge to the privileged helper (default: helper_bridge::default_bridge()).
    std::shared_ptr<const helper_bridge::HelperBridge> helper_bridge;
    // The infrastructure programs (default: detected on the login PATH).
    std::optional<InfraBinaries> infra_binaries;
    // The machine as the helper's readiness advice sees it, and whether the
    // system install (the application root /opt/tolvex) is present: the DNS
    // resolver and the reverse proxy exist only with it (default: this
    // machine).
    std::optional<helper_bridge::HelperEnvironment> helper_environment;
    // Without it no project has a unit (units restored from an earlier run
    // are removed).
    std::optional<ProjectUnits> project_units;

    // Test seams.
    RegistrySeam after_registry_spawn;
    // How long orphaned reverse-proxy processes get between SIGTERM and SIGKILL.
    std::chrono::milliseconds caddy_kill_wait{5000};
    // Where the tunnel program's build is looked up (default: the release
    // host).
    std::optional<release::ManifestSource> release_manifest;
    // The release host's services directory: the catalog and the service
    // archives (default: the release host's).
    std::optional<std::string> services_base_url;
    // Where Node.js releases come from (default: the distribution site).
    std::optional<node::NodeManager::Origins> node_origins;
};

// Runs every stage in order on the caller's task and returns the object, or
// the first stage's error.
rt::Awaitable<Result<Tolvex, AppError>> boot(BootOptions options);

// The daemon's orderly end of the object, in this order: releases the
// shared infrastructure (reverse proxy, then DNS, 5 s each); lets the ended
// runs' capture pumps read what the children wrote to its end (at most 2 s,
// then they are aborted); waits up to 1 s
// for the log queue to empty; stops the log pump, the cascade supervisor and
// the log projection; drains the log writer (at most 2 s, else "[Tolvex] log
// writer did not drain within 2s of shutdown" on standard error); ends both
// store threads; saves the project registry to projects.json and the
// settings to config.json (errors dropped); stops
// the registry and waits for its actor and persistence tasks (5 s each, else
// "[Tolvex] registry actor task did not exit within 5s of shutdown" and the
// same for the persistence task); empties the process ledger. Afterwards the
// object holds no task or thread; releasing it is then immediate. Safe to
// call once; never fails.
rt::Awaitable<void> shutdown(Tolvex& tolvex);

} // namespace tolvex::app
