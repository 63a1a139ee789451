#include "core/process/exec_plan.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/node/version.hpp"


namespace tolvex::exec {

namespace {

std::optional<std::string> lookup(const EnvMap& env, const char* key) {
    if (auto it = env.find(key); it != env.end()) {
        return it->second;
    }
    return std::nullopt;
}

// A PATH list from an environment's PATH (no PATH: no entries; empty
// pieces stay) with its HOME for "~".
path_env::PathList path_list_of(const EnvMap& path_source, const EnvMap& home_source) {
    auto path = lookup(path_source, "PATH");
    std::optional<std::filesystem::path> home;
    if (auto h = lookup(home_source, "HOME")) {
        home = *h;
    }
    return path_env::PathList::parse_with_home(path ? std::optional<std::string_view>(*path) : std::nullopt,
                                               std::move(home));
}

ExecPlan stepped_aside(const ExecRequest& request, const ExecContext& context, StepAsideReason reason) {
    return ExecPlan{ExecPlan::SteppedAside{stepped_aside_config(request, context), std::move(reason)}};
}

} // namespace

std::vector<std::filesystem::path> system_resolver(const std::string& program, const path_env::PathList& list,
                                                   const std::filesystem::path& cwd) {
    return path_env::resolve_program(program, list, cwd);
}

ExecConfig ExecPlan::config() && {
    return std::visit([](auto& p) { return std::move(p.config); }, value);
}

std::uint32_t current_depth(const EnvMap& env) {
    auto value = lookup(env, "TOLVEX_EXEC_DEPTH");
    if (!value) {
        return 0;
    }
    return parse_u32(*value).value_or(0);
}

Result<ExecPlan, ExecError> plan_exec(const ExecRequest& request, const ExecContext& context) {
    const std::uint32_t depth = current_depth(context.env);
    if (depth >= kExecLoopDepth) {
        return Err(ExecError::exec_loop_detected());
    }
    if (depth >= 8) {
        return stepped_aside(request, context, {StepAsideReason::Nested{depth}});
    }
    return plan_managed(request, context);
}

Result<ExecPlan, ExecError> plan_managed(const ExecRequest& request, const ExecContext& context) {
    if (!request.node_version) {
        return plan_ambient(request, context);
    }
    auto installed = read_installed(request, context);
    if (auto* plan = std::get_if<ExecPlan>(&installed)) {
        return std::move(*plan);
    }
    const auto& list = std::get<std::vector<InstalledNode>>(installed);
    auto version = context.node_manager.resolve_spec_installed(*request.node_version, list);
    if (!version) {
        return Err(ExecError::node(std::move(version).error()));
    }
    if (!version->has_value()) {
        return Err(ExecError::version_not_installed(*request.node_version));
    }
    return finish_managed(request, context, **version, std::nullopt);
}

Result<ExecPlan, ExecError> plan_ambient(const ExecRequest& request, const ExecContext& context) {
    auto installed = read_installed(request, context);
    if (auto* plan = std::get_if<ExecPlan>(&installed)) {
        return std::move(*plan);
    }
    const auto& list = std::get<std::vector<InstalledNode>>(installed);
    const projects::ProjectSettings project = context.projects.settings_at(request.cwd).value_or(projects::ProjectSettings{});
    auto resolved = context.node_manager.resolve_node_version_detailed(request.cwd, request.env_node_version, project,
                                                                       context.settings, list);
    if (!resolved) {
        if (resolved.error().kind() == NodeError::Kind::NoVersionResolved) {
            return stepped_aside(request, context, {StepAsideReason::NoManagedNode{}});
        }
        // A version file the project has but that cannot be read is its
        // own fault, named by its path; the installs are fine.
        if (resolved.error().kind() == NodeError::Kind::IoError) {
            return Err(ExecError::node(std::move(resolved).error()));
        }
        return stepped_aside(request, context, {StepAsideReason::InstallsUnreadable{resolved.error().display()}});
    }
    std::optional<UnsatisfiedPin> fallback;
    if (resolved->tier == kNewestInstalledTier && !resolved->unsatisfied.empty()) {
        fallback = resolved->unsatisfied.front();
    }
    return finish_managed(request, context, resolved->version, std::move(fallback));
}

std::variant<std::vector<InstalledNode>, ExecPlan> read_installed(const ExecRequest& request,
                                                                  const ExecContext& context) {
    auto listed = context.node_manager.list_installed();
    if (!listed) {
        return stepped_aside(request, context, {StepAsideReason::InstallsUnreadable{listed.error().display()}});
    }
    return std::move(*listed);
}

ExecPlan finish_managed(const ExecRequest& request, const ExecContext& context, const node::NodeVersion& version,
                        std::optional<UnsatisfiedPin> fallback) {
    auto installed = context.node_manager.get_installed(version);
    if (!installed) {
        return stepped_aside(request, context, {StepAsideReason::BrokenInstall{version}});
    }
    EnvMap env = build_exec_env_from(*installed, context.env, context.extra_ca);
    auto list = path_list_of(env, context.env);
    return ExecPlan{ExecPlan::Managed{finish(request, context, std::move(list), std::move(env)), std::move(fallback),
                                      version}};
}

ExecConfig stepped_aside_config(const ExecRequest& request, const ExecContext& context) {
    auto list = path_list_of(context.env, context.env);
    list.remove_dir(context.data_dir / "shims");
    EnvMap env = context.env;
    if (context.extra_ca) {
        env["NODE_EXTRA_CA_CERTS"] = lossy_path(*context.extra_ca);
    }
    return finish(request, context, std::move(list), std::move(env));
}

ExecConfig finish(const ExecRequest& request, const ExecContext& context, path_env::PathList list, EnvMap env) {
    // Neither the lookup nor the child sees the shim directories: a shim
    // never resolves to itself, and the tool's own calls of node or npm go
    // to the chosen programs rather than back through this command.
    list.remove_dir(context.data_dir / "shims");
    list.remove_dir(context.data_dir / "bin");
    ExecConfig config;
    config.candidates = context.resolver(request.program, list, request.cwd);
    env["PATH"] = list.render();
    env["TOLVEX_EXEC_DEPTH"] = std::to_string(static_cast<std::uint64_t>(current_depth(context.env)) + 1);
    config.argv0 = request.program;
    config.args = request.args;
    config.cwd = request.cwd;
    config.env = std::move(env);
    return config;
}

} // namespace tolvex::exec
