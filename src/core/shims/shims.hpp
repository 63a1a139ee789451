#pragma once

// The command shims (node, npm, npx, ... in the data directory's `shims`)
// and the managed PATH block of the user's shell profile. Installing and
// refreshing them is the shims module's work; until it lands nothing is
// installed, so there is never a stale script to refresh and the layout
// migration finds no installer.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/migrations/v9_shim_layout.hpp"

#include <cstddef>
#include <filesystem>

namespace tolvex::shims {

// Rewrites the installed shim scripts that are out of date; the number
// rewritten.
Result<std::size_t, AnyError> reconcile_installed_shims(const std::filesystem::path& data_dir);

// The layout migration's view of an installer that is not there: every
// install fails with "shim installer is not available".
class UnavailableShimOps final : public migrations::v9_shim_layout::ShimOps {
public:
    Result<std::filesystem::path, AnyError> detect_shell_profile() const override;
    bool profile_is_patched(const std::filesystem::path& profile) const override;
    Result<migrations::v9_shim_layout::ShimInstallReport, AnyError> install_and_configure_at(
        const std::filesystem::path& data_dir, const std::filesystem::path& profile) const override;
};

} // namespace tolvex::shims
