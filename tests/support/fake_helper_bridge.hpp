#pragma once

// A helper bridge for tests that must not need the root helper. It keeps
// real state: resolver drop-ins are written into (and removed from) a
// directory of the test's, in the helper's own format; listening sockets are
// real sockets bound on 127.0.0.1. It records every call, and answers with
// the error set with refuse() (every call) or refuse_method() (one method).

#include "core/helper_bridge/bridge.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::test {

class FakeHelperBridge final : public helper_bridge::HelperBridge {
public:
    // Drop-ins go to `resolver_dir` (none: install/remove only record).
    explicit FakeHelperBridge(std::optional<std::filesystem::path> resolver_dir = std::nullopt,
                              std::string version = TOLVEX_VERSION)
        : resolver_dir_(std::move(resolver_dir)), version_(std::move(version)) {}

    // Later calls fail with this error.
    void refuse(helper_bridge::HelperBridgeError error);
    // Later calls of `method` ("ping", "version", "install_resolver",
    // "remove_resolver", ...) fail with this error.
    void refuse_method(std::string method, helper_bridge::HelperBridgeError error);
    void set_version(std::string version);
    // Later calls succeed again (every refusal lifted).
    void accept_all();

    rt::Awaitable<helper_bridge::BridgeResult<void>> ping() const override;
    rt::Awaitable<helper_bridge::BridgeResult<std::string>> version() const override;
    rt::Awaitable<helper_bridge::BridgeResult<UniqueFd>> open_listening_socket(helper_bridge::AddressFamily family,
                                                                               std::uint16_t port) const override;
    rt::Awaitable<helper_bridge::BridgeResult<void>> install_resolver(std::string tld, std::string listen_addr,
                                                                      std::uint16_t port) const override;
    rt::Awaitable<helper_bridge::BridgeResult<void>> remove_resolver(std::string tld) const override;
    rt::Awaitable<helper_bridge::BridgeResult<void>> chown_tolvex_data_dir(std::filesystem::path dir,
                                                                           uid_t uid) const override;
    rt::Awaitable<helper_bridge::BridgeResult<void>> remove_trusted_ca_certificate(
        std::filesystem::path cert) const override;
    rt::Awaitable<helper_bridge::BridgeResult<void>> reconcile_system_ca_certificate(
        std::filesystem::path cert) const override;
    rt::Awaitable<helper_bridge::BridgeResult<void>> reconcile_installed_cli() const override;
    rt::Awaitable<helper_bridge::BridgeResult<void>> remove_installed_cli() const override;
    rt::Awaitable<helper_bridge::BridgeResult<std::string>> fetch_helper_logs(std::string since_iso) const override;

    // The (directory, uid) of every chown call, in order.
    std::vector<std::pair<std::filesystem::path, uid_t>> chowns() const;
    // Every call as "method(args)", in order.
    std::vector<std::string> calls() const;
    // The log text the next fetches answer.
    void set_logs(std::string logs);

private:
    // The error for `method`, after recording `call`.
    std::optional<helper_bridge::HelperBridgeError> enter(const std::string& method, std::string call) const;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> resolver_dir_;
    std::string version_;
    std::string logs_;
    std::optional<helper_bridge::HelperBridgeError> error_;
    std::map<std::string, helper_bridge::HelperBridgeError> method_errors_;
    mutable std::vector<std::pair<std::filesystem::path, uid_t>> chowns_;
    mutable std::vector<std::string> calls_;
};

} // namespace tolvex::test
