#pragma once

// The Worker sidecar as the application object sees it: whether a Worker
// project can take it, preparing it for a start (the modules written into
// the project, a fresh token in its local variables), the endpoint of a running
// Worker that has it; and how well a Worker project fits its Wrangler.
//
// All are called while the caller holds the application lock; they read
// the project's own files with blocking calls and never fail: a missing or
// unreadable file narrows the answer instead.

#include "core/app/app.hpp"
#include "core/base/uuid.hpp"
#include "core/node/records.hpp"
#include "core/sidecar/dev_vars.hpp"
#include "core/sidecar/injectability.hpp"
#include "core/wrangler/catalog.hpp"
#include "core/wrangler/health.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::frameworks {
struct DevCommandPlan;
} // namespace tolvex::frameworks

namespace tolvex::projects {
struct Project;
} // namespace tolvex::projects

namespace tolvex::app {

// Where a running Worker's sidecar answers: its dev server's port and the
// token of this run.
struct SidecarEndpoint {
    std::uint16_t port = 0;
    std::string token;
    friend bool operator==(const SidecarEndpoint&, const SidecarEndpoint&) = default;
};

// What a start hands the Worker's dev server: the shim module's path
// (relative to the project) and the token, with the file it was written into.
struct SidecarInjection {
    std::string shim_path;
    std::string token;
    sidecar::dev_vars::TokenFile token_file;
    friend bool operator==(const SidecarInjection&, const SidecarInjection&) = default;
};

// A package manifest's scripts, by name.
using PackageScripts = std::map<std::string, std::string>;

// None when the project does not run or runs without the sidecar.
std::optional<SidecarEndpoint> sidecar_endpoint(const Tolvex& tolvex, const Uuid& project_id);

// None when the sidecar can be injected; else the first reason it cannot,
// in this order: not a Worker, an HTTPS dev server, a dev command that
// cannot host it (a custom command, or a dev script that does not run
// `wrangler dev` or names its own entry module), a configuration without a
// readable `main`, a service-worker entry. `scripts`: the manifest's
// scripts, when it has any.
std::optional<sidecar::injectability::SidecarUnavailableReason>
sidecar_injectability(const projects::Project& project, bool https, const frameworks::DevCommandPlan& plan,
                      const PackageScripts* scripts);

// For a project with `sidecar_enabled` that can take it: writes the shim
// modules for the configured entry, a fresh token into the managed block of
// the file Wrangler reads the run's variables from and the .gitignore entries; none
// when anything before the .gitignore fails (what was written stays).
std::optional<SidecarInjection> prepare_sidecar_injection(const projects::Project& project, bool https,
                                                          const frameworks::DevCommandPlan& plan,
                                                          const PackageScripts* scripts);

// `args` with `shim_path` right after the first "dev"; unchanged without one.
std::vector<std::string> inject_wrangler_shim(std::vector<std::string> args, std::string_view shim_path);

// What every Worker's verdict in one listing is judged against.
struct WranglerCompatContext {
    // Empty when the runtimes cannot be listed.
    std::vector<node::InstalledNode> installed_nodes;
    std::vector<std::string> installed_wrangler;
    std::shared_ptr<const wrangler::CatalogDoc> catalog;
    std::chrono::year_month_day today;
};

WranglerCompatContext wrangler_compat_context(const Tolvex& tolvex);

// The verdict for a Worker project; none for every other framework.
std::optional<wrangler::WranglerCompat> wrangler_compat_for(const Tolvex& tolvex, const projects::Project& project,
                                                            const WranglerCompatContext& context);

} // namespace tolvex::app
