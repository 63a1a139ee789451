#include "cli/commands/trust.hpp"

#include "cli/commands/util.hpp"
#include "cli/sink.hpp"
#include "core/platform/instructions.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/certs/certs.hpp"
#include "cli/nss.hpp"
#include "core/certs/rebuild_lock.hpp"
#include "core/certs/roots.hpp"
#include "core/daemon/client.hpp"
#include "core/proxy/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <spawn.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace tolvex::commands::trust {

namespace fs = std::filesystem;

namespace {

// Runs sudo with `args` (no shell) and waits for it: true when it exited 0.
// It reads the terminal and writes its errors there, but what it and the
// programs it runs print goes to standard error: standard output is the
// command's own (one JSON document under --json). Whether the root is
// trusted is checked afterwards. An error only when it cannot be started.
Result<bool, AnyError> run_sudo(const std::vector<std::string>& args) {
    std::vector<std::string> words{"sudo"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, "sudo", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return Err(AnyError::message("failed to run `sudo " + args.front() + "`",
                                     AnyError::message(IoError::from_errno(err).display())));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::vector<std::vector<std::string>> sudo_runs(const fs::path& cert, std::string_view der, uid_t owner) {
    // The name records whose root it is: the privileged helper lets each
    // user remove only its own.
    const std::string target = std::string(kSystemCaDir) + "/tolvex-local-ca-" + certs::sha1_hex(der) + "-uid" +
                               std::to_string(owner) + ".crt";
    return {{"install", "-D", "-m", "0644", lossy_path(cert), target}, certs::locked_ca_rebuild()};
}

std::vector<BrowserTrust> trust_in_browsers(const fs::path& home, const fs::path& cert, std::string_view der) {
    std::vector<BrowserTrust> results;
    for (cli::nss::Database& db : cli::nss::user_databases(home)) {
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
        // A sudo that could not run the first step (no terminal to ask on,
        // no sudo rights, a cancelled prompt) is not asked again for the
        // next: it would only print its refusal a second time.
        for (const auto& args : sudo_runs(cert, *der, ::getuid())) {
            auto ran = run_sudo(args);
            if (!ran) {
                co_return Err(std::move(ran).error());
            }
            if (!*ran) {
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
    emit(json, true, platform::instructions().trust_done, browsers);
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::trust
