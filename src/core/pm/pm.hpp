#pragma once

// Which package manager runs a project's install, run and update commands,
// and why: a project setting, then the package.json declaration, then a
// committed yarn release, then a lockfile, then the app-wide default, then
// npm. Beside the choice: whether a declared version must be installed for
// the project, which yarn dialect the project speaks, which npm packages can
// supply a manager, and the sentences that explain declarations the choice
// does not follow.

#include "core/frameworks/package_manager.hpp"
#include "core/npm/resolve.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/executor.hpp"
#include "core/settings/settings.hpp"
#include "core/toolchain/declared.hpp"
#include "core/toolchain/resolve_types.hpp"
#include "core/toolchain/version.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::pm {

using frameworks::PackageManager;
using toolchain::Declaration;
using toolchain::DeclarationField;
using toolchain::Declarations;
using toolchain::RunningVersion;

// The project facts the choice reads.
struct PmProject {
    std::string name;
    projects::ProjectSettings settings;
};

// Why a manager was chosen.
struct ResolutionSource {
    enum class Kind { ProjectSetting, Declared, YarnPathDeclared, Lockfile, AppDefault, BuiltIn };
    Kind kind = Kind::BuiltIn;
    // ProjectSetting: the project's name; Declared and YarnPathDeclared: the
    // declaring file as display_from names it; Lockfile: its name.
    std::string text;
    // Declared only.
    DeclarationField field;

    // "project setting (shop)", "package.json", "../package.json (devEngines)",
    // "pnpm-lock.yaml", "app default", "Tolvex's default".
    std::string describe() const;

    friend bool operator==(const ResolutionSource&, const ResolutionSource&) = default;
};

struct ResolvedPm {
    Declarations declarations;
    ResolutionSource source;
    PackageManager manager = PackageManager::Npm;

    // The declaration that decided the choice and names the chosen manager.
    const Declaration* deciding_declaration() const;

    friend bool operator==(const ResolvedPm&, const ResolvedPm&) = default;
};

// The command dialect of a manager.
enum class PmTarget { YarnClassic, YarnBerry, Npm, Pnpm, Bun };

// A version request for a managed install.
using npm::VersionWant;

// Why a declared version is installed.
struct ObeyReason {
    enum class Kind { CorepackShim, NotInstalled, Running };
    Kind kind = Kind::NotInstalled;
    // Running: the version that runs.
    std::string version;
    friend bool operator==(const ObeyReason&, const ObeyReason&) = default;
};

// What project start must do about the manager's version.
struct PmInstallPlan {
    // Run what is there.
    struct Nothing {
        friend bool operator==(const Nothing&, const Nothing&) = default;
    };
    // Install the declared version or range and run that.
    struct InstallDeclared {
        VersionWant want;
        ObeyReason reason;
        PackageManager manager = PackageManager::Npm;
        friend bool operator==(const InstallDeclared&, const InstallDeclared&) = default;
    };
    // Missing and nothing usable declared: install the default version.
    struct InstallDefault {
        PackageManager manager = PackageManager::Npm;
        friend bool operator==(const InstallDefault&, const InstallDefault&) = default;
    };
    // Missing, and never installed by this system (npm, bun): the tool is
    // not managed.
    struct Unavailable {
        std::string not_managed_tool;
        PackageManager manager = PackageManager::Npm;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    std::variant<Nothing, InstallDeclared, InstallDefault, Unavailable> value;
    friend bool operator==(const PmInstallPlan&, const PmInstallPlan&) = default;
};

enum class Satisfied { Yes, No, CannotTell };

// The choice; never fails.
ResolvedPm resolve_pm(const std::optional<PmProject>& project, const std::filesystem::path& project_dir,
                      const settings::AppSettings& app, const std::optional<std::filesystem::path>& home);

// `missing`: the manager's tool resolution failed; `running`: the probed
// version, when it was probed.
PmInstallPlan install_plan(const ResolvedPm& resolved, bool missing, const std::optional<RunningVersion>& running);

// An exact version, else a range, else none; the text as written.
std::optional<VersionWant> declared_want(std::string_view declared);

Satisfied declared_version_satisfied(std::string_view declared, std::string_view running);

PmTarget pm_target_declared(const ResolvedPm& resolved, const std::filesystem::path& project_dir,
                            const std::optional<std::filesystem::path>& home);

// True for yarn Berry, judged from the declarations, then from the nearest
// .yarnrc.yml or yarn.lock.
bool yarn_dialect_declared(const ResolvedPm& resolved, const std::filesystem::path& project_dir,
                           const std::optional<std::filesystem::path>& home);

// pm_target_declared, except that a running yarn (`yarn`, when it resolved)
// is asked for its version first and decides when that is definite.
rt::Awaitable<PmTarget> pm_target(ResolvedPm resolved, std::filesystem::path project_dir,
                                  std::optional<std::filesystem::path> home,
                                  std::optional<toolchain::ToolResolution> yarn,
                                  std::map<std::string, std::string> env);

// The npm packages that can supply the manager, best first.
std::vector<std::string> yarn_candidates(PackageManager manager, const std::filesystem::path& project_dir);

// ---- declarations that are not followed ----

struct UnhonoredReason {
    enum class Kind { Running, CouldNotTell, CorepackShim, Url, Unsupported, MissingRelease, RejectedRelease, Unreadable };
    Kind kind = Kind::Unreadable;
    // Running: the running version; Unsupported: the manager as written.
    std::string text;
    // RejectedRelease: the path leads outside the project (else absolute).
    bool relative = false;
    friend bool operator==(const UnhonoredReason&, const UnhonoredReason&) = default;
};

struct UnhonoredDeclaration {
    Declaration declaration;
    UnhonoredReason reason;

    // One sentence.
    std::string describe() const;

    friend bool operator==(const UnhonoredDeclaration&, const UnhonoredDeclaration&) = default;
};

// What follows from the declarations alone, manifest first.
std::vector<UnhonoredDeclaration> unhonored_static(const ResolvedPm& resolved);

// None when the running version satisfies the declared one.
std::optional<UnhonoredReason> version_verdict(std::string_view declared, const RunningVersion& running);

// The declarations that name the chosen manager with a version: when there
// are none, the running manager's version is not worth probing.
std::vector<const Declaration*> versioned_declarations(const ResolvedPm& resolved);

// unhonored_static, then the verdict of the running version on the
// declaration that decided the choice, when that names a version and is not
// a devEngines entry that asks for a mismatch to be ignored; nothing when the
// running version satisfies it. A project setting decides without a
// declaration: it overrides package.json silently.
std::vector<UnhonoredDeclaration> unhonored_with_running(const ResolvedPm& resolved, const RunningVersion& running);

} // namespace tolvex::pm
