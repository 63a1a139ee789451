#pragma once

// Locating the infrastructure programs (the reverse proxy, the DNS
// resolver): a preferred directory of programs shipped with the
// application is searched before the rest of PATH.

#include "core/path_env/path_env.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvex::toolchain {

// The first executable `program` in `path` after every entry naming
// `preferred_dir` has been removed and `preferred_dir` put first (relative
// entries are taken against `preferred_dir`); none when nothing matches.
std::optional<std::filesystem::path> find_infra_binary(std::string_view program,
                                                       const std::filesystem::path& preferred_dir,
                                                       const path_env::PathList& path);

} // namespace tolvex::toolchain
