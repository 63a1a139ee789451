#pragma once

// Cloudflare Workers projects, recognised by their Wrangler configuration and
// run with `wrangler dev` from an installation the system supplies, on the
// project's Node.js runtime.

#include "core/frameworks/dev/framework.hpp"

namespace tolvex::frameworks {

class CloudflareFramework final : public Framework {
public:
    std::string_view id() const override { return "cloudflare-worker"; }
    std::string_view display_name() const override { return "Cloudflare Worker"; }
    std::uint16_t default_port() const override { return 8787; }
    std::string_view ready_pattern() const override { return "(Ready|Updated and ready) on"; }
    // Nothing from the framework: the application object chooses how a
    // Worker's package script binds.
    std::vector<std::string> host_args() const override { return {}; }
    // A readable, valid Wrangler configuration; the manifest is not read.
    std::optional<DetectionResult> detect(const std::filesystem::path& dir,
                                          const PackageJson* manifest) const override;
    // <runtime>/bin/node <wrangler>/node_modules/.bin/wrangler dev --port N
    // --ip H [--env E] [--local-protocol P]; readiness waits 90 seconds.
    Result<process::ProcessConfig, FrameworkError>
    build_dev_command(const toolchain::ToolContext& tools, PackageManager pm, std::uint16_t port,
                      const projects::ProjectSettings& settings, const PackageJson* manifest,
                      const std::optional<std::filesystem::path>& wrangler_dir, bool network) const override;
    std::optional<VendoredToolSpec> vendored_tool() const override {
        return VendoredToolSpec{"wrangler", "Wrangler"};
    }
};

// The launcher inside a Wrangler installation directory:
// <dir>/node_modules/.bin/wrangler. Whether it exists is not tested.
std::filesystem::path wrangler_launcher(const std::filesystem::path& install_dir);

} // namespace tolvex::frameworks
