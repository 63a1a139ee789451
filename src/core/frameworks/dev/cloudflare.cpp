#include "core/frameworks/dev/cloudflare.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/projects/registry.hpp"
#include "core/toolchain/resolve.hpp"
#include "core/wrangler/config.hpp"

#include <chrono>

namespace tolvex::frameworks {

using namespace std::chrono_literals;

std::filesystem::path wrangler_launcher(const std::filesystem::path& install_dir) {
    return install_dir / "node_modules" / ".bin" / "wrangler";
}

std::optional<DetectionResult> CloudflareFramework::detect(const std::filesystem::path& dir,
                                                           const PackageJson*) const {
    const auto file = wrangler::find_config_file(dir);
    if (!file) {
        return std::nullopt;
    }
    auto config = wrangler::parse_wrangler_config(*file);
    if (!config) {
        return std::nullopt;
    }
    return DetectionResult{std::string(id()), std::string(display_name()), config->name,
                           detect_package_manager(dir)};
}

Result<process::ProcessConfig, FrameworkError>
CloudflareFramework::build_dev_command(const toolchain::ToolContext& tools, PackageManager, std::uint16_t port,
                                       const projects::ProjectSettings& settings, const PackageJson*,
                                       const std::optional<std::filesystem::path>& wrangler_dir,
                                       bool network) const {
    const auto& dir = tools.project_dir();
    const auto file = wrangler::find_config_file(dir);
    if (!file) {
        return Err(FrameworkError(FrameworkError::ConfigNotFound{dir}));
    }
    auto config = wrangler::parse_wrangler_config(*file);
    if (!config) {
        return Err(FrameworkError(FrameworkError::Other{config.error().display()}));
    }
    if (!wrangler_dir) {
        return Err(FrameworkError(FrameworkError::Other{"wrangler installation path not provided"}));
    }

    std::vector<std::string> args = {lossy_path(wrangler_launcher(*wrangler_dir)),
                                     "dev",
                                     "--port",
                                     std::to_string(port),
                                     "--ip",
                                     std::string(bind_address(network))};
    if (settings.selected_environment) {
        args.emplace_back("--env");
        args.push_back(*settings.selected_environment);
    }
    bool https = false;
    if (config->dev && config->dev->local_protocol) {
        const auto& protocol = *config->dev->local_protocol;
        args.emplace_back("--local-protocol");
        args.push_back(protocol);
        https = ascii_lowercase(protocol) == "https";
    }

    auto env = tools.child_env(std::nullopt);
    env["WRANGLER_SEND_METRICS"] = "false";
    env["CLOUDFLARE_CF_FETCH_ENABLED"] = "false";
    env["WRANGLER_HIDE_BANNER"] = "true";

    process::ProcessConfig config_out(process::ResolvedProgram(tools.node().path / "bin" / "node"), std::move(env));
    config_out.args = std::move(args);
    config_out.cwd = dir;
    config_out.health_url = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    config_out.ready_pattern = std::string(ready_pattern());
    config_out.ready_timeout = 90s;
    config_out.port = port;
    return config_out;
}

} // namespace tolvex::frameworks
