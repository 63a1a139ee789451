#pragma once

// Which providers handle which artifact: one registry, made at boot and
// immutable afterwards, shared by both artifact controllers and the
// installed-artifact scan. Kinds without providers answer nothing; the
// caller reports that.

#include "core/artifacts/providers/artifact_service.hpp"
#include "core/artifacts/providers/cloudflared_app.hpp"
#include "core/artifacts/providers/contracts.hpp"
#include "core/artifacts/providers/helper_app.hpp"
#include "core/artifacts/providers/node_runtime.hpp"
#include "core/artifacts/providers/npm_tool.hpp"
#include "core/artifacts/providers/tolvex_app.hpp"

#include <memory>
#include <optional>

namespace tolvex::artifacts::providers {

class ProviderRegistry {
public:
    // Without a tunnel source the tunnel program has no providers; without a
    // Node.js source runtimes have none; without an npm tool source tools
    // have none; without a configuration of its own this program (App
    // "tolvex") has none; without a service source services have none. The
    // privileged helper's providers always exist, without a helper program
    // path.
    explicit ProviderRegistry(std::optional<CloudflaredSource> cloudflared,
                              std::optional<NodeSource> node = std::nullopt,
                              std::optional<NpmToolSource> npm_tools = std::nullopt,
                              std::optional<tolvex_app::TolvexAppSource> tolvex = std::nullopt,
                              std::optional<ServiceSource> services = std::nullopt);

    std::shared_ptr<const DownloadProvider> download_provider_for(const ArtifactKind& kind) const;
    std::shared_ptr<const InstallProvider> install_provider_for(const ArtifactKind& kind) const;

private:
    std::shared_ptr<const CloudflaredDownloadProvider> cloudflared_download_;
    std::shared_ptr<const CloudflaredInstallProvider> cloudflared_install_;
    std::shared_ptr<const NodeDownloadProvider> node_download_;
    std::shared_ptr<const NodeInstallProvider> node_install_;
    std::shared_ptr<const NpmToolDownloadProvider> npm_tool_download_;
    std::shared_ptr<const NpmToolInstallProvider> npm_tool_install_;
    std::shared_ptr<const HelperDownloadProvider> helper_download_;
    std::shared_ptr<const HelperInstallProvider> helper_install_;
    std::shared_ptr<const tolvex_app::TolvexAppDownloadProvider> tolvex_download_;
    std::shared_ptr<const tolvex_app::TolvexAppInstallProvider> tolvex_install_;
    std::shared_ptr<const ServiceDownloadProvider> service_download_;
    std::shared_ptr<const ServiceInstallProvider> service_install_;
};

} // namespace tolvex::artifacts::providers
