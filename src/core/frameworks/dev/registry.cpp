#include "core/frameworks/dev/registry.hpp"

#include "core/frameworks/dev/cloudflare.hpp"
#include "core/frameworks/dev/web.hpp"

namespace tolvex::frameworks {

FrameworkRegistry::FrameworkRegistry() {
    frameworks_.reserve(10);
    frameworks_.push_back(std::make_unique<CloudflareFramework>());
    frameworks_.push_back(std::make_unique<NextJsFramework>());
    frameworks_.push_back(std::make_unique<NuxtFramework>());
    frameworks_.push_back(std::make_unique<RemixFramework>());
    frameworks_.push_back(std::make_unique<AstroFramework>());
    frameworks_.push_back(std::make_unique<SvelteKitFramework>());
    frameworks_.push_back(std::make_unique<GatsbyFramework>());
    frameworks_.push_back(std::make_unique<AngularFramework>());
    frameworks_.push_back(std::make_unique<ViteFramework>());
    frameworks_.push_back(std::make_unique<GenericNodeFramework>());
}

const Framework* FrameworkRegistry::get(std::string_view id) const {
    for (const auto& framework : frameworks_) {
        if (framework->id() == id) {
            return framework.get();
        }
    }
    return nullptr;
}

std::optional<DetectionResult> FrameworkRegistry::detect(const std::filesystem::path& dir) const {
    const auto manifest = parse_package_json(dir);
    const PackageJson* given = manifest ? &*manifest : nullptr;
    for (const auto& framework : frameworks_) {
        if (auto result = framework->detect(dir, given)) {
            return result;
        }
    }
    return std::nullopt;
}

} // namespace tolvex::frameworks
