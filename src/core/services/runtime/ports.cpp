/*
 * Decides which ports a service may have. validate_config_ports judges a map by itself, while
 * has_port_collision and allocate_against_registry hold it against the installed records. Nothing
 * here locks or saves; that is left to the caller. An allocation reserves nothing, so
 * add_installed_unless_ports_taken tests for a collision again as it adds the record.
 */
#include "core/services/runtime/ports.hpp"

#include "core/process/port_pool.hpp"
#include "core/services/providers/provider.hpp"
#include "core/services/restart_required.hpp"

#include <set>

namespace tolvex::services {

Result<void, ServiceError> validate_config_ports(const ServicePortMap& ports,
                                                 const providers::ServiceProvider& provider) {
    // This pass finishes first: {admin: 80, http: 80} is reported as InvalidPort for admin, not as
    // a duplicate.
    for (const auto& [role, port] : ports) {
        if (port < kLowestServicePort) {
            return Err(ServiceError(ServiceError::InvalidPort{role, port}));
        }
    }
    for (const auto& role : provider.port_roles()) {
        if (!ports.contains(role)) {
            return Err(ServiceError(ServiceError::MissingPortRole{role}));
        }
    }
    // std::map iterates by role name in byte order.
    std::map<std::uint16_t, std::string> seen;
    for (const auto& [role, port] : ports) {
        // emplace leaves an existing entry alone, so `it->second` is the role that had the port
        // first: {admin: 9000, http: 9000} gives DuplicatePort{9000, admin, http}.
        const auto [it, fresh] = seen.emplace(port, role);
        if (!fresh) {
            return Err(ServiceError(ServiceError::DuplicatePort{port, it->second, role}));
        }
    }
    return {};
}

bool has_port_collision(const ServicePortMap& ports, const std::vector<InstalledService>& installed) {
    for (const auto& record : installed) {
        for (const auto& [role, configured] : record.config.ports) {
            for (const auto& [wanted_role, port] : ports) {
                if (port == configured) {
                    return true;
                }
            }
        }
    }
    return false;
}

Result<ServicePortMap, ServiceError> allocate_against_registry(const std::vector<InstalledService>& installed,
                                                                const ServicePortMap& wanted,
                                                                const PortFreeProbe& is_free) {
    // Stopped services count too, though a bind probe could find their ports free.
    std::set<std::uint16_t> taken;
    for (const auto& record : installed) {
        for (const auto& [role, port] : record.config.ports) {
            taken.insert(port);
        }
    }
    ServicePortMap result;
    std::set<std::uint16_t> assigned;
    for (const auto& [role, default_port] : wanted) {
        std::uint32_t candidate = default_port;
        for (std::uint32_t rejected = 0;; ++rejected) {
            const auto port = static_cast<std::uint16_t>(candidate);
            // The probe comes last, so a port the sets refuse costs no bind. If two roles want
            // 9000 and both ports are free, the second gets 9001.
            if (!assigned.contains(port) && !taken.contains(port) && is_free(port)) {
                result.emplace(role, port);
                assigned.insert(port);
                break;
            }
            // Tested before the increment, so the candidate never passes 65535 and the cast above
            // loses nothing. From 8080 the last port tried is 9079; from 65000 it is 65535, after
            // 536 candidates.
            if (rejected + 1 >= kPortAllocationWindow || candidate == 65535) {
                return Err(ServiceError(ServiceError::PortInUse{role, default_port, std::nullopt}));
            }
            ++candidate;
        }
    }
    return result;
}

Result<ServicePortMap, ServiceError> allocate_against_registry(const std::vector<InstalledService>& installed,
                                                                const ServicePortMap& wanted) {
    return allocate_against_registry(installed, wanted,
                                     [](std::uint16_t port) { return process::is_port_free_on(port, false); });
}

void write_config_and_recompute_pending(InstalledService& record, ServiceConfig config, bool running) {
    record.config = std::move(config);
    // A running service can lack running_config just after start_ref has put it in the running
    // table; start_ref then computes the pending fields itself.
    if (!running) {
        record.pending_restart.clear();
    } else if (record.running_config) {
        record.pending_restart = restart_required_fields(*record.running_config, record.config);
    }
}

} // namespace tolvex::services
