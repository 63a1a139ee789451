#pragma once

// The restart marker: the units that were running when the daemon restarted
// itself for an upgrade, kept in `pending-restart-units.json` from that
// shutdown until the next daemon has read it once.
//
// The file is one compact JSON object, {"units": ["<unit id>", ...]}, without
// the versioned document envelope. Reading skips other keys, requires
// `units`, and refuses the whole file when one entry is not a unit id.

#include "core/base/error.hpp"
#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/units/id.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::restart_marker {

struct RestartMarker {
    std::vector<units::UnitId> units;
    friend bool operator==(const RestartMarker&, const RestartMarker&) = default;
};

// The file's text for `units`.
std::string marker_text(const std::vector<units::UnitId>& units);

// Reads a marker's text.
Result<RestartMarker, json::DecodeError> parse_marker(std::string_view text);

// Writes the marker with the atomic write; its error is returned.
Result<void, IoError> write(const std::filesystem::path& path, const std::vector<units::UnitId>& units);

// The units to restart; the empty list when the file is missing, unreadable
// or not a valid marker. The file is deleted in every case, so that a bad
// marker is never read twice.
std::vector<units::UnitId> take(const std::filesystem::path& path);

} // namespace tolvex::restart_marker
