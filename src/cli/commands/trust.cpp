#include "cli/commands/trust.hpp"

#include "cli/commands/lifecycle_render.hpp"
#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/sink.hpp"
#include "core/platform/instructions.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/certs/certs.hpp"
#include "cli/nss.hpp"
#include "core/certs/rebuild_lock.hpp"
#include "core/certs/roots.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/process/child.hpp"
#include "core/proxy/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace tolvex::commands::trust {

namespace fs = std::filesystem;

namespace {

// Runs sudo with the run's arguments (no shell), its standard input a pipe
// holding the run's input, and waits for it: true when it exited 0. sudo
// asks for the password on the terminal itself; what it and the programs it
// runs print (the store's rebuild reports every hook it runs) is kept, and
// written to standard error only when the run failed: standard output is the
// command's own (one JSON document under --json). Whether the root is
// trusted is checked afterwards. An error only when it cannot be started.
Result<bool, AnyError> run_sudo(const SudoRun& run) {
    const auto failed = [&](const std::string& why) {
        return AnyError::message("failed to run `sudo " + run.args.front() + "`", AnyError::message(why));
    };
    // The whole input is in the pipe before sudo starts: nothing waits on
    // a reader, and no write can meet a reader that left.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return Err(failed(IoError::last_os_error().display()));
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    if (run.input.size() > static_cast<std::size_t>(::fcntl(write_end.get(), F_GETPIPE_SZ))) {
        return Err(failed(IoError::from_errno(EFBIG).display()));
    }
    if (auto written = write_all(write_end.get(), run.input); !written) {
        return Err(failed(written.error().display()));
    }
    write_end.reset();

    process::ChildCommand command;
    command.program = "sudo";
    command.args = run.args;
    command.env = process::inherited_environment();
    command.fd_map = {{read_end.get(), STDIN_FILENO}};
    // In the terminal's foreground group, where sudo may read the password.
    command.new_process_group = false;
    process::RunLimits limits;
    limits.collect_stderr = true;
    limits.max_output_bytes = std::size_t{1} << 20;
    limits.max_stderr_bytes = std::size_t{1} << 20;
    auto ran = process::run_to_completion_blocking(std::move(command), limits);
    if (!ran) {
        return Err(failed(ran.error().display()));
    }
    const bool ok = ran->status.code == 0;
    if (!ok) {
        // Their words are shown as every text from outside is.
        (void)output::write(stderr, ran->stdout_text + ran->stderr_text);
    }
    return ok;
}

} // namespace

std::vector<SudoRun> sudo_runs(std::string_view der, uid_t owner) {
    // The name records whose root it is: the privileged helper lets each
    // user remove only its own.
    const std::string target = std::string(kSystemCaDir) + "/tolvex-local-ca-" + certs::sha1_hex(der) + "-uid" +
                               std::to_string(owner) + ".crt";
    return {{{"install", "-D", "-m", "0644", "/dev/stdin", target}, certs::der_to_pem(der)},
            {certs::locked_ca_rebuild(), {}}};
}

std::vector<BrowserTrust> trust_in_browsers(const fs::path& home, const fs::path& cert, std::string_view der) {
    std::vector<BrowserTrust> results;
    for (cli::nss::Database& db : cli::nss::user_databases(home, cli::nss::config_home(home))) {
        auto added = cli::nss::add_trusted(db, cert, der);
        BrowserTrust result{std::move(db), std::nullopt};
        if (!added) {
            result.error = std::move(added).error();
        }
        const bool missing = result.error && result.error->certutil_missing;
        results.push_back(std::move(result));
        // Without certutil no database can be reached: said once.
        if (missing) {
            break;
        }
    }
    return results;
}

void print_browser_lines(const std::vector<BrowserTrust>& results, std::FILE* out, std::FILE* err) {
    for (const BrowserTrust& result : results) {
        if (result.error && result.error->certutil_missing) {
            (void)output::write(err, fmt::format("Browsers were not told: they read certificate databases of their own, "
                                                 "and {}. Install it and run `tolvex trust` again.\n",
                                                 result.error->display()));
        } else if (result.error) {
            (void)output::write(err, fmt::format("Not trusted by {} ({}): {}\n", result.db.reader,
                                                 lossy_path(result.db.dir), result.error->display()));
        } else {
            (void)output::write(out,
                                fmt::format("Trusted by {} ({})\n", result.db.reader, lossy_path(result.db.dir)));
        }
    }
}

std::optional<std::string> not_reached(const std::vector<BrowserTrust>& results, bool json) {
    std::vector<std::string> reached;
    std::vector<std::string> missed;
    for (const BrowserTrust& result : results) {
        if (result.error && result.error->certutil_missing) {
            missed.emplace_back("the browsers' own databases (certutil is not installed)");
        } else {
            const std::string named = fmt::format("{} ({})", result.db.reader, lossy_path(result.db.dir));
            (result.error ? missed : reached).push_back(named);
        }
    }
    if (missed.empty()) {
        return std::nullopt;
    }
    const auto listed = [](const std::vector<std::string>& names) {
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
        }
        return out;
    };
    std::string by = "the system's certificate store";
    if (!reached.empty()) {
        by += reached.size() == 1 ? " and " : ", ";
        by += listed(reached);
    }
    // Under --json nothing is printed before the document: the causes are
    // each database's "error".
    return fmt::format("Tolvex's root CA is trusted by {}, but not by {}: fix what {}, then run `tolvex trust` again.",
                       by, listed(missed), json ? "each database's error says" : "is said above");
}

void emit(bool json, bool trusted, std::string_view message, const std::vector<BrowserTrust>& browsers) {
    if (json) {
        nlohmann::ordered_json out;
        out["message"] = std::string(message);
        out["trusted"] = trusted;
        nlohmann::ordered_json dbs = nlohmann::ordered_json::array();
        for (const BrowserTrust& result : browsers) {
            nlohmann::ordered_json db;
            db["database"] = lossy_path(result.db.dir);
            db["reader"] = result.db.reader;
            db["trusted"] = !result.error.has_value();
            if (result.error) {
                db["error"] = result.error->display();
            }
            dbs.push_back(std::move(db));
        }
        out["browser_databases"] = std::move(dbs);
        (void)output::print(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } else {
        (void)output::print(std::string(message) + "\n");
    }
}

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, fs::path data_dir, bool json) {
    const fs::path cert = proxy::root_ca_cert_path(data_dir);
    json::Value params = json::Value::object();
    params["reconcile"] = true;
    auto exported = co_await client.call_void("export_root_ca_certificate", std::move(params));
    if (!exported) {
        // No reverse proxy to be had: told as `up` tells it, with the one
        // step that brings it; a helper that is not ready (one that refuses
        // this daemon among them) under the helper's own step.
        const auto* rpc = exported.error().get_if<::tolvex::daemon::ClientError::Rpc>();
        if (rpc != nullptr && rpc->envelope) {
            const units::UnitFailure& failure = rpc->envelope->failure;
            const auto& kind = failure.kind;
            const bool not_set_up =
                kind.is<units::FailureKind::HelperNotInstalled>() &&
                failure.user_message ==
                    ::tolvex::daemon::not_installed_failure(::tolvex::daemon::kProxyUnitId).user_message;
            const bool helpers = !not_set_up && (kind.is<units::FailureKind::AuthorizationDenied>() ||
                                                 kind.is<units::FailureKind::HelperNotInstalled>() ||
                                                 kind.is<units::FailureKind::HelperUnavailable>() ||
                                                 kind.is<units::FailureKind::HelperVersionMismatch>() ||
                                                 kind.is<units::FailureKind::HelperNotApproved>());
            const std::string label(helpers ? ::tolvex::daemon::kHelperStepLabel : ::tolvex::daemon::kProxyStepLabel);
            const auto unit = helpers ? ::tolvex::daemon::kHelperBootstrapUnitId : ::tolvex::daemon::kProxyUnitId;
            const auto step = not_set_up ? ::tolvex::daemon::UnitStepResult::not_installed_step(label, unit, failure)
                                         : ::tolvex::daemon::UnitStepResult::failed(label, unit, failure);
            (void)output::eprint(commands::lifecycle_render::render_infra_step_results({&step, 1}, "ready"));
            co_return Err(AnyError(error::SilentExit{}));
        }
        co_return Err(AnyError::message("couldn't export Tolvex's root CA — make sure HTTPS is enabled and "
                                        "infrastructure is up (run `tolvex up`)",
                                        std::move(exported).error()));
    }
    struct stat st {};
    if (::stat(cert.c_str(), &st) != 0) {
        co_return Err(AnyError::message("root CA not found at " + lossy_path(cert) + " even after export"));
    }
    if (!json) {
        const auto prompt = platform::instructions().trust_prompt;
        (void)output::print(std::string(prompt) + "\n");
    }
    // The name in the store is the certificate's own digest, so a file that
    // holds no certificate installs nothing and fails the check below.
    const auto pem = proxy::read_root_ca_file(cert);
    const auto der = pem ? certs::own_ca_der_from_pem(*pem) : std::nullopt;
    if (der) {
        // A store that already holds this very root needs no rebuild (it
        // takes seconds and changes nothing): the file is still put in
        // place, so that the next rebuild keeps it.
        auto runs = sudo_runs(*der, ::getuid());
        if (util::is_root_ca_trusted(cert)) {
            runs.resize(1);
        }
        // A sudo that could not run the first step (no terminal to ask on,
        // no sudo rights, a cancelled prompt) is not asked again for the
        // next: it would only print its refusal a second time.
        for (std::size_t step = 0; step < runs.size(); ++step) {
            auto ran = run_sudo(runs[step]);
            if (!ran) {
                co_return Err(std::move(ran).error());
            }
            if (!*ran) {
                // sudo ran the first step, so the prompt was answered: what
                // failed is the store's own rebuild, whose words are above.
                if (step > 0 && !util::is_root_ca_trusted(cert)) {
                    co_return Err(AnyError::message(
                        "the certificate was put in place, but the system's certificate store could not be "
                        "rebuilt (its output is above). Fix what it reports and run `tolvex trust` again."));
                }
                break;
            }
        }
    }
    if (!util::is_root_ca_trusted(cert)) {
        co_return Err(AnyError::message(std::string(platform::instructions().trust_still_untrusted)));
    }
    // The browsers read databases of their own, as the user: no sudo.
    const char* home = std::getenv("HOME");
    const std::vector<BrowserTrust> browsers = der && home != nullptr && *home == '/'
                                                   ? trust_in_browsers(home, cert, *der)
                                                   : std::vector<BrowserTrust>{};
    if (!json) {
        print_browser_lines(browsers, stdout, stderr);
    }
    // Trusted only where every store was reached: a script that goes on
    // after `tolvex trust` would meet a browser that refuses the page.
    if (const auto untrusted = not_reached(browsers, json)) {
        if (json) {
            emit(json, false, *untrusted, browsers);
            co_return Err(AnyError(error::SilentExit{}));
        }
        co_return Err(AnyError::message(*untrusted));
    }
    emit(json, true, platform::instructions().trust_done, browsers);
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::trust
