#pragma once

// Moves the data directories of installed services out of their install
// directories, to `services/{name}/data/{version}`, and points their
// registry entries (services/registry.json) at the new place.
//
// Keeps the registry and the data consistent: when the registry cannot be
// saved, the directories moved in this run are moved back (each failed move
// back is named with both paths). An entry is left alone, with one line,
// when its data directory is its whole install directory (moving it would
// take the program files along) and when the new place already exists while
// the old one still holds data (repointing would switch the service to
// other data). Runs at boot after the Wrangler migration.

#include "core/migrations/util.hpp"

#include <filesystem>

namespace tolvex::migrations::v8_service_data_layout {

void run_all(const std::filesystem::path& data_dir, const util::FileOps& ops = util::real_file_ops());

} // namespace tolvex::migrations::v8_service_data_layout
