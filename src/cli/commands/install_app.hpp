#pragma once

// `tolvex install app`: downloads the signed application tree named in the
// release manifest, checks its release signature, copies it beside the
// installed tree and commits it through the tree swap, then puts the
// program on the user's PATH. Never talks to the daemon.

#include "cli/cli.hpp"
#include "cli/commands/update.hpp"
#include "core/app_update/paths.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/release/release.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure_record.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::commands::install_app {

struct Environment {
    release::ManifestSource source = release::ManifestSource::official();
    // The keys the tree's program must be signed with.
    std::vector<std::string> program_keys = release::ManifestSource::official().keys;
    app_update::AppUpdatePaths paths = app_update::AppUpdatePaths::production();
    bool corporate_roots = true;
    // A build that may not install releases (see update::installs_from_releases):
    // the command says how it updates and fetches nothing.
    bool source_build = false;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

rt::Awaitable<Result<void, AnyError>> execute_with_summary(cli::InstallCommand::App args,
                                                           std::filesystem::path data_dir, bool json, bool summary,
                                                           Environment env);
// The same with the real environment.
inline rt::Awaitable<Result<void, AnyError>> execute_with_summary(cli::InstallCommand::App args,
                                                                  std::filesystem::path data_dir, bool json,
                                                                  bool summary) {
    Environment env;
    env.source_build = !update::installs_from_releases();
    return execute_with_summary(std::move(args), std::move(data_dir), json, summary, std::move(env));
}

// Copies the installed tree's program into `<data_dir>/bin` (and `cli_dir`),
// then patches the shell profile. Fails only with `require_cli`.
Result<void, AnyError> ensure_cli_installed(const std::optional<std::filesystem::path>& cli_dir, bool require_cli,
                                            const std::filesystem::path& data_dir, const Environment& env = {});

units::UnitFailure release_error_to_failure(const release::ReleaseError& error);

} // namespace tolvex::commands::install_app
