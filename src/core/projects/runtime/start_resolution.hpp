#pragma once

// The toolchain of one project start: the Node.js runtime (installing the
// newest LTS release when no installed runtime can be chosen, and making
// sure the chosen one is installed), Wrangler when the framework's own dev
// command runs it, and the project's package manager. It works only from a
// snapshot copied out of the application object and holds no lock.

#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/environment/records.hpp"
#include "core/frameworks/dev/framework.hpp"
#include "core/frameworks/dev/plan.hpp"
#include "core/logs/types.hpp"
#include "core/node/manager.hpp"
#include "core/node/records.hpp"
#include "core/node/version.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/settings/settings.hpp"
#include "core/toolchain/resolve.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::projects::start_support {

// What one start works from, copied out of the application object.
struct StartInputs {
    Project project;
    // The tool the framework runs itself (Wrangler for Workers).
    std::optional<frameworks::VendoredToolSpec> framework_tool;
    frameworks::DevCommandPlan plan;
    node::NodeManager node_manager;
    settings::AppSettings settings;
    std::vector<node::InstalledNode> installed_nodes;
    rt::Sender<logs::LogEntry> logs;
    std::shared_ptr<const environment::ResolvedEnvironment> environment;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> home;
};

// The toolchain a start settled.
struct ResolvedRuntime {
    node::InstalledNode node;
    std::optional<std::string> wrangler_version;
    // The Wrangler package that will run (only when Wrangler was supplied).
    std::optional<std::string> wrangler_dir;
    frameworks::DevCommandPlan plan;
    std::optional<toolchain::PreferredManaged> pm_preference;
};

// What the Wrangler supply hands back: the runtime to go on with (it may
// have been raised for Wrangler) and the Wrangler in effect.
struct WranglerSupplyResult {
    node::InstalledNode node;
    std::optional<std::string> version;
    std::optional<std::string> dir;
};

// The Wrangler supply of a start whose framework's own command runs it.
class WranglerSupplier {
public:
    virtual ~WranglerSupplier() = default;
    virtual rt::Awaitable<Result<WranglerSupplyResult, app::AppError>> supply(
        node::InstalledNode node, const StartInputs& inputs, const frameworks::VendoredToolSpec& tool,
        std::optional<node::NodeResolution> resolution, ProgressReporter& progress) = 0;
};

// Where the start's blocking work runs and who supplies its tools.
struct StartTools {
    rt::BlockingPool* pool = nullptr;
    ManagedToolInstaller* installer = nullptr;
    WranglerSupplier* wrangler = nullptr;
};

// The runtime installer's log for a start: its lines (a metadata file that
// could not be saved) go to the start's log at Warn, without waiting; a
// full queue drops them.
node::NodeLog node_install_log(const rt::Sender<logs::LogEntry>& logs);

// Settles the toolchain; the Node variant of AppError for a Node.js
// resolution, listing or install error, the Wrangler supply's own error
// unchanged. A package manager that cannot be supplied is no error.
rt::Awaitable<Result<ResolvedRuntime, app::AppError>> resolve_node_and_tool(const StartInputs& inputs,
                                                                            ProgressReporter& progress,
                                                                            StartTools tools);

} // namespace tolvex::projects::start_support
