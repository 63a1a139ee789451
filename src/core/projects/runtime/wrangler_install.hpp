#pragma once

// A usable Wrangler of one version for one Node.js runtime: the copy in the
// runtime's tool tree, else a valid copy elsewhere (another runtime's tree,
// the older layout), else a managed install from the npm registry into the
// runtime's tree.

#include "core/environment/records.hpp"
#include "core/node/records.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/runtime/executor.hpp"
#include "core/wrangler/manager.hpp"

#include <string>

namespace tolvex::projects::start_support {

// Errors: Io when the runtime's "wrangler" directory cannot be created;
// InstallFailed "wrangler {} is not installable: {}" (the version, the
// reason's debug form), "npm install exited with {}: {}", "npm install
// failed: {}" or the install error's own text; EntryPointNotFound when the
// finished install is not usable.
rt::Awaitable<Result<wrangler::WranglerInstallation, wrangler::WranglerError>> install_managed_wrangler(
    const wrangler::WranglerManager& manager, std::string version, const node::InstalledNode& runtime,
    const environment::ResolvedEnvironment& environment, ManagedToolInstaller& installer);

} // namespace tolvex::projects::start_support
