#pragma once

// The per-run sidecar token in the file a Worker project's local variables
// come from (.dev.vars, .dev.vars.<environment> or .env.local), from which
// Wrangler hands it to the Worker as TOLVEX_SIDECAR_TOKEN. The token lives in
// a managed block of three lines; the user's own lines are kept around it.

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

// The file Wrangler takes a run's local variables from, and so the one the
// block goes into: .dev.vars.<environment> when an environment is selected
// and that file exists, else .dev.vars when it exists, else .env.local
// (made when missing) when any of the run's .env files exists (.env,
// .env.local, .env.<environment>, .env.<environment>.local), else .dev.vars
// (to be made). Wrangler reads only one .dev.vars file and no .env file once
// one exists, so a .dev.vars file made beside the user's own variables would
// hide them from their Worker; the .env files it merges.
std::filesystem::path token_file_path(const std::filesystem::path& project,
                                      const std::optional<std::string>& environment);

// The file one run's block went into, and whether that run made the file
// (it did not exist, or held nothing but an earlier run's block).
struct TokenFile {
    std::filesystem::path path;
    bool created = false;
    friend bool operator==(const TokenFile&, const TokenFile&) = default;
};

// `text` without the managed blocks' exact bytes: from the start of a line
// whose text, blanks aside, is the begin marker (alone, or followed by the
// mode it records: " mode 0640"), through the line feed of the next
// end-marker line (a begin marker without an end drops the rest). Every
// other byte is kept as it was.
std::string strip_managed_block(std::string_view text);

// Writes the block with `token` into token_file_path, its lines ending as
// the file's do (CRLF when the file has CRLF lines): after the user's bytes,
// or before them when their last line has no line feed, so that removing the
// block gives back the user's bytes exactly. The begin line records the
// permission bits the user's file had (none for a file the run makes), so
// that whoever removes the block, this run or a later sweep, gives them
// back. Only a missing file counts as empty: any other read failure is
// returned and nothing is written. The file is 0600 before the token reaches
// it and is replaced atomically (a linked file stays a link).
Result<TokenFile, IoError> upsert_token(const std::filesystem::path& project,
                                        const std::optional<std::string>& environment, std::string_view token);

// Cuts the block out of the file upsert_token chose, leaving every other
// byte, and gives the user's file the mode its block records. The file is deleted only
// when the run made it and nothing but white space is left. A missing file,
// or one without a block, is success; any other read failure is returned
// and nothing is written.
Result<void, IoError> remove_token(const TokenFile& file);

// Removes a block left in any of a project's .dev.vars, .dev.vars.* and
// .env.local files by a run that could not clean up (the daemon was
// killed), as remove_token does: the user's bytes and mode come back, and a
// file the run made (nothing but a block that records no mode) is deleted.
// The number of files cleaned; the first error met (the other files are
// still swept).
Result<std::size_t, IoError> sweep_left_blocks(const std::filesystem::path& project);

} // namespace tolvex::sidecar::dev_vars
