#pragma once

// The contract every kind of backing service implements: its program and
// command line, its ports by role, how to tell that it is ready, how to
// prepare a fresh data directory, and what a project needs to connect to it.
// The service manager and the install path hold no service-specific
// knowledge; they look a provider up by the service's name.
//
// Providers are stateless and may be used from any thread. `initialize`
// blocks (it runs tools and waits for them): callers run it on the blocking
// pool.

#include "core/settings/settings.hpp"
#include "core/base/result.hpp"
#include "core/environment/compose.hpp"
#include "core/process/capture.hpp"
#include "core/process/types.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/errors.hpp"
#include "core/services/manager.hpp"
#include "core/services/registry.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boost::asio {
class thread_pool;
} // namespace boost::asio

namespace tolvex::services::providers {

using namespace std::chrono_literals;

// Port role name -> port.
using PortMap = std::map<std::string, std::uint16_t>;

// One probe that must pass before a started service counts as ready.
struct ReadinessCheck {
    // An output line must match the pattern.
    struct StdoutPattern {
        std::string pattern;
        friend bool operator==(const StdoutPattern&, const StdoutPattern&) = default;
    };
    // A TCP connection to 127.0.0.1 on the role's port must succeed; the
    // role is resolved to a port when the checks run.
    struct TcpRole {
        std::string role;
        friend bool operator==(const TcpRole&, const TcpRole&) = default;
    };
    // A GET of `url` must answer exactly `status`.
    struct Http {
        std::string url;
        std::uint16_t status = 200;
        friend bool operator==(const Http&, const Http&) = default;
    };
    // The program, run with the service's environment, must exit with the code.
    struct Command {
        std::filesystem::path program;
        std::vector<std::string> args;
        std::int32_t expected_exit_code = 0;
        friend bool operator==(const Command&, const Command&) = default;
    };

    std::variant<StdoutPattern, TcpRole, Http, Command> check;

    friend bool operator==(const ReadinessCheck&, const ReadinessCheck&) = default;
};

class ServiceProvider {
public:
    virtual ~ServiceProvider() = default;

    virtual std::string_view name() const = 0;
    // The regular expression of the program's ready line (also put into the
    // process configuration).
    virtual std::string_view ready_pattern() const = 0;
    // The program, relative to the install directory.
    virtual std::string_view binary_relative_path() const = 0;
    // How to run the service: its arguments, the data directory as working
    // directory, the ready pattern, the primary port and the stop grace.
    // Missing roles take their default ports.
    virtual process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                        environment::ChildEnv env) const = 0;
    // The address a client connects to; none when the primary role has no port.
    virtual std::optional<std::string> connection_string(const InstalledService& service,
                                                         const PortMap& ports) const = 0;
    // Whether a fresh data directory must be initialised before first use.
    virtual bool needs_init() const { return false; }
    virtual bool is_initialized(const InstalledService&) const { return true; }
    // Prepares the data directory once, at installation. Blocking. A failure
    // is InitFailed and leaves no half-made data behind.
    virtual Result<void, ServiceError> initialize(const InstalledService& service, const PortMap& ports,
                                                  const std::optional<process::LogSender>& log_tx,
                                                  const environment::ChildEnv& env) const;
    virtual std::chrono::seconds shutdown_timeout() const { return 5s; }
    // The signal that asks the server for a prompt, clean shutdown. A stop
    // sends it first; the process's own stop then follows with SIGTERM and,
    // once the stop grace has passed, SIGKILL. SIGTERM serves every server
    // here except those that take it as "wait for every client to leave".
    virtual int stop_signal() const { return SIGTERM; }
    // Run in list order.
    virtual std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                         const PortMap& ports) const = 0;
    // For all readiness checks together.
    virtual std::chrono::seconds readiness_timeout() const { return 15s; }
    // The variables offered to projects, in the order shown.
    virtual std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const = 0;
    // The service's own web interface, when it has one and its role a port.
    virtual std::optional<std::string> web_ui_url(const InstalledService&, const PortMap&) const {
        return std::nullopt;
    }
    // Role names in a fixed order.
    virtual std::vector<std::string> port_roles() const { return {"main"}; }
    virtual std::string primary_port_role() const { return "main"; }
    virtual std::string version_display(std::string_view version) const { return std::string(version); }
};

// A new provider for exactly one of "mailpit", "mariadb", "meilisearch",
// "minio", "opensearch", "postgres", "typesense", "valkey" (byte for byte);
// nullptr for any other name. The providers that give a server credentials
// take them from `credentials` (the settings' copy).
std::unique_ptr<ServiceProvider> get_provider(std::string_view name,
                                              const settings::ServiceCredentials& credentials);

// `provider.initialize` on the blocking pool (it runs tools for minutes and
// must not hold an I/O thread), awaited.
rt::Awaitable<Result<void, ServiceError>> initialize_on_pool(boost::asio::thread_pool& pool,
                                                             std::shared_ptr<const ServiceProvider> provider,
                                                             InstalledService service, PortMap ports,
                                                             std::optional<process::LogSender> log_tx,
                                                             environment::ChildEnv env);

// ---------------------------------------------------------------------------
// Shared by the providers.

// The role's port, or `fallback`.
std::uint16_t port_or(const PortMap& ports, std::string_view role, std::uint16_t fallback);
// The role's port, or none.
std::optional<std::uint16_t> port_of(const PortMap& ports, std::string_view role);

// The common shape of a process configuration: the program under the install
// directory, the data directory as working directory, the provider's ready
// pattern, `port` as the primary port and `stop_grace`.
process::ProcessConfig base_process_config(const ServiceProvider& provider, const InstalledService& service,
                                           environment::ChildEnv env, std::uint16_t port,
                                           std::chrono::seconds stop_grace);

// "http://127.0.0.1:{port}"
std::string loopback_http(std::uint16_t port);

} // namespace tolvex::services::providers
