#include "cli/commands/trust.hpp"

#include "cli/commands/util.hpp"
#include "core/platform/instructions.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/certs/certs.hpp"
#include "core/certs/rebuild_lock.hpp"
#include "core/certs/roots.hpp"
#include "core/daemon/client.hpp"
#include "core/proxy/files.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <spawn.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace tolvex::commands::trust {

namespace fs = std::filesystem;

namespace {

// Runs sudo with `args` on the terminal's own standard streams (no shell)
// and waits for it: true when it exited 0. Whether the root is trusted is
// checked afterwards. An error only when it cannot be started.
Result<bool, AnyError> run_sudo(const std::vector<std::string>& args) {
    std::vector<std::string> words{"sudo"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int err = ::posix_spawnp(&pid, "sudo", nullptr, nullptr, argv.data(), environ); err != 0) {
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

void emit(bool json, bool trusted, std::string_view message) {
    if (json) {
        nlohmann::ordered_json out;
        out["message"] = std::string(message);
        out["trusted"] = trusted;
        std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        std::printf("%.*s\n", static_cast<int>(message.size()), message.data());
    }
    std::fflush(stdout);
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
        std::printf("%.*s\n", static_cast<int>(prompt.size()), prompt.data());
        std::fflush(stdout);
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
    emit(json, true, platform::instructions().trust_done);
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::trust
