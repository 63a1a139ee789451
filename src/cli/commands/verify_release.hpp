#pragma once

// `tolvex _verify-release`: checks release files already on disk (the
// manifest, its signature and one artifact's digest) for the installer.
// No daemon, no side effects; silent on success.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <string>
#include <vector>

namespace tolvex::commands::verify_release {

// With the compiled-in release keys unless `keys` are given.
Result<void, AnyError> execute(const cli::VerifyReleaseArgs& args, const std::vector<std::string>& keys = {});

} // namespace tolvex::commands::verify_release
