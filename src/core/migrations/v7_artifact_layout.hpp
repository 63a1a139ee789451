#pragma once

// Moves installed Node.js runtimes from `node` to `runtimes/node` and the
// tunnel program from `cloudflared` to `apps/cloudflared` in the data
// directory. A no-op once the old directories are gone; a failure leaves the
// data where it was, prints one "[Tolvex] ..." line and is retried at the
// next boot. Runs at boot, before the Wrangler migration (which looks for
// runtimes in their new place).

#include "core/migrations/util.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace tolvex::migrations::v7_artifact_layout {

// Whether the entry `name` at the top of the data directory holds only what
// Tolvex put there (the data directory's own judgement of its contents).
using HoldsOnlyTolvexs = std::function<bool(std::string_view name)>;

// An old directory moves only while `holds_only_tolvexs` says so: a user's
// files in a directory of that name stay where they are.
void run_all(const std::filesystem::path& data_dir, const HoldsOnlyTolvexs& holds_only_tolvexs,
             const util::FileOps& ops = util::real_file_ops());

} // namespace tolvex::migrations::v7_artifact_layout
