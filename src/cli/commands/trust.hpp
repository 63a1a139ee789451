#pragma once

// `tolvex trust`: has the daemon export the reverse proxy's local root
// certificate, installs it into the system's certificate store with sudo
// (the user's own terminal asks for the password), checks that the system
// now trusts it, and then adds it, as the user, to the NSS databases the
// browsers read.

#include "core/base/error.hpp"
#include "cli/nss.hpp"
#include "core/runtime/executor.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::trust {

// Where `tolvex trust` puts the root: the system store's directory of local
// certificates, one file per root named by its SHA-1.
inline constexpr std::string_view kSystemCaDir = "/usr/local/share/ca-certificates/tolvex";

// One run of sudo: the arguments after "sudo", and what it reads on its
// standard input (none: nothing, at once the end).
struct SudoRun {
    std::vector<std::string> args;
    std::string input;
};

// The two sudo runs for the root whose DER is `der`, trusted by the user
// `owner`: "install -D -m 0644 /dev/stdin
// <dir>/tolvex-local-ca-<sha1>-uid<owner>.crt" reading that certificate as
// PEM (the bytes this process checked, never a file the user could change
// in between), then update-ca-certificates in the machine's turn
// (certs::locked_ca_rebuild).
std::vector<SudoRun> sudo_runs(std::string_view der, uid_t owner);

// What became of the root in one of the browsers' databases.
struct BrowserTrust {
    cli::nss::Database db;
    std::optional<cli::nss::NssError> error;
};

// Adds the root (the PEM file `cert`, whose DER is `der`) to each of the
// user's NSS databases below `home`, in order; without certutil the first
// result says so and no other database is tried.
std::vector<BrowserTrust> trust_in_browsers(const std::filesystem::path& home, const std::filesystem::path& cert,
                                            std::string_view der);

// One line per result: "Trusted by {reader} ({dir})" to `out`; a failure,
// or certutil missing with its package, to `err`.
void print_browser_lines(const std::vector<BrowserTrust>& results, std::FILE* out, std::FILE* err);

// None when every database in `results` was reached; else the sentence that
// names the stores that trust the root (the system's first) and the ones
// not reached, and points at the causes where they are shown: above it, or
// with `json` in each database's "error".
std::optional<std::string> not_reached(const std::vector<BrowserTrust>& results, bool json);

// With `json`: {"message": …, "trusted": …, "browser_databases": [{"database",
// "reader", "trusted", "error" when it failed}]} on one line; else the
// message.
void emit(bool json, bool trusted, std::string_view message, const std::vector<BrowserTrust>& browsers = {});

// Succeeds only when every store it names was reached: the system's, then
// each browser database; otherwise the failure names the stores not reached
// (under --json, the document with "trusted" false, then status 1). A
// daemon that cannot export the root (its helper not ready, the proxy not
// set up) is told as `up` tells it, with the one step.
rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, std::filesystem::path data_dir,
                                              bool json);

} // namespace tolvex::commands::trust
