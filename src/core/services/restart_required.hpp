#pragma once

// Which differences between a running service's configuration and its stored
// one wait for a restart. Only ports do ("ports.{role}"); auto_start never.

#include "core/services/registry.hpp"
#include "core/settings/pending_restart.hpp"

#include <map>
#include <string>

namespace tolvex::services {

// For every role whose port differs or exists on one side only, the key
// "ports.{role}" mapped to a FieldDiff with that key as its field and the two
// ports as JSON numbers (null for the side without the role).
std::map<std::string, pending_restart::FieldDiff> restart_required_fields(const ServiceConfig& running,
                                                                          const ServiceConfig& pending);

} // namespace tolvex::services
