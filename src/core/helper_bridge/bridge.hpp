#pragma once

// The daemon's way to the privileged helper `tolvex-helper`, which does the
// work that needs root (resolver drop-ins, listening sockets on low ports,
// the system's certificate store, the system-wide command-line program,
// ownership repairs, its own log).
//
// HelperBridge is the contract every user holds (shared, const, used from
// many tasks at once); MachServiceHelperBridge (native.hpp) is the one the
// daemon uses, each call a blocking exchange on the helper's socket run on
// the blocking pool. Nothing is retried here: each caller decides what a
// failure means for its unit.

#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/runtime/executor.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tolvex::helper_bridge {

class HelperBridgeError {
public:
    enum class Kind { Unavailable, AuthorizationDenied, PortInUse, PrivilegedWriteDenied, RequestFailed };

    static HelperBridgeError unavailable(std::string message);
    static HelperBridgeError authorization_denied(std::string message);
    static HelperBridgeError port_in_use(std::uint16_t port, std::string message);
    static HelperBridgeError privileged_write_denied(std::filesystem::path path, std::string message);
    static HelperBridgeError request_failed(std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    std::uint16_t port() const noexcept { return port_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // "helper unavailable: {}", "authorization denied: {}", "port {} already
    // in use: {}", "privileged write to \"{path}\" denied: {}", "helper
    // request failed: {}".
    std::string display() const;

    friend bool operator==(const HelperBridgeError&, const HelperBridgeError&) = default;

private:
    HelperBridgeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::uint16_t port_ = 0;
    std::filesystem::path path_;
};

// The path between double quotes, a backslash before a quote or backslash
// and control characters escaped ("\n", "\t", "\r", "\0", "\u{1b}").
std::string quoted_debug_path(const std::filesystem::path& path);

enum class AddressFamily { IPv4, IPv6 };

template <class T>
using BridgeResult = Result<T, HelperBridgeError>;

// Shared (std::shared_ptr<const HelperBridge>); calls may run concurrently.
class HelperBridge {
public:
    virtual ~HelperBridge() = default;

    virtual rt::Awaitable<BridgeResult<void>> ping() const = 0;
    virtual rt::Awaitable<BridgeResult<std::string>> version() const = 0;
    virtual rt::Awaitable<BridgeResult<UniqueFd>> open_listening_socket(AddressFamily family,
                                                                        std::uint16_t port) const = 0;
    virtual rt::Awaitable<BridgeResult<void>> install_resolver(std::string tld, std::string listen_addr,
                                                               std::uint16_t port) const = 0;
    virtual rt::Awaitable<BridgeResult<void>> remove_resolver(std::string tld) const = 0;
    // Gives `dir` (recursively) to `uid`.
    virtual rt::Awaitable<BridgeResult<void>> chown_tolvex_data_dir(std::filesystem::path dir, uid_t uid) const = 0;
    virtual rt::Awaitable<BridgeResult<void>> remove_trusted_ca_certificate(std::filesystem::path cert) const = 0;
    virtual rt::Awaitable<BridgeResult<void>> reconcile_system_ca_certificate(std::filesystem::path cert) const = 0;
    virtual rt::Awaitable<BridgeResult<void>> reconcile_installed_cli() const = 0;
    virtual rt::Awaitable<BridgeResult<void>> remove_installed_cli() const = 0;
    // The helper's log lines strictly after `since_iso`.
    virtual rt::Awaitable<BridgeResult<std::string>> fetch_helper_logs(std::string since_iso) const = 0;
};

// Where the drop-in that sends a TLD's queries to the DNS resolver lives
// (systemd-resolved's configuration directory).
inline constexpr std::string_view kResolverDropInDir = "/etc/systemd/resolved.conf.d";
// "/etc/systemd/resolved.conf.d/tolvex-{tld}.conf".
std::filesystem::path resolver_drop_in_path(std::string_view tld);

// The bridge boot uses when it is given none: the helper's socket, the
// installed one unless TOLVEX_HELPER_SOCKET names another (development and
// tests run a helper of their own); its calls run on `pool`, which must
// outlive it.
std::shared_ptr<const HelperBridge> default_bridge(rt::BlockingPool& pool);

} // namespace tolvex::helper_bridge
