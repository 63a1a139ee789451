#pragma once

// Small pieces shared by the supplies of a project start and the daemon's
// warm-up of a project's package manager: the log line of a failed tool
// install, and the preference that makes tool resolution run a managed copy.

#include "core/environment/records.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/logs/types.hpp"
#include "core/npm/shape.hpp"
#include "core/pm/pm.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/settings/settings.hpp"
#include "core/runtime/channel.hpp"
#include "core/toolchain/resolve.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::projects::start_support {

// "[toolchain] could not install {manager} for {project}: {message}" at Warn
// on the daemon's log, belonging to no project; offered without waiting and
// dropped when the queue is full or closed.
void log_install_failure(const rt::Sender<logs::LogEntry>& log, std::string_view project_name,
                         frameworks::PackageManager manager, std::string_view message);

// The sentence shown to the user for why a tool cannot be installed.
std::string describe_not_installable(const npm::NotInstallable& reason);

// The managed copy {manager, version} to prefer; none when the version was
// installed because none was there.
std::optional<toolchain::PreferredManaged> preference_for(const pm::ObeyReason& reason,
                                                          frameworks::PackageManager manager,
                                                          std::string_view version);

// What the package-manager supply of a start did.
struct PmSupplyOutcome {
    // Nothing to supply (npm, bun, nothing asked for, or only a default
    // install was possible and it was not wanted).
    struct Skipped {
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };
    // The managed copy of the resolved version was already there.
    struct AlreadyInstalled {
        std::optional<toolchain::PreferredManaged> preference;
        friend bool operator==(const AlreadyInstalled&, const AlreadyInstalled&) = default;
    };
    struct Installed {
        std::string version;
        std::optional<toolchain::PreferredManaged> preference;
        frameworks::PackageManager manager = frameworks::PackageManager::Npm;
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    // The text that was logged.
    struct Failed {
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Skipped, AlreadyInstalled, Installed, Failed> value;

    // The preference of AlreadyInstalled and Installed; none otherwise.
    std::optional<toolchain::PreferredManaged> preference() &&;

    friend bool operator==(const PmSupplyOutcome&, const PmSupplyOutcome&) = default;
};

// What one supply works with (all borrowed).
struct PmSupplyInputs {
    const Project& project;
    const node::InstalledNode& node;
    const environment::ResolvedEnvironment& environment;
    const settings::AppSettings& settings;
    const rt::Sender<logs::LogEntry>& logs;
    const std::filesystem::path& data_dir;
    const std::optional<std::filesystem::path>& home;
};

// Makes sure a yarn or pnpm the project declares is present at a version
// the declaration accepts: installs a managed copy per runtime when the one
// found is missing, a Corepack shim or another version, and says which
// managed copy to prefer. A missing manager with nothing usable declared is
// installed at the registry's latest only with `install_default`. Never
// fails: a problem is logged and returned as Failed.
rt::Awaitable<PmSupplyOutcome> supply_package_manager(PmSupplyInputs inputs, ProgressReporter& progress,
                                                      ManagedToolInstaller& installer, bool install_default);

} // namespace tolvex::projects::start_support
