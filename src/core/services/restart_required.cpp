#include "core/services/restart_required.hpp"

#include <set>

namespace tolvex::services {

std::map<std::string, pending_restart::FieldDiff> restart_required_fields(const ServiceConfig& running,
                                                                          const ServiceConfig& pending) {
    std::set<std::string> roles;
    for (const auto& [role, port] : running.ports) {
        roles.insert(role);
    }
    for (const auto& [role, port] : pending.ports) {
        roles.insert(role);
    }
    std::map<std::string, pending_restart::FieldDiff> out;
    for (const auto& role : roles) {
        const auto before = running.port(role);
        const auto after = pending.port(role);
        if (before && after && *before == *after) {
            continue;
        }
        std::string key = "ports." + role;
        out[key] = pending_restart::FieldDiff{key, before ? json::Value(*before) : json::Value(nullptr),
                                              after ? json::Value(*after) : json::Value(nullptr)};
    }
    return out;
}

} // namespace tolvex::services
