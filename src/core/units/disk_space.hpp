#pragma once

// Free space on the volume that holds a directory, and the findings for a
// volume too full for what is about to be written there.

#include "core/units/failure.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvex::units::disk_space {

// The bytes available to unprivileged users on the volume holding `path`
// (available blocks times the fragment size, saturating at the largest
// 64-bit value). Nothing when the path cannot be examined.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

// An InsufficientDiskSpace failure (default message, no remediations) when
// fewer than `required` bytes are available at `path`. Nothing when there is
// room or the volume cannot be measured.
std::optional<UnitFailure> probe_data_dir_headroom(const std::filesystem::path& path, std::uint64_t required);

// An InsufficientDiskSpace failure with the log-retention wording
// ("Log retention needs {} MB free; only {} MB available."); any other
// failure unchanged.
UnitFailure log_retention_override(UnitFailure failure);

// An InsufficientDiskSpace failure with the install wording naming
// `artifact` (the log-retention wording when `artifact_bytes` is 0); any
// other failure unchanged.
UnitFailure install_disk_space_override(UnitFailure failure, std::string_view artifact,
                                        std::uint64_t artifact_bytes, std::uint64_t log_retention_bytes);

} // namespace tolvex::units::disk_space
