#pragma once

// The per-run sidecar token in a Worker project's .dev.vars (or
// .dev.vars.<environment>), from which Wrangler hands it to the Worker as
// TOLVEX_SIDECAR_TOKEN. The token lives in a managed block of three lines;
// the user's own lines are kept around it.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::sidecar::dev_vars {

inline constexpr std::string_view kBeginMarker = "# >>> tolvex sidecar (managed \xE2\x80\x94 do not edit) >>>";
inline constexpr std::string_view kEndMarker = "# <<< tolvex sidecar (managed) <<<";
inline constexpr std::string_view kTokenVar = "TOLVEX_SIDECAR_TOKEN";

// A .dev.vars larger than this is not a file this system rewrites.
inline constexpr std::size_t kMaxDevVarsBytes = 1024 * 1024;

// .dev.vars, or .dev.vars.<environment> for a non-empty environment name.
std::filesystem::path dev_vars_path(const std::filesystem::path& project,
                                    const std::optional<std::string>& environment);

// `text` without the managed block (a begin marker without an end drops the
// rest) and without trailing blank lines, joined by "\n" with no final one.
std::string strip_managed_block(std::string_view text);

// Writes the block with `token`, after the user's lines and one empty line.
// Only a missing file counts as empty: any other read failure is returned
// and nothing is written. The file is 0600 before the token reaches it and
// is replaced atomically (a linked file stays a link).
Result<void, IoError> upsert_token(const std::filesystem::path& project, const std::optional<std::string>& environment,
                                   std::string_view token);

// Removes the block: the user's lines are written back with one final "\n";
// a file left with nothing but white space is deleted. A missing file is
// success; any other read failure is returned and nothing is written.
Result<void, IoError> remove_token(const std::filesystem::path& project, const std::optional<std::string>& environment);

} // namespace tolvex::sidecar::dev_vars
