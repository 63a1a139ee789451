#pragma once

// The port rules of installed services: checking a submitted configuration,
// proposing free ports for a version about to be installed, and storing a
// configuration so that the changes waiting for a restart stay true.

#include "core/base/result.hpp"
#include "core/services/errors.hpp"
#include "core/services/registry.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolvex::services::providers {
class ServiceProvider;
} // namespace tolvex::services::providers

namespace tolvex::services {

// Configured ports below this are refused.
inline constexpr std::uint16_t kLowestServicePort = 1024;
// Candidates tried per role: the default and the ports above it.
inline constexpr std::uint32_t kPortAllocationWindow = 1000;

using ServicePortMap = std::map<std::string, std::uint16_t>;

// InvalidPort for a port below 1024, then MissingPortRole for the first of
// the provider's roles that the map lacks, then DuplicatePort for two roles
// on one port (the role that sorts first named first). Extra roles pass.
Result<void, ServiceError> validate_config_ports(const ServicePortMap& ports,
                                                 const providers::ServiceProvider& provider);

// Whether any port of the map is configured for any of the records.
bool has_port_collision(const ServicePortMap& ports, const std::vector<InstalledService>& installed);

// Whether something can listen on 127.0.0.1 at a port (a bind probe).
using PortFreeProbe = std::function<bool(std::uint16_t)>;

// A port for every role of `wanted`, roles in byte order, each from its
// default upwards: the first candidate that no record is configured for, no
// earlier role of this call got, and `is_free` accepts. PortInUse naming the
// role's default when 1000 candidates, or those up to 65535, are refused.
// Probes the machine: blocking.
Result<ServicePortMap, ServiceError> allocate_against_registry(const std::vector<InstalledService>& installed,
                                                                const ServicePortMap& wanted,
                                                                const PortFreeProbe& is_free);
// The same with the loopback bind probe.
Result<ServicePortMap, ServiceError> allocate_against_registry(const std::vector<InstalledService>& installed,
                                                                const ServicePortMap& wanted);

// Stores `config` in the record. Running with a known start configuration:
// the pending changes become the fields that differ from it; running
// without one: left alone; stopped: cleared (the next start takes the new
// configuration). The caller saves the registry.
void write_config_and_recompute_pending(InstalledService& record, ServiceConfig config, bool running);

} // namespace tolvex::services
