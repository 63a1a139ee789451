#pragma once

// Which providers handle which artifact: one registry, made at boot and
// immutable afterwards, shared by both artifact controllers and the
// installed-artifact scan. Kinds without providers answer nothing; the
// caller reports that.

#include "core/artifacts/providers/cloudflared_app.hpp"
#include "core/artifacts/providers/contracts.hpp"

#include <memory>
#include <optional>

namespace tolvex::artifacts::providers {

class ProviderRegistry {
public:
    // Without a tunnel source the tunnel program has no providers.
    explicit ProviderRegistry(std::optional<CloudflaredSource> cloudflared);

    std::shared_ptr<const DownloadProvider> download_provider_for(const ArtifactKind& kind) const;
    std::shared_ptr<const InstallProvider> install_provider_for(const ArtifactKind& kind) const;

private:
    std::shared_ptr<const CloudflaredDownloadProvider> cloudflared_download_;
    std::shared_ptr<const CloudflaredInstallProvider> cloudflared_install_;
};

} // namespace tolvex::artifacts::providers
