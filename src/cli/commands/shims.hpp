#pragma once

// `tolvex install-shims` and `tolvex uninstall-shims`: put the `node`, `npm`
// and `npx` shims (and the aliases) into the data directory and say how to
// get them on PATH, or take them and the shell-profile entry away again.
// Local work on the data directory; no daemon.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/shims/profile.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::commands::shims {

// The text report of an install: the shims, then the profiles that were
// patched, the profiles that already were, or the instructions for PATH.
// Ends with a line break.
std::string render_install(const ::tolvex::shims::ShimStatus& status,
                           const std::vector<std::filesystem::path>& patched);
// {"alias_dir", "installed_shims", "patched_profile" (the first patched),
// "patched_profiles", "path_configured", "shim_dir"}, pretty, with a final
// line break.
std::string render_install_json(const ::tolvex::shims::ShimStatus& status,
                                const std::vector<std::filesystem::path>& patched);

Result<void, AnyError> install(bool patch_profile, const std::filesystem::path& data_dir, bool json,
                               std::FILE* out = stdout);
Result<void, AnyError> uninstall(const std::filesystem::path& data_dir, bool json, std::FILE* out = stdout);

} // namespace tolvex::commands::shims
