#pragma once

// Moves Wrangler installs from `wrangler/v{version}` into the tool tree of
// the highest installed Node.js runtime: `tools/node/{runtime}/wrangler/{version}`.
// Skipped (with a line, at every boot) while no runtime is installed; other
// entries of `wrangler`, and the directory itself, stay. Runs after the
// artifact migration.

#include "core/migrations/util.hpp"

#include <filesystem>

namespace tolvex::migrations::v7_wrangler_layout {

void run_all(const std::filesystem::path& data_dir, const util::FileOps& ops = util::real_file_ops());

} // namespace tolvex::migrations::v7_wrangler_layout
