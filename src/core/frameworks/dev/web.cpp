/*
 * Recognises a web project from its manifest and builds the process configuration that starts its
 * dev server. Eight frameworks share the WebFramework code and differ in the traits entry their
 * constructor hands over; GenericNodeFramework has its own rules and runs a package script. Both
 * build_dev_command methods go the same way: resolve the program, assemble its arguments, extend
 * the tool's environment, then hand everything to tool_config. The port must be the same in the
 * arguments or environment, the health URL and the configuration, so one parameter feeds them all.
 */
#include "core/frameworks/dev/web.hpp"

#include "core/toolchain/resolve.hpp"

#include <chrono>
#include <system_error>

namespace tolvex::frameworks {

using namespace std::chrono_literals;

namespace {

// The fields are filled by position, and the package and the tool stand side by side with the same
// type, so a swap would still compile. With port 3000 this entry yields next dev -p 3000
// --hostname and the bind address.
const WebFrameworkTraits kNextJs{"nextjs", "Next.js", 3000, "Ready in", "next", "next", {"dev"}, "-p", "--hostname", true, {}};
const WebFrameworkTraits kNuxt{"nuxt", "Nuxt", 3000, "Local:", "nuxt", "nuxt", {"dev"}, "--port", std::nullopt, true, {}};
const WebFrameworkTraits kRemix{"remix", "Remix", 5173, "ready in|Local:", "@remix-run/dev", "remix", {"vite:dev"}, "--port", "--host", true, {}};
const WebFrameworkTraits kAstro{"astro", "Astro", 4321, "ready in", "astro", "astro", {"dev"}, "--port", "--host", false, {}};
// The package that recognises the project and the program that runs it differ here: SvelteKit is
// served by vite.
const WebFrameworkTraits kSvelteKit{"sveltekit", "SvelteKit", 5173, "ready in|Local:", "@sveltejs/kit", "vite", {"dev"}, "--port", "--host", false, {}};
const WebFrameworkTraits kGatsby{"gatsby", "Gatsby", 8000, "You can now view", "gatsby", "gatsby", {"develop"}, "-p", "-H", false, {}};
const WebFrameworkTraits kAngular{"angular", "Angular", 4200, "Application bundle generation complete|listening on", "@angular/core", "ng", {"serve"}, "--port", "--host", false, "angular.json"};
// No leading argument: vite on its own starts the dev server.
const WebFrameworkTraits kVite{"vite", "Vite", 5173, "ready in", "vite", "vite", {}, "--port", "--host", false, {}};

// The configuration shared by every framework that runs a resolved tool:
// the project directory, the loopback health URL, the pattern and a 30
// second readiness limit.
process::ProcessConfig tool_config(const toolchain::ToolContext& tools, const toolchain::ToolResolution& tool,
                                   std::vector<std::string> args, process::EnvMap env, std::uint16_t port,
                                   std::string_view ready_pattern) {
    auto config = process::ProcessConfig::for_tool(tool, std::move(args), std::move(env));
    config.cwd = tools.project_dir();
    config.health_url = "http://127.0.0.1:" + std::to_string(port);
    config.ready_pattern = std::string(ready_pattern);
    config.ready_timeout = 30s;
    config.port = port;
    return config;
}

DetectionResult detected(const Framework& framework, const std::filesystem::path& dir, const PackageJson* manifest) {
    return DetectionResult{std::string(framework.id()), std::string(framework.display_name()),
                           project_name_for(dir, manifest), detect_package_manager(dir)};
}

} // namespace

// WebFramework keeps a pointer to the entry, not a copy, so the entry must have static storage as
// these do; a temporary would dangle.
NextJsFramework::NextJsFramework() : WebFramework(kNextJs) {}
NuxtFramework::NuxtFramework() : WebFramework(kNuxt) {}
RemixFramework::RemixFramework() : WebFramework(kRemix) {}
AstroFramework::AstroFramework() : WebFramework(kAstro) {}
SvelteKitFramework::SvelteKitFramework() : WebFramework(kSvelteKit) {}
GatsbyFramework::GatsbyFramework() : WebFramework(kGatsby) {}
AngularFramework::AngularFramework() : WebFramework(kAngular) {}
ViteFramework::ViteFramework() : WebFramework(kVite) {}

std::vector<std::string> WebFramework::port_args(std::uint16_t port) const {
    return {std::string(traits_->port_flag), std::to_string(port)};
}

// Gives loopback whenever there is a flag; build_dev_command takes its address from bind_address
// instead of calling this.
std::vector<std::string> WebFramework::host_args() const {
    if (!traits_->host_flag) {
        return {};
    }
    return {std::string(*traits_->host_flag), "127.0.0.1"};
}

std::optional<DetectionResult> WebFramework::detect(const std::filesystem::path& dir,
                                                    const PackageJson* manifest) const {
    if (manifest == nullptr || !has_dependency(*manifest, traits_->dependency)) {
        return std::nullopt;
    }
    if (traits_->required_file) {
        std::error_code ec;
        // Only existence is asked, so a directory of that name passes too. With ec passed, a
        // failing lookup does not throw out of detection.
        if (!std::filesystem::exists(std::filesystem::status(dir / *traits_->required_file, ec))) {
            return std::nullopt;
        }
    }
    return detected(*this, dir, manifest);
}

Result<process::ProcessConfig, FrameworkError>
WebFramework::build_dev_command(const toolchain::ToolContext& tools, PackageManager pm, std::uint16_t port,
                                const projects::ProjectSettings&, const PackageJson*,
                                const std::optional<std::filesystem::path>&, bool network) const {
    auto tool = tools.resolve(traits_->tool);
    if (!tool) {
        return Err(FrameworkError(FrameworkError::ToolNotFound{std::move(tool.error()), pm}));
    }
    const std::string host(bind_address(network));
    std::vector<std::string> args(traits_->leading_args.begin(), traits_->leading_args.end());
    for (auto& arg : port_args(port)) {
        args.push_back(std::move(arg));
    }
    if (traits_->host_flag) {
        args.emplace_back(*traits_->host_flag);
        args.push_back(host);
    }
    auto env = tools.child_env(*tool);
    if (traits_->sets_port_env) {
        env["PORT"] = std::to_string(port);
    }
    // Set after child_env, so it replaces a HOST already there. Nuxt has no host flag, so this
    // variable alone carries the address to it.
    env["HOST"] = host;
    return tool_config(tools, *tool, std::move(args), std::move(env), port, ready_pattern());
}

std::optional<DetectionResult> GenericNodeFramework::detect(const std::filesystem::path& dir,
                                                            const PackageJson* manifest) const {
    // Matches by script alone, so it has to be asked after the specific frameworks: a Next.js
    // project with a dev script would match here too.
    if (manifest == nullptr || !(manifest->has_script("dev") || manifest->has_script("start"))) {
        return std::nullopt;
    }
    return detected(*this, dir, manifest);
}

Result<process::ProcessConfig, FrameworkError>
GenericNodeFramework::build_dev_command(const toolchain::ToolContext& tools, PackageManager pm, std::uint16_t port,
                                        const projects::ProjectSettings&, const PackageJson* manifest,
                                        const std::optional<std::filesystem::path>&, bool) const {
    std::string script = "dev";
    // dev wins when both exist and stays the choice without a manifest; only a manifest with start
    // and no dev switches to start.
    if (manifest != nullptr && !manifest->has_script("dev") && manifest->has_script("start")) {
        script = "start";
    }
    auto tool = tools.resolve(package_manager_command(pm));
    if (!tool) {
        return Err(FrameworkError(FrameworkError::ToolNotFound{std::move(tool.error()), pm}));
    }
    std::vector<std::string> args;
    // The results are yarn dev, pnpm dev, bun run dev and npm run dev --, where npm takes the
    // double dash as the end of its own options. There is no default branch, so a manager added to
    // the enum needs a case here or args stays empty.
    switch (pm) {
    case PackageManager::Yarn:
    case PackageManager::Pnpm: args = {script}; break;
    case PackageManager::Bun: args = {"run", script}; break;
    case PackageManager::Npm: args = {"run", script, "--"}; break;
    }
    auto env = tools.child_env(*tool);
    // No port flag is passed, so the port reaches the script only through this variable.
    env["PORT"] = std::to_string(port);
    env["HOST"] = "127.0.0.1";
    return tool_config(tools, *tool, std::move(args), std::move(env), port, ready_pattern());
}

} // namespace tolvex::frameworks
