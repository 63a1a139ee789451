#pragma once

// The command shims: `node`, `npm` and `npx` in the data directory's
// `shims`, the alias `tpm` in its `bin`, and the fail-open fallback script
// in its `libexec`. Each shim hands its command to the first executable
// `tolvex` program location; with none, the fallback runs the user's own
// copy from PATH, or explains what happened and exits 127.
//
// Every file is written to a temporary file beside it and renamed into
// place, so a shell that runs a shim never reads a half-written one.

#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/migrations/v9_shim_layout.hpp"
#include "core/path_env/path_env.hpp"


#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::shims {

// The product's web address, named by the profile markers.
inline constexpr std::string_view kProductUrl = "https://tolvex.dev";
// The application's install root: whether it is there decides which
// explanation the fallback script gives.
inline constexpr std::string_view kAppBundle = "/opt/tolvex";

class ShimError {
public:
    enum class Kind { Io, HomeNotFound };

    static ShimError io(IoError error);
    static ShimError home_not_found();

    Kind kind() const { return kind_; }
    std::string display() const;
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    ShimError(Kind kind, std::optional<AnyError> cause) : kind_(kind), cause_(std::move(cause)) {}
    Kind kind_;
    std::optional<AnyError> cause_;
};

// What the shim state is judged against: the PATH, HOME when known and the
// shell name (empty when unknown).
struct ShellFacts {
    path_env::PathList path;
    std::optional<std::filesystem::path> home;
    std::string shell;
};

// The facts of this process: PATH, HOME and SHELL from its environment.
ShellFacts ambient_shell_facts();

struct ShimStatus {
    bool shims_installed = false;
    bool legacy_shims_present = false;
    bool path_configured = false;
    // Every profile of `path_profiles` carries the current block (and the
    // shell is one that reads them: not fish).
    bool profile_configured = false;
    std::filesystem::path shim_dir;
    std::filesystem::path alias_dir;
    std::vector<std::string> installed_shims;
    std::string path_instruction;
    // The shim directories this shell's PATH lacks.
    std::vector<std::filesystem::path> missing_from_path;
    // The profiles of `path_profiles` that carry the current block, and,
    // where Tolvex patched any of them (a block of its own is in one), those
    // that do not. Both empty without a home.
    std::vector<std::filesystem::path> profiles_with_block;
    std::vector<std::filesystem::path> profiles_without_block;

    friend bool operator==(const ShimStatus&, const ShimStatus&) = default;
};

// The members in their fixed order (with OrderedValue).
template <json::JsonType J>
J to_json(const ShimStatus& status);

// `path` with a leading `home` written "~".
std::string home_relative(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);
// "a", "a and b", "a, b and c", each home-relative.
std::string profile_list(const std::vector<std::filesystem::path>& profiles,
                         const std::optional<std::filesystem::path>& home);

// Each of " $ \ ` preceded by a backslash; everything else unchanged.
std::string escape_double_quoted(std::string_view text);

std::string build_shim_script(const std::filesystem::path& data_dir, std::string_view command);
std::string build_alias_shim_script(const std::filesystem::path& data_dir);
std::string build_shim_fallback_script(const std::filesystem::path& data_dir);

// Creates the three directories and writes every shim and the fallback
// script (mode 0755); the status for `facts`.
Result<ShimStatus, ShimError> install_shims(const std::filesystem::path& data_dir, const ShellFacts& facts);

// Rewrites installed shims whose text differs from this version's; never
// creates shims that were not installed. The number rewritten.
Result<std::size_t, IoError> reconcile_installed_shims(const std::filesystem::path& data_dir);

// Deletes every shim and the fallback script; directories and bin/tolvex stay.
Result<void, IoError> remove_shims(const std::filesystem::path& data_dir);

// The pre-split copies bin/node, bin/npm and bin/npx.
Result<std::size_t, IoError> purge_pre_split_shims(const std::filesystem::path& data_dir);
bool legacy_shims_present(const std::filesystem::path& data_dir);

ShimStatus shim_status(const std::filesystem::path& data_dir, const ShellFacts& facts);

// The shim installer for the layout migration: detects the profile from
// this process's environment and installs and converges through the
// functions of profile.hpp.
class FileShimOps final : public migrations::v9_shim_layout::ShimOps {
public:
    Result<std::filesystem::path, AnyError> detect_shell_profile() const override;
    bool profile_is_patched(const std::filesystem::path& profile) const override;
    Result<migrations::v9_shim_layout::ShimInstallReport, AnyError> install_and_configure_at(
        const std::filesystem::path& data_dir, const std::filesystem::path& profile) const override;
};

} // namespace tolvex::shims
