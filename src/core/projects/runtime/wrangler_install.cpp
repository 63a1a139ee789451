/*
 * Turns a version and a runtime into a checked installation, returning at the first step that
 * settles it: two lookups on disk, then the installer's version check, then its install. The
 * record `own` serves as first lookup, install target and final check, so the path tested is the
 * path filled.
 */
#include "core/projects/runtime/wrangler_install.hpp"

#include "core/environment/compose.hpp"
#include "core/pm/pm.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvex::projects::start_support {

namespace {

using wrangler::WranglerError;

WranglerError install_failed(std::string message) {
    return WranglerError(WranglerError::InstallFailed{std::move(message)});
}

// Without an exit code the npm text carries no number; exit code 1 with output "E404" gives "npm
// install exited with 1: E404".
std::string install_error_text(const ToolInstallError& error) {
    if (!error.npm_failed) {
        return error.display;
    }
    if (error.npm_exit_code) {
        return fmt::format("npm install exited with {}: {}", *error.npm_exit_code, error.npm_output);
    }
    return fmt::format("npm install failed: {}", error.npm_output);
}

} // namespace

rt::Awaitable<Result<wrangler::WranglerInstallation, WranglerError>> install_managed_wrangler(
    const wrangler::WranglerManager& manager, std::string version, const node::InstalledNode& runtime,
    const environment::ResolvedEnvironment& environment, ManagedToolInstaller& installer) {
    const std::filesystem::path tree = manager.tools_node_dir() / runtime.version.to_string() / "wrangler";
    const wrangler::WranglerInstallation own{version, tree / version};
    if (own.is_valid()) {
        co_return own;
    }
    if (auto elsewhere = manager.get_installation(version)) {
        co_return std::move(*elsewhere);
    }
    // Creates the parent only, and an existing directory is no error; the version's own directory
    // is handed to the installer as its target.
    std::error_code ec;
    std::filesystem::create_directories(tree, ec);
    if (ec) {
        co_return Err(WranglerError(WranglerError::Io{IoError::from_errno(ec.value())}));
    }
    std::vector<std::string> candidates{"wrangler"};
    pm::VersionWant exact{pm::VersionWant::Kind::Exact, version};
    // Acts as a gate: the resolved value is not read, and the install below uses the requested
    // version.
    auto chosen = co_await installer.resolve_version("wrangler", std::move(candidates), runtime.version, std::move(exact));
    if (!chosen) {
        co_return Err(install_failed(fmt::format("wrangler {} is not installable: {}", version, chosen.error().debug)));
    }
    auto child = environment::ChildEnv::for_node_with_active_ca(environment, runtime.path, std::nullopt);
    std::map<std::string, std::string> env(child.vars().begin(), child.vars().end());
    SilentProgress silent;
    auto installed = co_await installer.install(runtime, std::move(env), "wrangler", version, own.path, silent);
    if (!installed) {
        co_return Err(install_failed(install_error_text(installed.error())));
    }
    // A reported success is not enough: the copy is returned only if it passes the same check as
    // the first lookup.
    if (!own.is_valid()) {
        co_return Err(WranglerError(WranglerError::EntryPointNotFound{own.entry_point()}));
    }
    co_return own;
}

} // namespace tolvex::projects::start_support
