#pragma once

// Where the `tolvex` program lives, which copy to run, and the clean-up of
// older layouts. The program can exist in three places at once: the
// system-wide copy the privileged helper installs (linked from
// /usr/local/bin), a per-user fallback copy in the data directory, and the
// copy inside the application tree under /opt/tolvex.
//
// Plain blocking file-system calls; nothing here logs or locks.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::cli_location {

// The system-wide copy the privileged helper installs.
inline constexpr const char* kSystemCliPath = "/usr/local/lib/tolvex/bin/tolvex";
// The link on PATH that points at the system-wide copy.
inline constexpr const char* kSystemCliLink = "/usr/local/bin/tolvex";
// The application tree and the program it carries.
inline constexpr const char* kAppRoot = "/opt/tolvex";
inline constexpr const char* kAppBundleCliPath = "/opt/tolvex/resources/bin/tolvex";

// The fixed places. The defaults are the real ones; tests point them into a
// temporary directory.
struct Places {
    std::filesystem::path system_cli = kSystemCliPath;
    std::filesystem::path system_link = kSystemCliLink;
    std::filesystem::path app_root = kAppRoot;
    std::filesystem::path app_bundle_cli = kAppBundleCliPath;
};

// `<data_dir>/bin/tolvex`.
std::filesystem::path fallback_cli_path(const std::filesystem::path& data_dir);

struct CliLocation {
    enum class Kind { SystemWide, DataDirFallback, AppBundle, NotFound };
    Kind kind = Kind::NotFound;
    // The path found; empty for NotFound.
    std::filesystem::path path;

    friend bool operator==(const CliLocation&, const CliLocation&) = default;
};

// The first existing place: the system-wide copy (only with
// `include_system`), the data-directory fallback, the bundle's copy (only
// with `include_system`).
CliLocation resolve_cli_at(const std::filesystem::path& data_dir, bool include_system,
                           const std::function<bool(const std::filesystem::path&)>& exists,
                           const Places& places = {});
// With the system places, a place existing when its metadata can be read.
CliLocation resolve_cli(const std::filesystem::path& data_dir);

// The program locations in order: the system-wide copy (only when
// `include_system`), then the data-directory fallback. The bundle's copy is
// never a candidate. Never fails.
std::vector<std::filesystem::path> installed_cli_candidates_at(const std::filesystem::path& data_dir,
                                                               bool include_system);

enum class RunningExeClass { InstalledCopy, InAppBundle, Elsewhere };

// Where the running program sits, from its path as reported and its
// canonical path (in either order): one of the installed copies, inside an
// application tree (a directory named "*.app", or under the application
// root), or elsewhere.
RunningExeClass classify_running_exe(const std::filesystem::path& exe, const std::filesystem::path& canonical,
                                     const std::filesystem::path& data_dir, const Places& places = {});

// Copies `source` to `target` through the sibling ".tolvex.incoming", made
// 0755 and renamed over the target, so a running copy of the old program is
// never written through and never left half-written.
Result<void, IoError> copy_cli_executable(const std::filesystem::path& source, const std::filesystem::path& target);

// Missing; a real program; or the symbolic link or "#!" wrapper of an older
// layout.
enum class FallbackCliKind { Missing, RealCopy, Legacy };
Result<FallbackCliKind, IoError> classify_fallback_cli_at(const std::filesystem::path& path);

// Removes the data-directory fallback when the system-wide copy exists.
// True when it removed it.
Result<bool, IoError> prune_superseded_fallback(const std::filesystem::path& data_dir, const Places& places = {});

enum class FallbackRepair { Untouched, Replaced, Deleted };
// Replaces a legacy fallback by a real copy of the bundle's program, or
// deletes it when the bundle carries none.
Result<FallbackRepair, IoError> repair_pre_split_fallback_cli(const std::filesystem::path& data_dir,
                                                              const Places& places = {});

// The program that started this process, as /proc/self/exe names it.
std::optional<std::filesystem::path> running_program();

// Every data directory belongs to this build: its repairs always run.
bool build_owns_data_dir(const std::filesystem::path& data_dir);

} // namespace tolvex::cli_location
