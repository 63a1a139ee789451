/*
 * Installs a release's application tree and then its command line program. execute_with_summary
 * works in a fixed order: early refusals, manifest, download, unpacking, signature check, copy to
 * the prepared path, swap into the live path, and last ensure_cli_installed, which reads the
 * program from the live tree. Errors of the install stages are turned into a UnitFailure, printed
 * on env.err by render_failure and returned as SilentExit, so the caller has nothing left to
 * print. Streams, paths, keys and the manifest source come from Environment, so a caller can point
 * the whole run elsewhere.
 */
#include "cli/commands/install_app.hpp"

#include "cli/error.hpp"
#include "cli/progress.hpp"
#include "cli/render/failure.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/app/corporate_ca.hpp"
#include "core/app/data_dir.hpp"
#include "core/platform/instructions.hpp"
#include "core/app_update/swap.hpp"
#include "core/app_update/download_dir.hpp"
#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/cli_location/cli_location.hpp"
#include "core/release/code_signer.hpp"
#include "core/release/failure_mapping.hpp"
#include "core/settings/settings.hpp"
#include "core/shims/profile.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <system_error>

namespace tolvex::commands::install_app {

namespace fs = std::filesystem;
using units::FailureKind;
using units::Remediation;
using units::UnitFailure;

namespace {

const std::string kWebsite(release::kWebsite);
// Remedies need the force flag because a plain run returns early as soon as something exists at
// the live path.
const std::string kForce = "tolvex install app --force";

// The write result is dropped on purpose: output that can't be written does not stop an install.
void write(std::FILE* f, std::string_view text) { (void)output::write(f, text); }

Remediation instruction(std::string label, std::string explanation, std::optional<std::string> command,
                        std::optional<std::string> learn_more = std::nullopt) {
    return Remediation::Instruction{std::move(label), std::move(explanation), std::move(command),
                                    std::move(learn_more)};
}

// The Reinstall action needs a unit id, but the application is not a unit here, so each call makes
// a fresh id that refers to nothing else.
Remediation retry_action() {
    return Remediation::Action{"Retry the install", units::InternalAction::Reinstall{units::UnitId(Uuid::new_v7())},
                               false};
}

// The kind holds the structured detail and the message is the sentence shown to the user. The
// other builders here go through this one, and leaving out the remediations gives a failure
// without advice.
UnitFailure failure(FailureKind kind, std::string message, std::vector<Remediation> remediations = {}) {
    UnitFailure f(std::move(kind));
    f.user_message = std::move(message);
    return std::move(f).with_remediations(std::move(remediations));
}

// The phase names the stage, such as "app-swap" or "cli-install", and the tail keeps the
// underlying error text, which may be longer than what the message quotes.
UnitFailure install_failed(std::string phase, std::string tail, std::string message,
                           std::vector<Remediation> remediations) {
    return failure(FailureKind(FailureKind::InstallFailed{std::move(phase), std::nullopt, std::move(tail)}),
                   std::move(message), std::move(remediations));
}

// Prints the failure block on standard error; the command then ends quietly.
AnyError render_failure(const UnitFailure& f, const Environment& env) {
    // With HOME unset the log path becomes the relative ".tolvex/daemon.log"; building a path from
    // a null pointer would be undefined behaviour, hence the test.
    const char* home = std::getenv("HOME");
    const fs::path log = (home != nullptr ? fs::path(home) : fs::path()) / ".tolvex" / "daemon.log";
    write(env.err, render::failure::render_unit_failure(units::WireFailureEnvelope{f, log}));
    return AnyError(error::SilentExit{});
}

// For messages, JSON and suggested commands. File operations use env.paths.live itself, since this
// text form may not keep every byte of the path.
std::string live_text(const Environment& env) {
    return lossy_path(env.paths.live);
}

// Used for the unpacked tree, before anything has been copied towards the live path, so the
// message speaks of the download and not of the installation.
UnitFailure code_identity_failure(const fs::path& path, const codesign::CodeSignError& e) {
    return failure(
        FailureKind(FailureKind::CodeIdentityRejected{lossy_path(path), e.status()}),
        fmt::format("The downloaded app isn't signed by Tolvex and was rejected. This can mean a corrupted or "
                    "tampered download — re-download from {}.",
                    release::kProductDomain),
        {instruction("Re-download Tolvex", "Fetch a fresh, signed copy from the official site, then reinstall.", kForce,
                     kWebsite)});
}

// Expects an outcome other than Swapped; the caller checks that first. The order of the tests
// matters: the two aborts with their own advice, at AwaitQuit and at Verify, come before the
// general abort, which would otherwise catch them. A rollback follows, and whatever is left is
// treated as needing a move by hand.
UnitFailure swap_failure(const app_update::swap::SwapOutcome& o, const Environment& env) {
    using K = app_update::swap::SwapOutcome::Kind;
    using app_update::swap::SwapStep;
    const std::string step(app_update::swap::short_name(o.at));
    if (o.kind == K::Aborted && o.at == SwapStep::AwaitQuit) {
        const auto& texts = platform::instructions();
        return install_failed("app-swap", o.reason,
                              fmt::format("{} didn't quit in time; the installer can't replace it while it's running.",
                                          texts.app_name),
                              {instruction(std::string(texts.app_quit_label), std::string(texts.app_quit_explanation),
                                           std::string(texts.app_quit_command)),
                               retry_action()});
    }
    if (o.kind == K::Aborted && o.at == SwapStep::Verify) {
        return failure(FailureKind(FailureKind::CodeIdentityRejected{live_text(env), 0}),
                       fmt::format("The copied app failed verification and was rejected, so nothing was installed ({}).",
                                   o.reason),
                       {instruction("Re-download Tolvex", "A corrupted or tampered copy is the likely cause. Fetch a "
                                                          "fresh, signed one.",
                                    kForce, kWebsite),
                        retry_action()});
    }
    // The step name goes only into the tail, as "step: reason", while the user message quotes the
    // reason alone. An abort means that the live tree was not replaced, which is why the text can
    // promise that it is untouched.
    if (o.kind == K::Aborted) {
        return install_failed(
            "app-swap", step + ": " + o.reason,
            fmt::format("Couldn't install {} — {}. Your existing installation is untouched.",
                        platform::instructions().app_name, o.reason),
            {instruction("Check /Applications permissions",
                         "/Applications may be locked by another process, or this account may not be able to write "
                         "to it.",
                         "ls -ld /Applications"),
             retry_action()});
    }
    if (o.kind == K::RolledBack) {
        return install_failed(
            "app-swap", step + ": " + o.reason,
            fmt::format("Couldn't install {} — {}. Your previous version was put back and is ready to use.",
                        platform::instructions().app_name, o.reason),
            {retry_action()});
    }
    // Here the previous version was not put back, so the advice is a command that moves the
    // recovery copy to the live path. No retry action is offered, because that move has to come
    // first.
    const std::string recovery = lossy_path(o.recovery);
    return install_failed(
        "app-swap", o.reason,
        fmt::format("Couldn't install {} — {}. A working copy is at {}; move it back to {} to keep using it.",
                    platform::instructions().app_name, o.reason, recovery, live_text(env)),
        {instruction("Restore the previous version", "Rename the parked bundle back into place, then reinstall.",
                     fmt::format("mv {} {}", recovery, live_text(env)))});
}

// A copy of the tree that keeps modes and symbolic links.
Result<void, IoError> copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // fs::copy creates the target directory but not its missing parents. If this fails, the copy
    // is skipped and the same ec reaches the check below.
    fs::create_directories(to.parent_path(), ec);
    if (!ec) {
        // copy_symlinks recreates links as links instead of copying what they point to. No
        // overwrite option is given, so a file already present in the target is an error; the
        // caller clears the target beforehand.
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

} // namespace

// The detail accessors, such as http_error, io_error and verify_error, are read only under the
// kind they belong to. Keep that pairing when adding a case.
units::UnitFailure release_error_to_failure(const release::ReleaseError& e) {
    using K = release::ReleaseError::Kind;
    switch (e.kind()) {
    case K::Http: {
        const auto& http = *e.http_error();
        // Stays empty unless the server answered with a status. A failure without an answer, such
        // as a broken connection, is mapped from the URL alone.
        std::optional<std::uint16_t> status;
        if (http.kind() == net::HttpError::Kind::Status) {
            status = static_cast<std::uint16_t>(http.status());
        }
        return release::failure_mapping::map_http_response_to_failure(
            http.url().empty() ? std::string("<unknown URL>") : http.url(), status, std::nullopt);
    }
    case K::Io:
        return failure(FailureKind(FailureKind::Other{"Local IO error: " + e.io_error()->display()}),
                       "Could not write the installer artifact: " + e.io_error()->display());
    case K::ChecksumMismatch:
        return UnitFailure(FailureKind(FailureKind::ChecksumMismatch{e.expected(), e.actual()}));
    case K::ArtifactNotFound:
        return failure(
            FailureKind(FailureKind::InstallFailed{"artifact-lookup", std::nullopt,
                                                   fmt::format("Artifact '{}' not present in release manifest",
                                                               e.text())}),
            fmt::format("The release manifest is missing the '{}' artifact for your platform.", e.text()));
    case K::Verify:
        return failure(FailureKind(FailureKind::SignatureInvalid{e.verify_error()->reason()}),
                       fmt::format("The update couldn't be verified against Tolvex's release keys. The download may "
                                   "be corrupted or tampered with — re-download from {}.",
                                   release::kProductDomain));
    case K::InsecureUrl:
        return failure(FailureKind(FailureKind::Other{"non-HTTPS download URL: " + e.url()}),
                       "The installer refused a non-HTTPS download URL.");
    // Leaves the switch and reaches the abort below, so callers must not pass an error of this
    // kind.
    case K::AlreadyUpToDate: break;
    }
    std::abort(); // never produced on this path
}

// Has to run after the swap, because the payload is taken from the live tree. With require_cli, a
// missing payload or a failed copy into the data directory is an error; without it, both are
// warnings and the result is still success. Trouble with cli_dir is a warning in both cases.
Result<void, AnyError> ensure_cli_installed(const std::optional<fs::path>& cli_dir, bool require_cli,
                                            const fs::path& data_dir, const Environment& env) {
    write(env.out, "  Installing the tolvex CLI...\n");
    const fs::path payload = env.paths.live / "resources" / "bin" / "tolvex";
    std::error_code ec;
    (void)fs::status(payload, ec);
    // ec is set when the payload is missing and also when it can't be reached. status follows
    // links, so a link whose target is gone counts as missing too.
    if (ec) {
        if (require_cli) {
            return Err(render_failure(
                install_failed("cli-install", "installed bundle carries no tolvex CLI payload",
                               "Tolvex.app installed, but its bundled `tolvex` CLI is missing — the app bundle looks "
                               "incomplete, so `tolvex` couldn't be put on your PATH. Re-download and reinstall.",
                               {instruction("Re-download Tolvex",
                                            "A partial or tampered download can produce a bundle without its CLI. "
                                            "Force a fresh, verified copy.",
                                            kForce, kWebsite)}),
                env));
        }
        write(env.err, fmt::format("  {} Tolvex.app installed but its bundled `tolvex` CLI is missing — skipping the "
                                   "CLI install.\n",
                                   render::yellow("⚠")));
        return {};
    }
    const fs::path fallback = cli_location::fallback_cli_path(data_dir);
    // The copy goes only into a data directory the judgement takes, made
    // private as every command makes it.
    std::optional<std::string> not_copied;
    // The copy is tried only when the directory was accepted. Whichever of the two fails leaves
    // its text in not_copied, so one block below handles both.
    if (auto judged = app::AppDataDir::create(data_dir); !judged) {
        not_copied = judged.error().message();
    } else if (auto copied = cli_location::copy_cli_executable(payload, fallback); !copied) {
        not_copied = copied.error().display();
    }
    if (not_copied) {
        const std::string text = *not_copied;
        if (require_cli) {
            return Err(render_failure(
                install_failed("cli-install", text,
                               fmt::format("Tolvex.app installed, but the `tolvex` CLI couldn't be installed ({}) — "
                                           "so `tolvex` isn't on your PATH yet.",
                                           text),
                               {instruction("Open Tolvex to finish setup",
                                            "Launching the app re-attempts the CLI setup (including a privileged "
                                            "path once the helper is approved).",
                                            "open " + live_text(env))}),
                env));
        }
        write(env.err, fmt::format("  {} Could not install the tolvex CLI: {}\n", render::yellow("⚠"), text));
        return {};
    }
    // An additional copy for the directory the user named. If that directory can't be made, its
    // error stands in for the copy's result and no copy is tried. Failure only warns, even with
    // require_cli, because the copy in the data directory is already in place.
    if (cli_dir) {
        fs::create_directories(*cli_dir, ec);
        Result<void, IoError> extra = ec ? Result<void, IoError>(Err(IoError::from_errno(ec.value())))
                                         : cli_location::copy_cli_executable(payload, *cli_dir / "tolvex");
        if (extra) {
            write(env.out, fmt::format("  Installed {}\n", lossy_path(*cli_dir / "tolvex")));
        } else {
            write(env.err, fmt::format("  {} Couldn't also copy the CLI into {} ({}) — `tolvex` is still installed "
                                       "below.\n",
                                       render::yellow("⚠"), lossy_path(*cli_dir), extra.error().display()));
        }
    }
    // Reached only once the program is in the data directory, so the profiles are not changed for
    // a copy that failed. The message names the patched profiles when there are some.
    auto patched = shims::patch_shell_profiles(data_dir);
    if (patched && !patched->empty()) {
        write(env.err, fmt::format("  {} Installed {} (patched {})\n", render::yellow("⚠"), lossy_path(fallback),
                                   shims::profile_list(*patched, std::nullopt)));
    } else {
        write(env.err, fmt::format("  {} Installed {} (restart your shell to use `tolvex`)\n", render::yellow("⚠"),
                                   lossy_path(fallback)));
    }
    return {};
}

// The parameters are taken by value so that the coroutine frame owns them across each co_await.
// The overload in the header passes a local Environment that is gone once it returns, so a
// reference would dangle. The summary flag governs only the "already installed" and final reports;
// the progress lines are printed either way.
rt::Awaitable<Result<void, AnyError>> execute_with_summary(cli::InstallCommand::App args, fs::path data_dir,
                                                           bool json, bool summary, Environment env) {
    // Comes before the check for an existing tree, so such a build gives the same answer whether
    // or not something is installed, and the force flag does not change it.
    if (env.source_build) {
        co_return Err(AnyError::message(std::string(update::source_build_refusal())));
    }
    std::error_code ec;
    // Only the existence of the live path counts, not its version. This is a success, and it also
    // skips placing the command line program. With summary off nothing is printed.
    if (fs::exists(env.paths.live, ec) && !args.force) {
        if (summary && json) {
            json::Value o = json::Value::object();
            o["installed"] = false;
            o["path"] = live_text(env);
            o["reason"] = "already_installed";
            write(env.out, json::to_pretty(o) + "\n");
        } else if (summary) {
            const auto& words = platform::instructions();
            write(env.out, fmt::format("{}{}{}", words.app_already_installed_before_path, live_text(env),
                                       words.app_already_installed_after_path));
        }
        co_return Result<void, AnyError>{};
    }
    // Placed before the first request so that the setting can take effect for the manifest and the
    // download. It is best effort: if the data directory is refused or applying fails, the install
    // goes on without it.
    if (env.corporate_roots) {
        if (auto layout = app::AppDataDir::create(data_dir)) {
            const auto settings = settings::AppSettings::load(layout->config_path());
            (void)app::apply_corporate_ca(*layout, settings.corporate_ca_detection);
        }
    }

    // Lives in the coroutine frame, so it outlasts both awaits that use it, the manifest fetch and
    // the download.
    rt::BlockingPool pool(1);
    auto manifest = co_await release::fetch_manifest(pool, env.source);
    if (!manifest) {
        co_return Err(render_failure(release_error_to_failure(manifest.error()), env));
    }
    const auto platform = release::platform_key();
    // An unknown platform takes the ordinary path: its name is built from "unsupported", the
    // lookup finds no such entry unless the manifest lists one, and the user gets the missing
    // artifact failure.
    const std::string name = release::app_artifact_name(platform ? *platform : "unsupported");
    const auto entry = manifest->artifacts.find(name);
    if (entry == manifest->artifacts.end()) {
        co_return Err(render_failure(release_error_to_failure(release::ReleaseError::artifact_not_found(name)), env));
    }
    write(env.out, fmt::format("Installing {} v{}...\n", platform::instructions().app_name,
                               render::bold(manifest->latest_version)));

    // This error goes back to the caller as it is, without a failure block, so it is not a
    // SilentExit.
    auto made = app_update::make_download_dir("install");
    if (!made) {
        co_return Err(AnyError(std::move(made).error()));
    }
    // Never disarmed, unlike the guard for the prepared copy, so the archive and the unpacked tree
    // stay under its care at every later return.
    artifact_controllers::StagingDirGuard tmp{*made};
    const fs::path archive = tmp.path() / "Tolvex.tar.gz";
    {
        ::tolvex::progress::CliReleaseProgress bar;
        // Adapts the terminal bar to the interface that the download expects. It holds a plain
        // pointer, so both objects sit in this block, which stays open until the awaited download
        // has ended.
        struct Sink : release::ReleaseProgress {
            ::tolvex::progress::CliReleaseProgress* bar;
            void on_progress(std::uint64_t r, std::optional<std::uint64_t> t) override { bar->on_progress(r, t); }
        } sink;
        sink.bar = &bar;
        // The digest comes from the manifest entry, which ties the file to the manifest fetched
        // above. On failure the return comes before finish, so the bar is completed only for a
        // full download.
        auto downloaded =
            co_await release::download_artifact(pool, entry->second.url, entry->second.sha256, archive, &sink);
        if (!downloaded) {
            co_return Err(render_failure(release_error_to_failure(downloaded.error()), env));
        }
        bar.finish();
    }

    // Unpacked only after the digest matched the signed manifest.
    write(env.out, platform::instructions().app_unpacking);
    const fs::path mnt = tmp.path() / "mnt";
    if (auto extracted = artifact_controllers::extract_tar_gz_blocking(archive, mnt,
                                                                       artifact_controllers::ExtractLimits::app_tree());
        !extracted) {
        const std::string text = extracted.error().display();
        // The message shows the first line only, while the tail keeps the whole text. For "bad
        // header\nentry 3" the user sees "bad header"; without a newline, find gives npos and
        // substr returns everything.
        const std::string first = text.substr(0, text.find('\n'));
        co_return Err(render_failure(
            install_failed("unpack", text, "Couldn't unpack the downloaded release: " + first,
                           {instruction("Re-run the installer",
                                        "Unpacking can fail when the disk is full or under transient system load. "
                                        "Re-running usually succeeds.",
                                        kForce)}),
            env));
    }
    const fs::path tree = mnt / "tolvex";
    // symlink_status does not follow links, so an archive whose "tolvex" entry is a link is
    // refused like one where it is missing or a plain file. The checks and the copy below
    // therefore start from a real directory.
    if (fs::symlink_status(tree, ec).type() != fs::file_type::directory) {
        co_return Err(render_failure(
            failure(FailureKind(FailureKind::ExtractionFailed{
                        fmt::format("the release archive is missing {}", platform::instructions().app_name)}),
                    fmt::format("The downloaded release doesn't contain {}.", platform::instructions().app_name),
                    {instruction("Re-download the installer",
                                 "A partial or tampered download is the most likely cause. Force re-fetch and try "
                                 "again.",
                                 kForce)}),
            env));
    }
    // The check happens while the tree is still in the download directory, so a rejected one is
    // never copied beside the live tree. The signer must outlive swap_fs below, which keeps its
    // address.
    const release::MinisignCodeSigner signer(env.program_keys);
    if (auto genuine = signer.verify_code_identity(tree, ""); !genuine) {
        co_return Err(render_failure(code_identity_failure(tree, genuine.error()), env));
    }

    // Remains of an earlier run have to go first, because copy_tree does not overwrite files and
    // would stop at the first one it met.
    fs::remove_all(env.paths.prepared, ec);
    // Armed before the copy starts, so that a half-made tree is covered when copy_tree fails.
    artifact_controllers::StagingDirGuard prepared{env.paths.prepared};
    write(env.out, platform::instructions().app_copying);
    if (auto copied = copy_tree(tree, env.paths.prepared); !copied) {
        co_return Err(render_failure(
            install_failed("ditto-copy", "", "Couldn't copy Tolvex.app into /Applications.",
                           {instruction("Check /Applications permissions",
                                        "/Applications might be locked by another process or the user might lack "
                                        "write access. Inspect the directory and rerun.",
                                        "ls -ld /Applications"),
                            instruction("Retry the install with --force",
                                        "Forces a clean replacement of any partially-installed bundle.", kForce)}),
            env));
    }
    // The copy is complete and now belongs to the swap, which gets the same path through
    // env.paths. Left armed, the guard would still act on that path when this function ends.
    prepared.disarm();

    // The swap checks the copy's signature again just before it commits.
    const app_update::swap::RealSwapFs swap_fs(&signer);
    std::FILE* out = env.out;
    // A running application is asked to quit and given five seconds. If it is still running after
    // that, the outcome is an abort at AwaitQuit, for which swap_failure has its own text.
    const auto outcome = co_await app_update::swap::swap_prepared_update(
        swap_fs, [out](std::string_view bytes) { write(out, bytes); }, env.paths,
        app_update::swap::QuitPolicy::ask_to_quit(std::chrono::seconds(5)));
    if (outcome.kind != app_update::swap::SwapOutcome::Kind::Swapped) {
        co_return Err(render_failure(swap_failure(outcome, env), env));
    }

    // Must follow the swap, since the program is copied out of the new live tree. An error here,
    // possible only with require_cli, ends the command but does not undo the swap: the application
    // stays installed.
    if (!args.no_cli) {
        if (auto placed = ensure_cli_installed(args.cli_dir, args.require_cli, data_dir, env); !placed) {
            co_return Err(std::move(placed).error());
        }
    }
    if (summary && json) {
        json::Value o = json::Value::object();
        o["installed"] = true;
        o["path"] = live_text(env);
        o["version"] = manifest->latest_version;
        write(env.out, json::to_pretty(o) + "\n");
    } else if (summary) {
        const auto& texts = platform::instructions();
        write(env.out, fmt::format("\n{} {} installed to {}\n", render::green("✓"), texts.app_name, live_text(env)));
        // An empty text means that the platform has no further step to show. The format string is
        // known only at run time, so fmt::runtime is needed and a malformed one throws instead of
        // failing to compile. It may use one argument, the open command.
        if (!texts.app_setup_step.empty()) {
            write(env.out, fmt::format(fmt::runtime(texts.app_setup_step), render::bold("open " + live_text(env))));
        }
    }
    // --relaunch: there is no desktop application to open on this platform.
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::install_app
