#pragma once

// The managed block of the user's shell profiles: the PATH line that puts
// the shim directories on PATH and the line that loads dynamic completion,
// between two marker lines. The block is added at the end of a profile
// that has none and rewritten in place otherwise, except in `~/.bashrc`,
// which it opens (above the early return of a shell that is not
// interactive); the user's own lines keep their bytes. Rewrites replace the
// profile atomically through its symbolic links (a linked dotfile stays a
// link); additions at the end append.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/shims/shims.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::shims {

enum class CompletionShell { Bash, Zsh };

// Exactly "bash" or "zsh".
std::optional<CompletionShell> parse_completion_shell(std::string_view text);

std::string opening_marker();
inline constexpr std::string_view kClosingMarker = "# <<< tolvex <<<";
std::string legacy_marker_1();
inline constexpr std::string_view kLegacyMarker2 = "# Tolvex CLI";

// The line a block carries in a profile that Tolvex created for it: the file
// goes again with the block.
inline constexpr std::string_view kCreatedLine = "# This file was created for this block; it goes when the block does.";

struct ManagedBlock {
    std::optional<std::vector<std::filesystem::path>> path_dirs;
    std::optional<CompletionShell> completion;
    bool created_file = false;

    friend bool operator==(const ManagedBlock&, const ManagedBlock&) = default;
};

// The block's text (beginning with an empty line), empty when it has
// neither a directory list nor a completion shell.
std::string render_block(const ManagedBlock& block);

// Where a profile's block belongs: after the user's lines, or before them.
enum class Placement { End, Top };

struct EditPlan {
    enum class Kind { Unchanged, Append, Rewrite };
    Kind kind = Kind::Unchanged;
    std::string text;

    friend bool operator==(const EditPlan&, const EditPlan&) = default;
};

std::filesystem::path resolve_shell_profile(const std::filesystem::path& home, std::string_view shell);
// The file a bash login shell reads: the first of `~/.bash_profile` and
// `~/.bash_login` that exists, else `~/.profile`.
std::filesystem::path bash_login_profile(const std::filesystem::path& home);
// The profiles that put the shims on PATH for every bash and zsh the user
// starts, login or not, interactive or not: bash's login profile (and
// `~/.profile` too where it exists beside another one, for other login
// shells), `~/.bashrc` and `~/.zshenv`.
std::vector<std::filesystem::path> path_profiles(const std::filesystem::path& home);
// The one of those a user of `shell` adds the PATH line to by hand:
// `~/.zshenv` for zsh, bash's login profile for bash, else `~/.profile`.
std::filesystem::path path_profile_for_shell(const std::filesystem::path& home, std::string_view shell);
Result<std::filesystem::path, ShimError> detect_shell_profile();
std::optional<std::filesystem::path> profile_for_shell(CompletionShell shell);

ManagedBlock parse_block(std::string_view text);
std::string strip_tolvex_blocks(std::string_view text);
bool has_legacy_marker(std::string_view text);
EditPlan plan_patch(std::string_view current, const ManagedBlock& wanted, Placement placement = Placement::End);

// The written path, or none when the plan left the file unchanged. A
// rewrite to nothing of a file the block created removes the file (a link
// stays, pointing at an emptied file).
Result<std::optional<std::filesystem::path>, IoError> apply_plan(const std::filesystem::path& profile,
                                                                const EditPlan& plan, bool created_file = false);

Result<std::optional<std::filesystem::path>, IoError> patch_profile_at(const std::filesystem::path& profile,
                                                                      const std::vector<std::filesystem::path>& dirs);
Result<std::optional<std::filesystem::path>, IoError> set_completions_at(const std::filesystem::path& profile,
                                                                        std::optional<CompletionShell> shell);
// Puts the shims on PATH in every profile of `path_profiles` for this
// process's HOME; the profiles changed.
Result<std::vector<std::filesystem::path>, ShimError> patch_shell_profiles(const std::filesystem::path& data_dir);
// Takes the shims' PATH line out of every shell profile that has one (the
// current shell's first); the rest of a managed block stays. The profiles
// changed.
Result<std::vector<std::filesystem::path>, ShimError> unpatch_shims_from_profiles();
Result<std::optional<std::filesystem::path>, IoError> unpatch_profile_at(const std::filesystem::path& profile);
Result<std::vector<std::filesystem::path>, ShimError> unpatch_all_shell_profiles();
bool profile_block_is_current(const std::filesystem::path& profile, const std::vector<std::filesystem::path>& dirs);
bool profile_is_patched(const std::filesystem::path& profile);

struct InstallOutcome {
    ShimStatus status;
    // The profiles this run changed, in the order of `path_profiles`.
    std::vector<std::filesystem::path> profiles_written;
    std::size_t pre_split_removed = 0;
};

Result<InstallOutcome, ShimError> converge_profiles(const std::filesystem::path& data_dir,
                                                    const std::vector<std::filesystem::path>& profiles,
                                                    const ShellFacts& facts);
Result<InstallOutcome, ShimError> install_and_configure_with(const std::filesystem::path& data_dir,
                                                             bool patch_profile, const ShellFacts& facts);
Result<InstallOutcome, ShimError> install_and_configure(const std::filesystem::path& data_dir, bool patch_profile);
Result<InstallOutcome, ShimError> install_and_configure_at(const std::filesystem::path& data_dir,
                                                           const std::optional<std::filesystem::path>& profile);

} // namespace tolvex::shims
