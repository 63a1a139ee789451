#include "cli/commands/swap_update.hpp"

#include "cli/commands/install_app.hpp"

#include "core/app_update/marker.hpp"
#include "core/app_update/swap.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/process/child_log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace tolvex::commands::swap_update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string debug_outcome(const app_update::swap::SwapOutcome& o) {
    using K = app_update::swap::SwapOutcome::Kind;
    switch (o.kind) {
    case K::Swapped: return "Swapped";
    case K::Aborted:
    case K::RolledBack:
        return fmt::format("{} {{ at: {}, reason: \"{}\" }}", o.kind == K::Aborted ? "Aborted" : "RolledBack",
                           app_update::swap::short_name(o.at), o.reason);
    case K::Stranded: return fmt::format("Stranded {{ reason: \"{}\", recovery: \"{}\" }}", o.reason, lossy_path(o.recovery));
    }
    return {};
}

} // namespace

rt::Awaitable<void> execute(cli::SwapUpdateArgs args, fs::path data_dir, Environment env) {
    auto paths = app_update::AppUpdatePaths::production();
    if (args.live_path) {
        paths = app_update::AppUpdatePaths::rooted_at(*args.live_path, paths.logs_dir);
    }

    std::optional<UniqueFd> log_fd;
    if (auto opened = app_update::marker::open_log(paths)) {
        log_fd.emplace(std::move(*opened));
    }
    auto log = [&](std::string_view message) {
        if (log_fd) {
            (void)child_log::log_line(log_fd->get(), message);
        }
    };
    if (log_fd && env.redirect_output) {
        if (auto redirected = child_log::redirect_process_output(log_fd->get()); !redirected) {
            log("couldn't redirect stdout/stderr: " + redirected.error().display());
        }
    }
    log(fmt::format("_swap-update: prepared={} live={} await_pid={}", lossy_path(paths.prepared),
                    lossy_path(paths.live), optional_number_text(args.await_pid)));

    const auto in_progress = app_update::marker::SwapMarker::in_progress(paths, args.from_version,
                                                                         args.to_version.value_or(""));
    if (auto written = app_update::marker::write_marker(paths, in_progress); !written) {
        log("couldn't write the in-progress marker: " + written.error().display());
    }

    const auto policy = args.await_pid ? app_update::swap::QuitPolicy::wait_for_pid(*args.await_pid, 120s)
                                       : app_update::swap::QuitPolicy::no_wait();
    const app_update::swap::RealSwapFs fs_seam(env.signer);
    app_update::swap::LogSink sink;
    if (log_fd) {
        sink = [fd = log_fd->get()](std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); };
    }
    const auto outcome = co_await app_update::swap::swap_prepared_update(fs_seam, sink, paths, policy);
    log("outcome: " + debug_outcome(outcome));

    const auto sealed = in_progress.finish(outcome, child_log::log_tail(paths.log_path()));
    if (auto written = app_update::marker::write_marker(paths, sealed); !written) {
        log("couldn't write the outcome marker: " + written.error().display());
    }

    if (outcome.kind == app_update::swap::SwapOutcome::Kind::Swapped) {
        // The data directory's copy of the program (what PATH and the shims
        // run) follows the new tree, so it never talks to a newer daemon.
        install_app::Environment cli_env;
        cli_env.paths = paths;
        const fs::path cli_data_dir = args.daemon_pid_dir ? fs::path(*args.daemon_pid_dir) : data_dir;
        if (auto refreshed = install_app::ensure_cli_installed(std::nullopt, false, cli_data_dir, cli_env);
            !refreshed) {
            log("CLI copy not refreshed: " + refreshed.error().display());
        }
    }

    if (args.relaunch) {
        if (args.daemon_pid_dir) {
            if (const auto pid = ::tolvex::daemon::read_pid_file(*args.daemon_pid_dir)) {
                log(fmt::format("waiting for the outgoing daemon (pid {})", *pid));
                if (!co_await ::tolvex::daemon::wait_for_pid_exit(*pid, 20s)) {
                    log("the outgoing daemon is still running; relaunching anyway");
                }
            }
        }
        // There is no desktop application to reopen on this platform.
        log("relaunch skipped: no desktop application on this platform");
    }
    if (log_fd) {
        (void)::fsync(log_fd->get());
    }
}

} // namespace tolvex::commands::swap_update
