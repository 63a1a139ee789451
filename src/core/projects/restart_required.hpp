#pragma once

// Which settings changes wait for a restart: a running project keeps the
// settings it started with, and each tracked setting that differs in the new
// settings is recorded with both values (null for an unset side).

#include "core/projects/registry.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::projects {

using PendingMap = std::map<std::string, pending_restart::FieldDiff>;

// The tracked settings whose values differ between the two records: the
// node version, custom subdomain, selected environment, custom dev command,
// package manager, upstream HTTPS, host arguments, services (in order),
// address mode, localhost port and sidecar switch. Nothing else counts.
PendingMap restart_required_fields(const ProjectSettings& running, const ProjectSettings& pending);

// Adds an entry under `name` when the two values differ.
void diff_field(PendingMap& out, std::string_view name, const std::optional<std::string>& running,
                const std::optional<std::string>& pending);
void diff_field(PendingMap& out, std::string_view name, std::optional<bool> running, std::optional<bool> pending);

} // namespace tolvex::projects
