#pragma once

// Which version of a tool actually runs in a project: the version of a
// package installed in its node_modules, or the tool's own answer to
// "--version" under a time limit; and the readings of version texts that the
// package-manager decisions need.

#include "core/runtime/executor.hpp"
#include "core/toolchain/resolve_types.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::toolchain {

struct RunningVersion {
    enum class Kind {
        // `text`: what the tool reported, without a leading "v", or the
        // installed package's version as written.
        Version,
        // The program failed and its error output mentions corepack.
        CorepackShim,
        // No output, unparseable output, failure to start, time-out.
        Undetermined,
    };
    Kind kind = Kind::Undetermined;
    std::string text;

    static RunningVersion version(std::string v) { return {Kind::Version, std::move(v)}; }
    static RunningVersion corepack_shim() { return {Kind::CorepackShim, {}}; }
    static RunningVersion undetermined() { return {Kind::Undetermined, {}}; }
    friend bool operator==(const RunningVersion&, const RunningVersion&) = default;
};

// How long a version probe may run.
inline constexpr std::chrono::milliseconds kProbeLimit{10'000};
// An installed package.json is read up to this size.
inline constexpr std::size_t kMaxInstalledManifestBytes = 4 * 1024 * 1024;

// The version of the tool `resolution` runs in `project_dir`: for a copy in
// the project's node_modules/.bin the installed package's version when it
// has one, else probe_version. Never fails, never waits past `limit`.
rt::Awaitable<RunningVersion> resolved_version(ToolResolution resolution, std::filesystem::path project_dir,
                                               std::string package, std::map<std::string, std::string> env,
                                               std::chrono::milliseconds limit = kProbeLimit);

// Runs the tool with "--version" in `project_dir`, with exactly `env` plus
// COREPACK_ENABLE_NETWORK=0, and reads its answer.
rt::Awaitable<RunningVersion> probe_version(ToolResolution resolution, std::filesystem::path project_dir,
                                            std::map<std::string, std::string> env,
                                            std::chrono::milliseconds limit = kProbeLimit);

// The "version" of node_modules/<package>/package.json in `project_dir`;
// none when it is missing, unreadable, rejected, or blank.
std::optional<std::string> installed_package_version(const std::filesystem::path& project_dir,
                                                     std::string_view package);

// The first word of `output` that is a semantic version (one leading "v"
// dropped).
std::optional<std::string> parse_version(std::string_view output);

// Yarn's dialect from a version: true for 2 and later (Berry), false for 1
// and earlier, none when the text is not a version.
std::optional<bool> is_berry(std::string_view version);

// Yarn's dialect from a declared version or range; none when a range may
// admit both.
std::optional<bool> is_berry_requirement(std::string_view declared);

} // namespace tolvex::toolchain
