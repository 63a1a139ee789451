/*
 * Each builder takes a small number and a name, and turns the number into the unit's id through
 * nid, so a test can refer to the same unit again by its number alone. The kind and the details of
 * a row are set together so that they agree.
 */
#pragma once

// Rows of a unit listing as the daemon's `list_units` returns them, for
// tests that resolve selectors or complete them.

#include "core/daemon/listing.hpp"

#include <cstdint>
#include <string>

namespace tolvex::cli::testing {

inline Uuid nid(std::uint64_t n) {
    // The number goes into both halves: nid(1) is made from 0x4000000000000001 and 1.
    return Uuid::from_u64_pair(0x4000'0000'0000'0000ULL + n, n);
}

inline daemon::ListedUnit project(std::uint64_t n, std::string name) {
    daemon::ListedUnit row;
    row.unit.id = units::UnitId(nid(n));
    row.unit.kind = units::UnitKind::Project;
    row.unit.display_name = name;
    daemon::ProjectDetails details;
    details.name = name;
    details.path = "/src/" + name;
    details.subdomain = name;
    row.details = details;
    return row;
}

inline daemon::ListedUnit service(std::uint64_t n, std::string name) {
    daemon::ListedUnit row;
    row.unit.id = units::UnitId(nid(n));
    row.unit.kind = units::UnitKind::Service;
    row.unit.display_name = name;
    daemon::ServiceDetails details;
    details.name = name;
    details.version = "16";
    details.service_ref = name + "@16";
    row.details = details;
    return row;
}

inline daemon::ListedUnit bare(std::uint64_t n, units::UnitKind kind, std::string name) {
    daemon::ListedUnit row;
    row.unit.id = units::UnitId(nid(n));
    row.unit.kind = kind;
    row.unit.display_name = std::move(name);
    // Other repeats the unit's kind, as it has no fields for a project or service.
    row.details = daemon::UnitDetails::Other{kind};
    return row;
}

} // namespace tolvex::cli::testing
