#pragma once

// Moves the command shims from `bin` to `shims` in the data directory,
// together with the managed PATH block of the user's shell profile. Only
// when the profile carries that block: otherwise the old shims are left
// alone with a hint. Runs at boot after the service-data migration, and
// again by `update` after the command-line program was replaced.
//
// The shim installer belongs to the shims subsystem; this migration reaches
// it through ShimOps so that it can be built, and tested, on its own.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstddef>
#include <filesystem>

namespace tolvex::migrations::v9_shim_layout {

// What the shim installer reports of one install-and-configure run.
struct ShimInstallReport {
    // Legacy shims in `bin` that were deleted; 0 when the profile was not
    // confirmed to name the new directory, so the old copies were kept.
    std::size_t legacy_removed = 0;
};

class ShimOps {
public:
    virtual ~ShimOps() = default;
    // Whether any of bin/node, bin/npm and bin/npx exists in `data_dir`.
    virtual bool legacy_shims_present(const std::filesystem::path& data_dir) const;
    // The user's shell profile, or the shim error ("could not determine home
    // directory", "IO error: {}").
    virtual Result<std::filesystem::path, AnyError> detect_shell_profile() const = 0;
    // Whether the profile carries the managed PATH block.
    virtual bool profile_is_patched(const std::filesystem::path& profile) const = 0;
    // Installs the shims into `data_dir`/shims and converges the profile block.
    virtual Result<ShimInstallReport, AnyError> install_and_configure_at(const std::filesystem::path& data_dir,
                                                                         const std::filesystem::path& profile) const = 0;
};

void run_all(const std::filesystem::path& data_dir, const ShimOps& shims);

} // namespace tolvex::migrations::v9_shim_layout
