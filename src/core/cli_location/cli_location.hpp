#pragma once

// Where an installed `tolvex` program may be found.

#include <filesystem>
#include <vector>

namespace tolvex::cli_location {

// The system-wide copy the privileged helper installs.
inline constexpr const char* kSystemCliPath = "/usr/local/lib/tolvex/bin/tolvex";

// The program locations in order: the system-wide copy (only when
// `include_system`), then `bin/tolvex` in `data_dir`. Never fails.
std::vector<std::filesystem::path> installed_cli_candidates_at(const std::filesystem::path& data_dir,
                                                               bool include_system);

} // namespace tolvex::cli_location
