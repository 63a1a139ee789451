#include "core/frameworks/dev/plan.hpp"

#include "core/base/text.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"
#include "core/toolchain/resolve.hpp"

#include <chrono>

namespace tolvex::frameworks {

using namespace std::chrono_literals;

DevCommandChoice choose_dev_command(const projects::ProjectSettings& settings, const PackageJson* manifest) {
    if (settings.custom_dev_command) {
        if (split_white_space(*settings.custom_dev_command).empty()) {
            return DevCommandChoice::invalid_custom();
        }
        return DevCommandChoice::custom(*settings.custom_dev_command);
    }
    if (manifest != nullptr && manifest->has_script("dev")) {
        return DevCommandChoice::dev_script();
    }
    return DevCommandChoice::framework_default();
}

Result<process::ProcessConfig, FrameworkError>
build_script_config(const toolchain::ToolContext& tools, PackageManager pm, std::uint16_t port,
                    std::string_view ready_pattern, const DevCommandChoice& choice,
                    const std::vector<std::string>& extra_args, bool https, bool network) {
    std::string program;
    std::vector<std::string> args;
    switch (choice.kind) {
    case DevCommandChoice::Kind::DevScript: {
        program = std::string(package_manager_command(pm));
        const bool runs_with_run = pm == PackageManager::Npm || pm == PackageManager::Bun;
        if (runs_with_run) {
            args.emplace_back("run");
        }
        args.emplace_back("dev");
        if (!extra_args.empty()) {
            if (runs_with_run) {
                args.emplace_back("--");
            }
            args.insert(args.end(), extra_args.begin(), extra_args.end());
        }
        break;
    }
    case DevCommandChoice::Kind::Custom: {
        const auto words = split_white_space(choice.command);
        if (words.empty()) {
            program = choice.command;
        } else {
            program = std::string(words.front());
            for (std::size_t i = 1; i < words.size(); ++i) {
                args.emplace_back(words[i]);
            }
        }
        break;
    }
    case DevCommandChoice::Kind::InvalidCustom:
        return Err(FrameworkError(FrameworkError::Other{std::string(kInvalidCustomMessage)}));
    case DevCommandChoice::Kind::FrameworkDefault:
        return Err(FrameworkError(FrameworkError::Other{"the framework's own dev command is not a script"}));
    }

    auto resolved = tools.resolve(program);
    if (!resolved) {
        return Err(FrameworkError(FrameworkError::ToolNotFound{std::move(resolved.error()), pm}));
    }
    auto env = tools.child_env(*resolved);
    env["PORT"] = std::to_string(port);
    env["HOST"] = std::string(bind_address(network));
    auto config = process::ProcessConfig::for_tool(*resolved, std::move(args), std::move(env));
    config.cwd = tools.project_dir();
    config.health_url = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    config.ready_pattern = std::string(ready_pattern);
    config.ready_timeout = 90s;
    config.port = port;
    return config;
}

DevCommandPlan DevCommandPlan::for_project(const std::filesystem::path& dir, const projects::ProjectSettings& settings,
                                           std::string_view name, const settings::AppSettings& app,
                                           const std::optional<std::filesystem::path>& home) {
    DevCommandPlan plan;
    plan.package_json = parse_package_json(dir);
    const std::optional<pm::PmProject> project = pm::PmProject{std::string(name), settings};
    plan.choice = choose_dev_command(settings, plan.package_json ? &*plan.package_json : nullptr);
    plan.pm = pm::resolve_pm(project, dir, app, home);
    return plan;
}

} // namespace tolvex::frameworks
