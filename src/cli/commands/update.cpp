/*
 * Finds out whether a newer release exists and puts it in place, all driven by one coroutine,
 * execute, which the other functions serve. The manifest comes from a running daemon if it answers
 * usefully, and otherwise straight from env.source; check_update then compares it with the running
 * version. After that the path splits on where the executable lives: an installed copy is handed
 * to install_app, while a copy elsewhere is downloaded, unpacked, verified and renamed over. The
 * order in that second path matters, since replace_binary may run only after both the digest and
 * the signature have been checked. Results go to env.out, warnings and fallback notices to
 * env.err.
 */
#include "cli/commands/update.hpp"

#include "cli/commands/install_app.hpp"
#include "cli/sink.hpp"

#include "cli/error.hpp"
#include "cli/progress.hpp"
#include "cli/render/failure.hpp"
#include "cli/render/style.hpp"
#include "core/app/build_config.hpp"
#include "core/app/corporate_ca.hpp"
#include "core/app/data_dir.hpp"
#include "core/app_update/download_dir.hpp"
#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/cli_location/cli_location.hpp"
#include "core/daemon/client.hpp"
#include "core/migrations/v9_shim_layout.hpp"
#include "core/release/code_signer.hpp"
#include "core/settings/settings.hpp"
#include "core/shims/shims.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tolvex::commands::update {

namespace fs = std::filesystem;

namespace {

// Drops the result of the write, so output that can't be written doesn't change the outcome of the
// command.
void write(std::FILE* f, std::string_view text) { (void)output::write(f, text); }

// Serves both the up-to-date answer and the check answer, so a script finds the same three keys in
// either case. With 1.2.0 running and 1.3.0 released, up_to_date is false and the versions differ.
std::string versions_json(const std::string& running, const std::string& latest, bool up_to_date) {
    json::Value o = json::Value::object();
    o["current_version"] = running;
    o["latest_version"] = latest;
    o["up_to_date"] = up_to_date;
    return json::to_pretty(o) + "\n";
}

// The previous version appears in the JSON form only; the text form names just the new one.
void write_updated(std::FILE* out, bool json, const std::string& previous, const std::string& latest) {
    if (json) {
        json::Value o = json::Value::object();
        o["new_version"] = latest;
        o["previous_version"] = previous;
        o["updated"] = true;
        write(out, json::to_pretty(o) + "\n");
    } else {
        write(out, fmt::format("{} Updated to v{}\n", render::green("✓"), render::bold(latest)));
    }
}

// The manifest from a running daemon, or nothing when none answers usefully
// (the reason was printed); an error when the daemon refused.
rt::Awaitable<Result<std::optional<release::UpdateManifest>, AnyError>> manifest_via_daemon(const fs::path& data_dir,
                                                                                          std::FILE* err) {
    // Shared by two cases: no connection at all, and a call that failed for a reason other than a
    // refusal or malformed JSON.
    const std::string unreachable = "[tolvex update] daemon unreachable, falling back to direct manifest fetch\n";
    auto client = co_await ::tolvex::daemon::DaemonClient::connect(data_dir / "tolvex.sock");
    if (!client) {
        write(err, unreachable);
        // A successful result holding an empty optional tells execute to fetch the manifest
        // itself; an Err would end the command instead.
        co_return std::optional<release::UpdateManifest>{};
    }
    auto value = co_await client->call_value("check_update", json::Value::object());
    if (!value) {
        const auto& e = value.error();
        // The daemon was reached and said no. That answer is final, so both branches return an
        // error and the direct fetch isn't tried.
        if (const auto* rpc = e.get_if<::tolvex::daemon::ClientError::Rpc>()) {
            if (rpc->envelope) {
                // The failure is rendered here, and SilentExit is returned in place of a message.
                write(err, render::failure::render_unit_failure(*rpc->envelope));
                co_return Err(AnyError(error::SilentExit{}));
            }
            co_return Err(AnyError::message(rpc->message));
        }
        if (e.is<::tolvex::daemon::ClientError::Json>()) {
            write(err, fmt::format("[tolvex update] daemon manifest response malformed ({}), falling back to direct "
                                   "manifest fetch\n",
                                   e.display()));
            co_return std::optional<release::UpdateManifest>{};
        }
        write(err, unreachable);
        co_return std::optional<release::UpdateManifest>{};
    }
    // A reply can be valid JSON and still not have the shape of a manifest. That is treated like a
    // malformed reply: a notice, then the direct fetch.
    auto decoded = json::read<release::UpdateManifest>(*value);
    if (!decoded) {
        write(err, fmt::format("[tolvex update] daemon manifest response malformed ({}), falling back to direct "
                               "manifest fetch\n",
                               decoded.error().display()));
        co_return std::optional<release::UpdateManifest>{};
    }
    co_return std::optional<release::UpdateManifest>(std::move(*decoded));
}

// The first regular file named `name` below `dir`; links are never taken.
std::optional<fs::path> find_regular(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    // The error_code overloads keep the walk from throwing. A missing directory, or an error while
    // advancing, ends the loop and gives the same empty result as no match.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the entry itself. Plain status would follow a link and could
        // accept a file outside the directory being searched.
        if (it->path().filename() == name && it->symlink_status(ec).type() == fs::file_type::regular) {
            return it->path();
        }
    }
    return std::nullopt;
}

// What the new version expects in the data directory; nothing here stops
// the command.
void refresh_data_dir(const fs::path& data_dir, std::FILE* err) {
    auto layout = app::AppDataDir::create(data_dir);
    if (!layout) {
        return;
    }
    // Runs before the ownership test, so the layout migration happens even for a build that
    // doesn't own this data directory; the shim and wrapper repairs below don't.
    migrations::v9_shim_layout::run_all(layout->root(), ::tolvex::shims::FileShimOps());
    if (!cli_location::build_owns_data_dir(layout->root())) {
        return;
    }
    // The two repairs are independent: a failure of the first is printed and the second still
    // runs.
    if (auto refreshed = ::tolvex::shims::reconcile_installed_shims(layout->root()); !refreshed) {
        write(err, "[tolvex-shims] could not refresh shim scripts: " + refreshed.error().display() + "\n");
    }
    if (auto repaired = cli_location::repair_pre_split_fallback_cli(layout->root()); !repaired) {
        write(err, "[tolvex-cli] could not repair the pre-split CLI wrapper: " + repaired.error().display() + "\n");
    }
}

// The download's byte-count bar.
class BarProgress : public release::ReleaseProgress {
public:
    void on_progress(std::uint64_t received, std::optional<std::uint64_t> total) override {
        bar_.on_progress(received, total);
    }
    // Called by execute only after a successful download; a failed one returns without it.
    void finish() { bar_.finish(); }

private:
    ::tolvex::progress::CliReleaseProgress bar_;
};

} // namespace

bool installs_from_releases() {
    const char* from_releases = std::getenv("TOLVEX_UPDATE_FROM_RELEASES");
    // Only the exact value 1 counts, so "true" or an empty value leaves a source build refused. A
    // build not made from source returns true whatever the variable says.
    return !app::build_config::kSourceBuild || (from_releases != nullptr && std::string_view(from_releases) == "1");
}

std::string_view source_build_refusal() {
    return "This Tolvex was built from source, and `tolvex update` and `tolvex install app` install signed releases "
           "only. To update it, pull the source and run `sudo ./scripts/install-system` again (or `./scripts/tolvex`, "
           "which builds what changed).";
}

Environment Environment::real() {
    Environment env;
    env.running_version = TOLVEX_VERSION;
    // current_exe stays empty here, which makes execute look up the running program itself.
    env.source_build = !installs_from_releases();
    return env;
}

// Puts new_file at target, consuming new_file when the rename works. The source is checked first,
// so a missing file fails before the target is touched.
Result<void, AnyError> replace_binary(const fs::path& new_file, const fs::path& target) {
    std::error_code ec;
    (void)fs::status(new_file, ec);
    if (ec) {
        return Err(AnyError(IoError::from_errno(ec.value())));
    }
    // The mode is set before the rename, so the target is never visible without its execute bits.
    // With replace, the old mode is discarded: 0600 becomes 0755.
    fs::permissions(new_file, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) {
        return Err(AnyError(IoError::from_errno(ec.value())));
    }
    // Within one file system the rename swaps the name in a single step, and a process still
    // running the old program keeps its old file. If target is a symbolic link, the link itself is
    // replaced, not what it points to.
    fs::rename(new_file, target, ec);
    if (!ec) {
        return {};
    }
    // Another file system: a fresh copy beside the target renamed over it,
    // never a write through the running program.
    if (auto copied = cli_location::copy_cli_executable(new_file, target); !copied) {
        // Any rename failure leads to the copy, so the error reported is the copy's, not the
        // rename's.
        return Err(AnyError(std::move(copied).error()));
    }
    return {};
}

rt::Awaitable<Result<void, AnyError>> execute(fs::path data_dir, bool check, bool json, Environment env) {
    // Tested first, so a refused build contacts neither the daemon nor the release host.
    if (env.source_build) {
        co_return Err(AnyError::message(std::string(source_build_refusal())));
    }
    // Comes before any fetch so that the roots are in place for it. It is best effort: a data
    // directory that can't be opened, or a failed load, doesn't stop the update.
    if (env.corporate_roots) {
        if (auto layout = app::AppDataDir::create(data_dir)) {
            const auto settings = settings::AppSettings::load(layout->config_path());
            (void)app::apply_corporate_ca(*layout, settings.corporate_ca_detection);
        }
    }

    auto via_daemon = co_await manifest_via_daemon(data_dir, env.err);
    if (!via_daemon) {
        co_return Err(std::move(via_daemon).error());
    }
    release::UpdateManifest manifest;
    if (*via_daemon) {
        manifest = std::move(**via_daemon);
    } else {
        // One worker thread is enough for the single fetch, and the pool ends with this branch.
        rt::BlockingPool pool(1);
        auto fetched = co_await release::fetch_manifest(pool, env.source);
        if (!fetched) {
            co_return Err(AnyError::message(fetched.error().display()));
        }
        manifest = std::move(*fetched);
    }

    const std::string& running = env.running_version;
    auto latest = release::check_update(running, manifest);
    if (!latest) {
        // Being up to date arrives as an error value but is a success for the user. Its text()
        // supplies the latest version for the JSON answer; every other kind ends the command.
        if (latest.error().kind() != release::ReleaseError::Kind::AlreadyUpToDate) {
            co_return Err(AnyError::message(latest.error().display()));
        }
        write(env.out, json ? versions_json(running, latest.error().text(), true)
                            : fmt::format("{} Already up to date (v{}).\n", render::green("✓"), running));
        co_return Result<void, AnyError>{};
    }
    // A check stops here, before the executable is located or any artifact is downloaded.
    if (check) {
        write(env.out, json ? versions_json(running, *latest, false)
                            : fmt::format("Update available: v{} → v{}\n", render::bold(running),
                                          render::bold(*latest)));
        co_return Result<void, AnyError>{};
    }

    std::error_code ec;
    // When current_exe is given, read_symlink isn't called and ec stays clear, so the test below
    // passes.
    fs::path exe = env.current_exe ? *env.current_exe : fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        co_return Err(AnyError(IoError::from_errno(ec.value())));
    }
    fs::path canonical = fs::canonical(exe, ec);
    // A path that can't be resolved isn't fatal; the unresolved one then stands for both arguments
    // of the classification.
    if (ec) {
        canonical = exe;
    }
    if (cli_location::classify_running_exe(exe, canonical, data_dir) != cli_location::RunningExeClass::Elsewhere) {
        // An installed copy is updated by reinstalling the application tree.
        if (!json) {
            write(env.out, fmt::format("Updating: v{} → v{}\n", render::bold(running), render::bold(*latest)));
        }
        // The nested install gets the same source, keys and streams, so it works against the same
        // release host and writes to the same places as this command.
        install_app::Environment app_env;
        app_env.source = env.source;
        app_env.program_keys = env.program_keys;
        app_env.paths = env.app_paths;
        app_env.corporate_roots = false; // loaded above
        app_env.out = env.out;
        app_env.err = env.err;
        cli::InstallCommand::App app_args;
        app_args.force = true;
        auto installed = co_await install_app::execute_with_summary(app_args, data_dir, json, false, app_env);
        if (!installed) {
            co_return Err(std::move(installed).error());
        }
        auto client = co_await ::tolvex::daemon::DaemonClient::connect(data_dir / "tolvex.sock");
        // Collects a failure of either the connection or the call. By now the application is
        // already updated, so a problem yields a warning and the command still succeeds.
        std::optional<std::string> problem;
        if (!client) {
            problem = client.error().display();
        } else if (auto refreshed = co_await client->call_value("reconcile_installed_cli", json::Value::object());
                   !refreshed) {
            problem = refreshed.error().display();
        }
        if (problem) {
            write(env.err, fmt::format("  {} The app updated, but refreshing the system `tolvex` needs Tolvex running "
                                       "with its helper approved ({}). Open Tolvex to finish.\n",
                                       render::yellow("⚠"), *problem));
        }
        write_updated(env.out, json, running, *latest);
        co_return Result<void, AnyError>{};
    }

    if (!json && cli_location::resolve_cli(data_dir).kind != cli_location::CliLocation::Kind::NotFound) {
        write(env.out, fmt::format("  {} Updating this copy only ({}). Your Tolvex.app install updates separately.\n",
                                   render::dim("note:"), lossy_path(exe)));
    }
    const auto platform = release::platform_key();
    // A platform without a key gets a name built from "unsupported", so it ends in the same
    // artifact-not-found error as a platform the manifest doesn't list.
    const std::string name = release::cli_artifact_name(platform ? *platform : "unsupported");
    const auto entry = manifest.artifacts.find(name);
    if (entry == manifest.artifacts.end()) {
        co_return Err(AnyError::message(release::ReleaseError::artifact_not_found(name).display()));
    }
    write(env.out, fmt::format("Updating: v{} → v{}\n", render::bold(running), render::bold(*latest)));

    auto made = app_update::make_download_dir("update");
    if (!made) {
        co_return Err(AnyError(std::move(made).error()));
    }
    // Must outlive every step below, because the archive, the unpacked tree and the new program
    // are all paths inside this directory.
    artifact_controllers::StagingDirGuard tmp{*made};
    const fs::path archive = tmp.path() / "tolvex-update.tar.gz";
    {
        rt::BlockingPool pool(1);
        // Passed by pointer to the download, so it is declared in the scope that awaits it.
        BarProgress bar;
        auto downloaded =
            co_await release::download_artifact(pool, entry->second.url, entry->second.sha256, archive, &bar);
        if (!downloaded) {
            co_return Err(AnyError::message(downloaded.error().display()));
        }
        bar.finish();
    }
    // Unpacked only after the digest matched the signed manifest.
    const fs::path unpacked = tmp.path() / "unpacked";
    if (auto extracted = artifact_controllers::extract_tar_gz_blocking(archive, unpacked,
                                                                       artifact_controllers::ExtractLimits::cli_program());
        !extracted) {
        co_return Err(AnyError::message(extracted.error().display()));
    }
    // The program may sit at any depth in the archive, so it is searched for by name instead of at
    // a fixed path.
    const auto found = find_regular(unpacked, "tolvex");
    if (!found) {
        co_return Err(AnyError::message("Failed to extract tolvex binary from archive"));
    }
    const fs::path program = tmp.path() / "tolvex";
    fs::rename(*found, program, ec);
    if (ec) {
        co_return Err(AnyError(IoError::from_errno(ec.value())));
    }
    // The signature is moved to stay beside the program, as the signer is handed only the
    // program's path. The path in found is still usable for its parent directory although the file
    // has moved.
    if (fs::symlink_status(found->parent_path() / "tolvex.minisig", ec).type() == fs::file_type::regular) {
        fs::rename(found->parent_path() / "tolvex.minisig", tmp.path() / "tolvex.minisig", ec);
    }

    const release::MinisignCodeSigner signer(env.program_keys);
    // The last gate before the running program is replaced. The digest covered the archive; this
    // covers the very file that will be installed, and a failure leaves the old program untouched.
    if (auto genuine = signer.verify_code_identity(program, ""); !genuine) {
        co_return Err(AnyError::message(fmt::format(
            "the downloaded CLI failed code-identity verification ({}); refusing to install. Re-download from {}.",
            genuine.error().display(), release::kProductDomain)));
    }
    // The target is exe, not canonical, so the name the program was found under is the one
    // replaced.
    if (auto replaced = replace_binary(program, exe); !replaced) {
        co_return Err(std::move(replaced).error());
    }
    // Runs after the replacement and returns nothing, so trouble in the data directory can't turn
    // a finished update into a failure.
    refresh_data_dir(data_dir, env.err);

    write_updated(env.out, json, running, *latest);
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::update
