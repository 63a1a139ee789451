#pragma once

// The web frameworks run with a command-line tool of their own, recognised
// by a dependency in package.json, and the generic Node.js project that runs
// its dev or start script through the package manager.

#include "core/frameworks/dev/framework.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace tolvex::frameworks {

// What sets one dependency-recognised framework apart from the others.
struct WebFrameworkTraits {
    std::string_view id;
    std::string_view display_name;
    std::uint16_t default_port;
    std::string_view ready_pattern;
    // The package whose presence among the dependencies recognises it.
    std::string_view dependency;
    // The program resolved through the tool context, and its first arguments.
    std::string_view tool;
    std::vector<std::string_view> leading_args;
    // "--port" or "-p".
    std::string_view port_flag;
    // "--host", "--hostname", "-H", or none when the server takes no host flag.
    std::optional<std::string_view> host_flag;
    // PORT is set besides HOST.
    bool sets_port_env = false;
    // A file that must also lie in the project directory.
    std::optional<std::string_view> required_file;
};

// One framework of the table: the tool with its leading arguments, the port
// flag and the host flag, PORT (when the traits say so) and HOST set;
// readiness waits 30 seconds.
class WebFramework : public Framework {
public:
    explicit WebFramework(const WebFrameworkTraits& traits) : traits_(&traits) {}

    std::string_view id() const override { return traits_->id; }
    std::string_view display_name() const override { return traits_->display_name; }
    std::uint16_t default_port() const override { return traits_->default_port; }
    std::string_view ready_pattern() const override { return traits_->ready_pattern; }
    std::vector<std::string> port_args(std::uint16_t port) const override;
    std::vector<std::string> host_args() const override;
    std::optional<DetectionResult> detect(const std::filesystem::path& dir,
                                          const PackageJson* manifest) const override;
    Result<process::ProcessConfig, FrameworkError>
    build_dev_command(const toolchain::ToolContext& tools, PackageManager pm, std::uint16_t port,
                      const projects::ProjectSettings& settings, const PackageJson* manifest,
                      const std::optional<std::filesystem::path>& wrangler_dir, bool network) const override;

private:
    const WebFrameworkTraits* traits_;
};

class NextJsFramework final : public WebFramework {
public:
    NextJsFramework();
};
class NuxtFramework final : public WebFramework {
public:
    NuxtFramework();
};
class RemixFramework final : public WebFramework {
public:
    RemixFramework();
};
class AstroFramework final : public WebFramework {
public:
    AstroFramework();
};
class SvelteKitFramework final : public WebFramework {
public:
    SvelteKitFramework();
};
class GatsbyFramework final : public WebFramework {
public:
    GatsbyFramework();
};
class AngularFramework final : public WebFramework {
public:
    AngularFramework();
};
class ViteFramework final : public WebFramework {
public:
    ViteFramework();
};

// Any project whose manifest has a dev or start script; runs that script
// through the project's package manager, on loopback whatever the network
// flag says.
class GenericNodeFramework final : public Framework {
public:
    std::string_view id() const override { return "generic-node"; }
    std::string_view display_name() const override { return "Node.js"; }
    std::uint16_t default_port() const override { return 3000; }
    std::string_view ready_pattern() const override { return "Local:|ready|listening on|started server on"; }
    std::vector<std::string> port_args(std::uint16_t) const override { return {}; }
    std::vector<std::string> host_args() const override { return {}; }
    std::optional<DetectionResult> detect(const std::filesystem::path& dir,
                                          const PackageJson* manifest) const override;
    Result<process::ProcessConfig, FrameworkError>
    build_dev_command(const toolchain::ToolContext& tools, PackageManager pm, std::uint16_t port,
                      const projects::ProjectSettings& settings, const PackageJson* manifest,
                      const std::optional<std::filesystem::path>& wrangler_dir, bool network) const override;
};

} // namespace tolvex::frameworks
