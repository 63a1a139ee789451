/*
 * Finds the project a request means, first by id and then by host name, and returns the few facts
 * about it that the fallback server needs. Both ways build their result through resolved_from, so
 * the host in it comes from the project and not from the request.
 */
#include "core/fallback/resolve.hpp"

namespace tolvex::fallback {

namespace {

Resolved resolved_from(const projects::Project& project, std::string_view tld, bool lazy_start_default) {
    Resolved out;
    out.name = project.name;
    out.host = project.effective_subdomain() + "." + std::string(tld);
    out.id = project.id;
    out.lazy_start = project.settings.lazy_start.value_or(lazy_start_default);
    return out;
}

} // namespace

std::optional<Resolved> resolve_request(std::string_view tld, bool lazy_start_default,
                                        const std::vector<projects::Project>& projects, std::string_view host,
                                        const std::optional<Uuid>& project_id) {
    // An id that matches no project is not an error: the search goes on with the host.
    if (project_id) {
        for (const auto& project : projects) {
            if (project.id == *project_id) {
                return resolved_from(project, tld, lazy_start_default);
            }
        }
    }
    // "Shop.Test.:8080" becomes "shop.test", which with the tld "test" gives the label "shop".
    std::string name(host.substr(0, host.find(':')));
    for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    while (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    const auto dot = name.find('.');
    // With the tld "test", "a.shop.test" is refused, since "shop.test" follows its first dot.
    if (dot == std::string::npos || dot == 0 || std::string_view(name).substr(dot + 1) != tld) {
        return std::nullopt;
    }
    const std::string label = name.substr(0, dot);
    for (const auto& project : projects) {
        if (project.effective_subdomain() == label) {
            return resolved_from(project, tld, lazy_start_default);
        }
    }
    return std::nullopt;
}

} // namespace tolvex::fallback
