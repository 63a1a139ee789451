#pragma once

// `tolvex trust`: has the daemon export the reverse proxy's local root
// certificate, installs it into the system's certificate store with sudo
// (the user's own terminal asks for the password), and checks that the
// system now trusts it.

#include "core/base/error.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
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

// The two sudo runs for the root whose DER is `der` at `cert`, trusted by
// the user `owner`: "install -D -m 0644 <cert>
// <dir>/tolvex-local-ca-<sha1>-uid<owner>.crt", then update-ca-certificates
// in the machine's turn (certs::locked_ca_rebuild; each the arguments after
// "sudo").
std::vector<std::vector<std::string>> sudo_runs(const std::filesystem::path& cert, std::string_view der, uid_t owner);

// With `json`: {"message": …, "trusted": …} on one line; else the message.
void emit(bool json, bool trusted, std::string_view message);

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, std::filesystem::path data_dir,
                                              bool json);

} // namespace tolvex::commands::trust
