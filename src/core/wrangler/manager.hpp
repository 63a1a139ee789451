#pragma once

// The managed Wrangler installations (wrangler/ in the data directory).
// Installing Wrangler and reading its catalogue belong to the Wrangler
// module; until it lands the manager prepares its directory only.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>

namespace tolvex::wrangler {

class WranglerManager {
public:
    // Creates `wrangler_dir` when missing; `tools_node_dir` is where the
    // npm-distributed tools live. Failure: the I/O error.
    static Result<WranglerManager, IoError> create(std::filesystem::path wrangler_dir,
                                                   std::filesystem::path tools_node_dir);

    const std::filesystem::path& wrangler_dir() const { return wrangler_dir_; }
    const std::filesystem::path& tools_node_dir() const { return tools_node_dir_; }

private:
    WranglerManager(std::filesystem::path wrangler_dir, std::filesystem::path tools_node_dir)
        : wrangler_dir_(std::move(wrangler_dir)), tools_node_dir_(std::move(tools_node_dir)) {}

    std::filesystem::path wrangler_dir_;
    std::filesystem::path tools_node_dir_;
};

} // namespace tolvex::wrangler
