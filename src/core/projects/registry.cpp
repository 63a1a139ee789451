#include "core/projects/registry.hpp"

#include "core/base/utf8.hpp"

namespace tolvex::projects {

const std::string& Project::effective_subdomain() const noexcept {
    return settings.custom_subdomain ? *settings.custom_subdomain : subdomain;
}

std::vector<std::string> addressable_aliases(const Project& p) {
    return {p.effective_subdomain()};
}

std::optional<std::string> addressable_detail(const Project& p) {
    return lossy_path(p.path) + " \u00b7 " + p.effective_subdomain();
}

} // namespace tolvex::projects
