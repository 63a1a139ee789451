#pragma once

// Boot options for a daemon booted inside a test program: as on a machine
// without dnsmasq, Caddy and the system helper, for an account without a
// login shell, whatever this machine has installed or runs at the moment
// (a test beside this one may be running a helper or a proxy as root).
// Tests that need another machine set the fields they need afterwards.

#include "core/app/boot.hpp"
#include "core/environment/environment.hpp"
#include "core/helper_bridge/bootstrap.hpp"

#include <filesystem>
#include <utility>

namespace tolvex::test {

inline app::BootOptions isolated_boot_options(std::filesystem::path data_dir, rt::Executor executor,
                                              rt::BlockingPool* pool, const rt::Clock* clock) {
    app::BootOptions o;
    o.data_dir = std::move(data_dir);
    o.executor = std::move(executor);
    o.pool = pool;
    o.clock = clock;
    o.infra_binaries = app::InfraBinaries{};
    // Boot never runs this machine's profiles.
    o.environment.emplace();
    o.environment->daemon_environment_provider = [] { return environment::process_environment(); };
    // No helper process and no system install.
    o.helper_environment = helper_bridge::HelperEnvironment{[] { return false; }, [] { return false; }};
    return o;
}

} // namespace tolvex::test
