/*
 * Builds the download and install providers once, from whichever sources are usable, and then
 * answers lookups by the kind's alternative or, for apps, by name. Both members of a pair are set
 * under the same condition, so a kind has either both providers or neither. A lookup hands out
 * shared ownership of the stored provider, or an empty pointer that the caller must test for.
 */
#include "core/artifacts/providers/registry.hpp"

namespace tolvex::artifacts::providers {

namespace {

// App names are compared without regard to ASCII case.
bool is_app_named(const ArtifactKind& kind, std::string_view name) {
    // Only the kind's name is folded, so `name` must be given in lower case: "Cloudflared" matches
    // "cloudflared", but an argument of "Helper" could match nothing. The equal-length test lets
    // one index serve both strings.
    const auto* app = std::get_if<App>(&kind);
    if (app == nullptr || app->name.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = app->name[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != name[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

ProviderRegistry::ProviderRegistry(std::optional<CloudflaredSource> cloudflared,
                                   std::optional<NodeSource> node, std::optional<NpmToolSource> npm_tools,
                                   std::optional<tolvex_app::TolvexAppSource> tolvex,
                                   std::optional<ServiceSource> services) {
    // The first provider copies the source and the second takes it over; the move has to come last
    // or the copy would be made from an emptied source.
    if (services && services->manager && services->pool != nullptr) {
        service_download_ = std::make_shared<const ServiceDownloadProvider>(*services);
        service_install_ = std::make_shared<const ServiceInstallProvider>(std::move(*services));
    }
    const auto helper = std::make_shared<const HelperConfig>();
    helper_download_ = std::make_shared<const HelperDownloadProvider>(helper);
    helper_install_ = std::make_shared<const HelperInstallProvider>(helper);
    // A source with a null pool counts as absent, since the constructors take the pool by
    // reference. The providers keep only its address, so the pool must outlive them.
    if (node && node->pool != nullptr) {
        node_download_ = std::make_shared<const NodeDownloadProvider>(node->manager, *node->pool);
        node_install_ = std::make_shared<const NodeInstallProvider>(node->manager, *node->pool);
    }
    // The environment store is required as well, because the install provider dereferences it
    // without a test of its own.
    if (npm_tools && npm_tools->pool != nullptr && npm_tools->environment != nullptr) {
        npm_tool_download_ =
            std::make_shared<const NpmToolDownloadProvider>(*npm_tools->pool, npm_tools->registry_base);
        npm_tool_install_ = std::make_shared<const NpmToolInstallProvider>(
            std::move(npm_tools->node), std::move(npm_tools->environment), *npm_tools->pool);
    }
    if (cloudflared && cloudflared->pool != nullptr) {
        // Made before the download provider, which moves the whole source away, tunnel included.
        cloudflared_install_ = std::make_shared<const CloudflaredInstallProvider>(cloudflared->tunnel, *cloudflared->pool);
        cloudflared_download_ = std::make_shared<const CloudflaredDownloadProvider>(std::move(*cloudflared));
    }
    if (tolvex && tolvex->pool != nullptr && tolvex->config) {
        tolvex_install_ = std::make_shared<const tolvex_app::TolvexAppInstallProvider>(*tolvex);
        tolvex_download_ = std::make_shared<const tolvex_app::TolvexAppDownloadProvider>(std::move(*tolvex));
    }
}

std::shared_ptr<const DownloadProvider> ProviderRegistry::download_provider_for(const ArtifactKind& kind) const {
    // The type tests settle runtimes, tools and services, so only apps get as far as the name
    // comparisons. A member never filled by the constructor comes back empty, just like an unknown
    // app.
    if (std::holds_alternative<Runtime>(kind)) {
        return node_download_;
    }
    if (std::holds_alternative<Tool>(kind)) {
        return npm_tool_download_;
    }
    if (std::holds_alternative<Service>(kind)) {
        return service_download_;
    }
    if (is_app_named(kind, "helper")) {
        return helper_download_;
    }
    if (is_app_named(kind, "cloudflared")) {
        return cloudflared_download_;
    }
    if (is_app_named(kind, "tolvex")) {
        return tolvex_download_;
    }
    return nullptr;
}

// Must stay in step with the download lookup: a kind added to one chain alone could be downloaded
// but not installed, or the reverse.
std::shared_ptr<const InstallProvider> ProviderRegistry::install_provider_for(const ArtifactKind& kind) const {
    if (std::holds_alternative<Runtime>(kind)) {
        return node_install_;
    }
    if (std::holds_alternative<Tool>(kind)) {
        return npm_tool_install_;
    }
    if (std::holds_alternative<Service>(kind)) {
        return service_install_;
    }
    if (is_app_named(kind, "helper")) {
        return helper_install_;
    }
    if (is_app_named(kind, "cloudflared")) {
        return cloudflared_install_;
    }
    if (is_app_named(kind, "tolvex")) {
        return tolvex_install_;
    }
    return nullptr;
}

} // namespace tolvex::artifacts::providers
