#pragma once

// Which project a request to the fallback server is for.

#include "core/base/uuid.hpp"
#include "core/projects/registry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::fallback {

struct Resolved {
    std::string name;
    // "{effective subdomain}.{tld}".
    std::string host;
    Uuid id;
    // The project's own lazy-start setting, else the application default.
    bool lazy_start = false;

    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// A known project id wins; otherwise the host (letters lower-cased, a port
// and trailing dots dropped) must be exactly "{label}.{tld}" with a
// non-empty label without dots, and names the first project whose
// effective subdomain is that label.
std::optional<Resolved> resolve_request(std::string_view tld, bool lazy_start_default,
                                        const std::vector<projects::Project>& projects, std::string_view host,
                                        const std::optional<Uuid>& project_id);

} // namespace tolvex::fallback
