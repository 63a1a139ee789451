#pragma once

// Planning a tool run that replaces the command-line process (`tolvex exec`
// and the npm, npx and pm passthroughs).
//
// A plan is Managed (a Node.js runtime this system installed, chosen from
// --node-version, the project's settings, version files or the defaults,
// first on PATH) or SteppedAside (the user's own environment without the
// system's shims), and holds the ExecConfig to hand to exec_replace.
//
// Nesting is counted in TOLVEX_EXEC_DEPTH, which every planned exec sets one
// higher: from 8 to 31 levels a call steps aside, at 32 it is refused as an
// exec loop. A program is never looked up in <data>/shims or <data>/bin, and
// the child's PATH leaves both out, so a shim cannot resolve to itself.
//
// Planning is synchronous, needs no daemon, and never stops the program from
// running because something it consults is unreadable: it steps aside
// instead. Only an explicit --node-version is strict.

#include "core/path_env/path_env.hpp"
#include "core/process/exec.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::exec {

// ---- what planning consults ----

// The Node.js runtime manager over <data>/runtimes/node, as planning uses it.
class NodeManagerView {
public:
    virtual ~NodeManagerView() = default;

    // The installed runtimes, newest first; a missing root gives none, a root
    // that cannot be read a NodeError.
    virtual Result<std::vector<InstalledNode>, NodeError> list_installed() const = 0;
    // The runtime of that version when its directory exists, else none.
    virtual std::optional<InstalledNode> get_installed(const node::NodeVersion& version) const = 0;
    // Parses `spec` as a version request (an exact version, major.minor, a
    // major, "lts/*") and picks the newest valid installed runtime it
    // matches: none when it matches nothing, a NodeError when `spec` is no
    // version request.
    virtual Result<std::optional<node::NodeVersion>, NodeError>
    resolve_spec_installed(std::string_view spec, const std::vector<InstalledNode>& installed) const = 0;
    // The tiered resolution for a working directory: TOLVEX_NODE_VERSION,
    // the project's pin, .node-version, .nvmrc, the user's default, then the
    // newest installed runtime (kNewestInstalledTier). NodeError
    // no_version_resolved when nothing is installed.
    virtual Result<NodeResolution, NodeError>
    resolve_node_version_detailed(const std::filesystem::path& cwd, const std::optional<std::string>& env_node_version,
                                  const projects::ProjectSettings& project, const settings::AppSettings& app,
                                  const std::vector<InstalledNode>& installed) const = 0;
};

// The loaded project registry, as planning uses it.
class ProjectRegistryView {
public:
    virtual ~ProjectRegistryView() = default;
    // The settings of the first project whose path equals `dir` component by
    // component (a directory inside a project does not match).
    virtual std::optional<projects::ProjectSettings> settings_at(const std::filesystem::path& dir) const = 0;
};

// Finds a program: the ordered candidates for a program text along a PATH
// list from a working directory.
using Resolver = std::function<std::vector<std::filesystem::path>(
    const std::string& program, const path_env::PathList& list, const std::filesystem::path& cwd)>;

// path_env::resolve_program.
std::vector<std::filesystem::path> system_resolver(const std::string& program, const path_env::PathList& list,
                                                   const std::filesystem::path& cwd);

// ---- planning ----

struct ExecRequest {
    // As typed: a name, or a path when it contains "/".
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    // --node-version.
    std::optional<std::string> node_version;
    // TOLVEX_NODE_VERSION of the caller's environment.
    std::optional<std::string> env_node_version;
};

struct ExecContext {
    const NodeManagerView& node_manager;
    const ProjectRegistryView& projects;
    const settings::AppSettings& settings;
    std::filesystem::path data_dir;
    // The calling process's environment.
    EnvMap env;
    Resolver resolver = system_resolver;
    // The corporate certificate bundle, when corporate roots are in use.
    std::optional<std::filesystem::path> extra_ca;
};

// Why a plan stepped aside.
struct StepAsideReason {
    struct NoManagedNode {
        friend bool operator==(const NoManagedNode&, const NoManagedNode&) = default;
    };
    struct BrokenInstall {
        node::NodeVersion version;
        friend bool operator==(const BrokenInstall&, const BrokenInstall&) = default;
    };
    struct Nested {
        std::uint32_t depth = 0;
        friend bool operator==(const Nested&, const Nested&) = default;
    };
    struct InstallsUnreadable {
        std::string message;
        friend bool operator==(const InstallsUnreadable&, const InstallsUnreadable&) = default;
    };
    std::variant<NoManagedNode, BrokenInstall, Nested, InstallsUnreadable> value;
    friend bool operator==(const StepAsideReason&, const StepAsideReason&) = default;
};

struct ExecPlan {
    struct Managed {
        ExecConfig config;
        // The first request that could not be honoured, kept only when the
        // version came from the newest installed runtime.
        std::optional<UnsatisfiedPin> fallback;
        node::NodeVersion version;
    };
    struct SteppedAside {
        ExecConfig config;
        StepAsideReason reason;
    };
    std::variant<Managed, SteppedAside> value;

    bool is_managed() const noexcept { return value.index() == 0; }
    // The configuration; the rest of the plan is dropped.
    ExecConfig config() &&;
};

// TOLVEX_EXEC_DEPTH of `env` as an unsigned 32-bit decimal (one leading "+"
// allowed); anything else, or nothing, is 0.
std::uint32_t current_depth(const EnvMap& env);

// The entry point: the depth guard, then plan_managed.
Result<ExecPlan, ExecError> plan_exec(const ExecRequest& request, const ExecContext& context);
// Planning without the depth guard: strict with --node-version, else plan_ambient.
Result<ExecPlan, ExecError> plan_managed(const ExecRequest& request, const ExecContext& context);
// The version from the project and the environment: a plan, or the error of
// a version file that exists but cannot be read.
Result<ExecPlan, ExecError> plan_ambient(const ExecRequest& request, const ExecContext& context);
// The installed runtimes, or a ready stepped-aside plan when they cannot be listed.
std::variant<std::vector<InstalledNode>, ExecPlan> read_installed(const ExecRequest& request,
                                                                  const ExecContext& context);
ExecPlan finish_managed(const ExecRequest& request, const ExecContext& context, const node::NodeVersion& version,
                        std::optional<UnsatisfiedPin> fallback);
// The configuration for the user's own environment: PATH without <data>/shims.
ExecConfig stepped_aside_config(const ExecRequest& request, const ExecContext& context);
// The configuration for a PATH list and an environment: candidates looked up
// without <data>/shims and <data>/bin, PATH set to `list` as given,
// TOLVEX_EXEC_DEPTH one higher.
ExecConfig finish(const ExecRequest& request, const ExecContext& context, path_env::PathList list, EnvMap env);

} // namespace tolvex::exec
