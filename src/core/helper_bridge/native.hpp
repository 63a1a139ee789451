#pragma once

// The transport to the privileged helper and the bridge built on it.
//
// The tolvex_helper_* functions speak the helper's wire (one
// SOCK_SEQPACKET connection per call, helper_protocol/wire.hpp): each is a
// blocking call that returns a result code (0 success, 1 helper
// unavailable, 2 authorization denied, 3 port already in use, 4 privileged
// write denied, 5 request failed) and passes texts out as malloc'd copies
// the caller releases with tolvex_helper_free_string. A call waits at most
// 10 s for its reply (the ping 5 s, the two certificate-store calls 130 s,
// as the helper waits for the system bundle's rebuild); a received listening socket is a
// descriptor the caller owns. The helper's errno becomes the code here and
// only here: EPERM and EACCES give 4, EADDRINUSE gives 3, anything else 5.
// The helper must run as root: any other peer fails the call with 1. A ping
// the socket refuses (EACCES, EPERM: this process is not in its group)
// fails with 2.
//
// MachServiceHelperBridge runs each of them on a blocking-pool thread and
// turns code and text into a HelperBridgeError.

#include "core/helper_bridge/bridge.hpp"
#include "core/helper_protocol/wire.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::helper_bridge::native {

// Where the transport finds the helper and how long it waits. Process-wide;
// set once at start-up (tests shorten the limits).
struct TransportSettings {
    std::filesystem::path socket_path{std::string(helper_protocol::kDefaultSocketPath)};
    std::chrono::milliseconds call_timeout{10'000};
    std::chrono::milliseconds ping_timeout{5'000};
    // The two certificate-store calls wait for the helper's rebuild of the
    // system bundle, which it bounds at 120 s.
    std::chrono::milliseconds store_timeout{130'000};
};
void configure_transport(TransportSettings settings);
TransportSettings transport_settings();

// The result code of a helper errno.
std::int32_t code_for_errno(std::int64_t errno_value);

std::int32_t tolvex_helper_ping(char** errOut);
std::int32_t tolvex_helper_version(char** versionOut, char** errOut);
std::int32_t tolvex_helper_fetch_logs(const char* sinceISO, char** logsOut, char** errOut);
std::int32_t tolvex_helper_open_listening_socket(std::int32_t family, std::uint16_t port, std::int32_t* fdOut,
                                                 char** errOut);
std::int32_t tolvex_helper_install_resolver(const char* tld, const char* listenAddress, std::int32_t port,
                                            char** errOut);
std::int32_t tolvex_helper_remove_resolver(const char* tld, char** errOut);
std::int32_t tolvex_helper_chown_tolvex_data_dir(const char* path, std::int32_t toUid, char** errOut);
std::int32_t tolvex_helper_remove_trusted_ca_certificate(const char* certPath, char** errOut);
std::int32_t tolvex_helper_reconcile_system_ca_certificate(const char* certPath, char** errOut);
std::int32_t tolvex_helper_reconcile_installed_cli(char** errOut);
std::int32_t tolvex_helper_remove_installed_cli(char** errOut);
void tolvex_helper_free_string(char* text);

// The pieces every bridge operation is made of.

// "string contains NUL: nul byte found in provided data at position: {i}".
Result<std::string, HelperBridgeError> str_to_cstring(std::string_view text);
// The path's bytes as UTF-8 (invalid sequences replaced); a NUL gives
// "path contains NUL: ...".
Result<std::string, HelperBridgeError> path_to_cstring(const std::filesystem::path& path);
// An owned copy of a text a function returned (lossy UTF-8), released; null
// gives "".
std::string consume_err_string(char* text);
// The error of a failed call (code 3 takes `port`, 4 takes `path`; unknown
// codes give "unknown helper bridge result code {}: {}").
HelperBridgeError err_from_code(std::int32_t code, std::string message, std::optional<std::uint16_t> port,
                                std::optional<std::filesystem::path> path);

class MachServiceHelperBridge final : public HelperBridge {
public:
    // Calls run on `pool`, which must outlive the bridge.
    explicit MachServiceHelperBridge(rt::BlockingPool& pool) : pool_(&pool) {}

    rt::Awaitable<BridgeResult<void>> ping() const override;
    rt::Awaitable<BridgeResult<std::string>> version() const override;
    rt::Awaitable<BridgeResult<UniqueFd>> open_listening_socket(AddressFamily family,
                                                                std::uint16_t port) const override;
    rt::Awaitable<BridgeResult<void>> install_resolver(std::string tld, std::string listen_addr,
                                                       std::uint16_t port) const override;
    rt::Awaitable<BridgeResult<void>> remove_resolver(std::string tld) const override;
    rt::Awaitable<BridgeResult<void>> chown_tolvex_data_dir(std::filesystem::path dir, uid_t uid) const override;
    rt::Awaitable<BridgeResult<void>> remove_trusted_ca_certificate(std::filesystem::path cert) const override;
    rt::Awaitable<BridgeResult<void>> reconcile_system_ca_certificate(std::filesystem::path cert) const override;
    rt::Awaitable<BridgeResult<void>> reconcile_installed_cli() const override;
    rt::Awaitable<BridgeResult<void>> remove_installed_cli() const override;
    rt::Awaitable<BridgeResult<std::string>> fetch_helper_logs(std::string since_iso) const override;

private:
    rt::BlockingPool* pool_;
};

} // namespace tolvex::helper_bridge::native
