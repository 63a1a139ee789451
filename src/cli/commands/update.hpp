#pragma once

// `tolvex update`: asks a running daemon (or the release host itself) for
// the signed release manifest, and when a newer release exists replaces this
// program by the release's, after checking its digest and its release
// signature. Never starts or stops a daemon.

#include "core/app_update/paths.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/release/release.hpp"
#include "core/runtime/executor.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::commands::update {

// Whether this build may install a signed release over itself: not one built
// from source, unless TOLVEX_UPDATE_FROM_RELEASES=1 (as the release path's
// own tests run it). `update`, `install app` and the advice that names
// `tolvex update` all ask here.
bool installs_from_releases();

// What a command that would install a release says on a build that may not:
// how such a build is updated.
std::string_view source_build_refusal();

// What the command works with. The defaults are the real ones; tests give a
// loopback release host with their own keys and a copy of the program.
struct Environment {
    release::ManifestSource source = release::ManifestSource::official();
    // The keys the new program's signature must verify with.
    std::vector<std::string> program_keys = release::ManifestSource::official().keys;
    // The program to replace; the running executable when none.
    std::optional<std::filesystem::path> current_exe;
    std::string running_version;
    // The application tree an installed copy is updated with.
    app_update::AppUpdatePaths app_paths = app_update::AppUpdatePaths::production();
    // Load the data directory's corporate roots first.
    bool corporate_roots = true;
    // A build from source, which has no signed release to update to: the
    // command says how it updates and fetches nothing.
    bool source_build = false;
    std::FILE* out = stdout;
    std::FILE* err = stderr;

    static Environment real();
};

Result<void, AnyError> replace_binary(const std::filesystem::path& new_file, const std::filesystem::path& target);

rt::Awaitable<Result<void, AnyError>> execute(std::filesystem::path data_dir, bool check, bool json,
                                              Environment env);
// The same with the real environment.
inline rt::Awaitable<Result<void, AnyError>> execute(std::filesystem::path data_dir, bool check, bool json) {
    Environment env = Environment::real();
    return execute(std::move(data_dir), check, json, std::move(env));
}

} // namespace tolvex::commands::update
