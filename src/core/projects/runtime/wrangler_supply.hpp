#pragma once

// Which Wrangler a Worker start runs, settled before its dev server is
// spawned: the project's own copy when it has one with its launcher;
// otherwise the version the catalogue chooses for the project's Node.js
// version and compatibility date, installed into that runtime's tool tree
// when missing. When catalogued versions reach the date but none accepts
// the runtime and nothing pinned the Node.js version, a newer LTS runtime
// that the needed Wrangler accepts is installed and the start runs on it.
// Every other misfit refuses the start with a sentence saying what to change.

#include "core/app/errors.hpp"
#include "core/node/version.hpp"
#include "core/projects/runtime/start_resolution.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/wrangler/catalog.hpp"
#include "core/wrangler/manager.hpp"
#include "core/wrangler/resolve.hpp"

#include <optional>

namespace tolvex::projects::start_support {

// The compatibility date of the project's Wrangler configuration; none when
// there is no configuration, it does not read, or the date is no YYYY-MM-DD
// calendar date.
std::optional<wrangler::Date> project_compatibility_date(const Project& project);

// The refusal of a configuration that uses keys Wrangler 4 removed (never
// for the project's own Wrangler).
std::optional<app::AppError> refuse_removed_v4_keys(const Project& project, const wrangler::resolve::Resolved& chosen);

// The refusal sentence for a Wrangler that cannot run the project.
app::AppError unsatisfiable_error(const std::optional<node::NodeResolution>& resolution,
                                  const wrangler::resolve::Unsatisfiable& answer);

// When no catalogued Wrangler accepts the project's runtime and nothing
// pinned its Node.js version: installs (or takes the installed) newest LTS
// release the needed Wrangler accepts, saying so on the start's log, which
// also gets the installer's own lines. Otherwise the refusal sentence.
rt::Awaitable<Result<node::InstalledNode, app::AppError>> raise_node_or_refuse(
    const wrangler::resolve::Unsatisfiable& answer, const std::optional<node::NodeResolution>& resolution,
    const Project& project, const node::NodeManager& manager, const rt::Sender<logs::LogEntry>& logs,
    ProgressReporter& progress, rt::BlockingPool& pool);

// The Wrangler supply with the daemon's Wrangler manager and the managed
// tool installer.
class ManagedWranglerSupplier final : public WranglerSupplier {
public:
    ManagedWranglerSupplier(wrangler::WranglerManager manager, rt::BlockingPool& pool, const rt::Clock& clock,
                            ManagedToolInstaller& installer)
        : manager_(std::move(manager)), pool_(pool), clock_(clock), installer_(installer) {}

    rt::Awaitable<Result<WranglerSupplyResult, app::AppError>> supply(node::InstalledNode node,
                                                                      const StartInputs& inputs,
                                                                      const frameworks::VendoredToolSpec& tool,
                                                                      std::optional<node::NodeResolution> resolution,
                                                                      ProgressReporter& progress) override;

private:
    wrangler::WranglerManager manager_;
    rt::BlockingPool& pool_;
    const rt::Clock& clock_;
    ManagedToolInstaller& installer_;
};

} // namespace tolvex::projects::start_support
