#pragma once

// Moves installed Node.js runtimes from `node` to `runtimes/node` and the
// tunnel program from `cloudflared` to `apps/cloudflared` in the data
// directory. A no-op once the old directories are gone; a failure leaves the
// data where it was, prints one "[Tolvex] ..." line and is retried at the
// next boot. Runs at boot, before the Wrangler migration (which looks for
// runtimes in their new place).

#include "core/migrations/util.hpp"

#include <filesystem>

namespace tolvex::migrations::v7_artifact_layout {

void run_all(const std::filesystem::path& data_dir, const util::FileOps& ops = util::real_file_ops());

} // namespace tolvex::migrations::v7_artifact_layout
