#pragma once

// The managed block of the user's shell profile: the PATH line that puts
// the shim directories on PATH and the line that loads dynamic completion,
// between two marker lines. The block is added at the end of a profile
// that has none and rewritten in place otherwise; the user's own lines keep
// their place and bytes. Rewrites replace the profile atomically through
// its symbolic links (a linked dotfile stays a link); additions append.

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

struct ManagedBlock {
    std::optional<std::vector<std::filesystem::path>> path_dirs;
    std::optional<CompletionShell> completion;

    friend bool operator==(const ManagedBlock&, const ManagedBlock&) = default;
};

// The block's text (beginning with an empty line), empty when it has
// neither a directory list nor a completion shell.
std::string render_block(const ManagedBlock& block);

struct EditPlan {
    enum class Kind { Unchanged, Append, Rewrite };
    Kind kind = Kind::Unchanged;
    std::string text;

    friend bool operator==(const EditPlan&, const EditPlan&) = default;
};

std::filesystem::path resolve_shell_profile(const std::filesystem::path& home, std::string_view shell);
Result<std::filesystem::path, ShimError> detect_shell_profile();
std::optional<std::filesystem::path> profile_for_shell(CompletionShell shell);

ManagedBlock parse_block(std::string_view text);
std::string strip_tolvex_blocks(std::string_view text);
bool has_legacy_marker(std::string_view text);
EditPlan plan_patch(std::string_view current, const ManagedBlock& wanted);

// The written path, or none when the plan left the file unchanged.
Result<std::optional<std::filesystem::path>, IoError> apply_plan(const std::filesystem::path& profile,
                                                                const EditPlan& plan);

Result<std::optional<std::filesystem::path>, IoError> patch_profile_at(const std::filesystem::path& profile,
                                                                      const std::vector<std::filesystem::path>& dirs);
Result<std::optional<std::filesystem::path>, IoError> set_completions_at(const std::filesystem::path& profile,
                                                                        std::optional<CompletionShell> shell);
Result<std::optional<std::filesystem::path>, ShimError> patch_shell_profile(const std::filesystem::path& data_dir);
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
    std::optional<std::filesystem::path> profile_written;
    std::size_t pre_split_removed = 0;
};

Result<InstallOutcome, ShimError> converge_profile(const std::filesystem::path& data_dir,
                                                   const std::optional<std::filesystem::path>& profile,
                                                   const ShellFacts& facts);
Result<InstallOutcome, ShimError> install_and_configure_with(const std::filesystem::path& data_dir,
                                                             bool patch_profile, const ShellFacts& facts);
Result<InstallOutcome, ShimError> install_and_configure(const std::filesystem::path& data_dir, bool patch_profile);
Result<InstallOutcome, ShimError> install_and_configure_at(const std::filesystem::path& data_dir,
                                                           const std::optional<std::filesystem::path>& profile);

} // namespace tolvex::shims
