#pragma once

// Installing one resolved npm-distributed tool for one Node.js runtime into
// that tool version's install directory (tools/node/<runtime>/<tool>/<version>):
// the runtime's own npm runs without lifecycle scripts in a staging
// directory beside the destination, the result is moved into place by one
// rename, the program must answer "--version", and only then is the install
// record written. A destination without a valid record is never trusted.
//
// Installs of one destination are serialised within the process by an
// asynchronous lock per path, and across processes by an flock on a hidden
// lock file beside it (".{name}.lock"), taken inside that lock.

#include "core/environment/compose.hpp"
#include "core/node/records.hpp"
#include "core/npm/record.hpp"
#include "core/npm/shape.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::rt {
class Mutex;
class ProgressReporter;
} // namespace tolvex::rt

namespace tolvex::npm {

// The npm run's limit through install().
inline constexpr std::chrono::seconds kNpmInstallLimit{900};
// Each proof run's limit.
inline constexpr std::chrono::seconds kProofLimit{30};
// Staging directories older than this are abandoned.
inline constexpr std::chrono::seconds kStagingMaxAge{1800};
// The marker manifest npm installs into.
inline constexpr std::string_view kMarkerManifest = R"({"private": true})";

// An install not yet proved to run.
struct Unproved {
    std::string tool;
    std::string package;
    std::string version;
    // Paths relative to the package's directory, tried in order.
    std::vector<std::string> programs;
    std::optional<std::string> integrity;
    std::optional<std::string> engines_node;
    bool runs_on_node = false;

    // NodeEntry: its entry, run by node, with its Node.js range;
    // PlatformPackage: its binaries, run directly, no range.
    static Unproved from_shape(std::string_view tool, const InstallShape& shape);
};

// The process-wide asynchronous lock of exactly this path (not normalised);
// created on first request and never removed.
std::shared_ptr<rt::Mutex> install_lock(const std::filesystem::path& install_dir);

// "{name}.installing.{nanoseconds since the epoch}.{pid}" beside the
// install directory ("install" for a name that is missing or not UTF-8).
// Creates nothing.
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);

// Removes the install directory's staging siblings last modified more than
// kStagingMaxAge ago; every error is ignored. Blocks.
void sweep_abandoned_staging(const std::filesystem::path& install_dir);

// <dir>/node_modules/<each "/"-separated part of the package name>.
std::filesystem::path package_root(const std::filesystem::path& dir, std::string_view package);

// `path` without `base` in front when it lies under `base`, else unchanged.
std::filesystem::path relative(const std::filesystem::path& base, const std::filesystem::path& path);

// The packages directly under <dir>/node_modules (scoped ones as
// "@scope/name") that declare optional dependencies pinned to their own
// version, none of which is installed there; sorted. A manifest missing,
// over 4 MiB, unreadable or not JSON is skipped. Blocks.
std::vector<std::string> missing_platform_builds(const std::filesystem::path& dir);

// Whether `program` with `args` exits 0 within kProofLimit (or `limit`)
// having written at least one byte to standard output; run with `env` plus
// COREPACK_ENABLE_NETWORK=0 and stdin from /dev/null.
rt::Awaitable<bool> answers(std::filesystem::path program, std::vector<std::string> args,
                            environment::ChildEnv env,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(kProofLimit));

// `npm install --ignore-scripts {package}@{version}` with the runtime's npm
// in `staging`, the environment `env` plus npm_config_ignore_scripts=true.
// A failed or timed-out run removes `staging`; a failed spawn leaves it.
rt::Awaitable<Result<void, InstallError>> run_npm_install(std::chrono::milliseconds limit,
                                                          node::InstalledNode runtime, environment::ChildEnv env,
                                                          std::string package, std::string version,
                                                          std::filesystem::path staging);

// Checks the platform builds and finds the first program of `unproved` that
// answers; does not write the record. On failure the caller removes `dir`.
rt::Awaitable<Result<InstalledTool, InstallError>> prove(std::filesystem::path dir, node::InstalledNode runtime,
                                                         environment::ChildEnv env, Unproved unproved);

// Installs `shape` for `tool` into `install_dir`, or returns the record
// already there when the program it names exists. `pool` runs the blocking
// file work and the cross-process lock; `progress` gets "Verifying {tool}
// {version} runs...".
rt::Awaitable<Result<InstalledTool, InstallError>> install_within(
    std::chrono::milliseconds limit, rt::BlockingPool& pool, node::InstalledNode runtime, environment::ChildEnv env,
    std::string tool, InstallShape shape, std::filesystem::path install_dir, rt::ProgressReporter& progress);

// install_within with kNpmInstallLimit.
rt::Awaitable<Result<InstalledTool, InstallError>> install(rt::BlockingPool& pool, node::InstalledNode runtime,
                                                           environment::ChildEnv env, std::string tool,
                                                           InstallShape shape, std::filesystem::path install_dir,
                                                           rt::ProgressReporter& progress);

} // namespace tolvex::npm
