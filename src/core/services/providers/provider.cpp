/*
 * Turns a service name into a newly built provider and holds the helpers the providers share. A
 * caller gets a provider from the table by name and can then have its blocking initialisation run
 * on a thread pool. A provider's own build_process_config starts from the common configuration
 * made here and adds its arguments. Port lookups come in two forms, one that falls back to a
 * default and one that reports a missing role. The only static data is a constant table, so
 * nothing here changes between calls.
 */
#include "core/services/providers/provider.hpp"

#include "core/services/providers/mailpit.hpp"
#include "core/services/providers/mariadb.hpp"
#include "core/services/providers/meilisearch.hpp"
#include "core/services/providers/minio.hpp"
#include "core/services/providers/opensearch.hpp"
#include "core/services/providers/postgres.hpp"
#include "core/services/providers/typesense.hpp"
#include "core/services/providers/valkey.hpp"

#include "core/runtime/blocking.hpp"

#include <array>
#include <functional>
#include <utility>

namespace tolvex::services::providers {

// The default does nothing and succeeds, which matches the default needs_init() of false. A
// provider that returns true there, as PostgresProvider does, overrides this too.
Result<void, ServiceError> ServiceProvider::initialize(const InstalledService&, const PortMap&,
                                                       const std::optional<process::LogSender>&,
                                                       const environment::ChildEnv&) const {
    return {};
}

std::unique_ptr<ServiceProvider> get_provider(std::string_view name,
                                              const settings::ServiceCredentials& credentials) {
    using Credentials = settings::ServiceCredentials;
    using Make = std::unique_ptr<ServiceProvider> (*)(const Credentials&);
    // Lambdas without captures convert to plain function pointers, so the credentials must arrive
    // as an argument. The size is written out: a ninth row does not compile until the 8 is raised,
    // and removing a row without lowering it would leave an entry with an empty name and a null
    // function pointer.
    static const std::array<std::pair<std::string_view, Make>, 8> table{{
        {"mailpit",
         [](const Credentials&) -> std::unique_ptr<ServiceProvider> { return std::make_unique<MailpitProvider>(); }},
        {"mariadb",
         [](const Credentials& c) -> std::unique_ptr<ServiceProvider> {
             return std::make_unique<MariaDBProvider>(c.mariadb_password);
         }},
        {"meilisearch",
         [](const Credentials&) -> std::unique_ptr<ServiceProvider> {
             return std::make_unique<MeilisearchProvider>();
         }},
        {"minio",
         [](const Credentials& c) -> std::unique_ptr<ServiceProvider> {
             return std::make_unique<MinioProvider>(c.minio_credential);
         }},
        {"opensearch",
         [](const Credentials&) -> std::unique_ptr<ServiceProvider> { return std::make_unique<OpenSearchProvider>(); }},
        {"postgres",
         [](const Credentials&) -> std::unique_ptr<ServiceProvider> { return std::make_unique<PostgresProvider>(); }},
        {"typesense",
         [](const Credentials& c) -> std::unique_ptr<ServiceProvider> {
             return std::make_unique<TypesenseProvider>(c.typesense_api_key);
         }},
        {"valkey",
         [](const Credentials&) -> std::unique_ptr<ServiceProvider> { return std::make_unique<ValkeyProvider>(); }},
    }};
    for (const auto& [known, make] : table) {
        if (known == name) {
            return make(credentials);
        }
    }
    return nullptr;
}

rt::Awaitable<Result<void, ServiceError>> initialize_on_pool(boost::asio::thread_pool& pool,
                                                             std::shared_ptr<const ServiceProvider> provider,
                                                             InstalledService service, PortMap ports,
                                                             std::optional<process::LogSender> log_tx,
                                                             environment::ChildEnv env) {
    // The job owns all its inputs, and the shared pointer keeps the provider alive for as long as
    // the pool thread uses it. The coroutine takes its parameters by value for the same reason:
    // references could dangle once it is suspended.
    auto job = [provider = std::move(provider), service = std::move(service), ports = std::move(ports),
                log_tx = std::move(log_tx), env = std::move(env)] {
        return provider->initialize(service, ports, log_tx, env);
    };
    co_return co_await rt::run_blocking(pool, std::move(job));
}

std::uint16_t port_or(const PortMap& ports, std::string_view role, std::uint16_t fallback) {
    // Only a missing role takes the fallback; a role that is present with port 0 yields 0.
    return port_of(ports, role).value_or(fallback);
}

std::optional<std::uint16_t> port_of(const PortMap& ports, std::string_view role) {
    // The map compares with the default std::less<std::string>, which cannot look up a
    // string_view, hence the temporary string.
    const auto it = ports.find(std::string(role));
    if (it == ports.end()) {
        return std::nullopt;
    }
    return it->second;
}

process::ProcessConfig base_process_config(const ServiceProvider& provider, const InstalledService& service,
                                           environment::ChildEnv env, std::uint16_t port,
                                           std::chrono::seconds stop_grace) {
    // The provider's path must be relative, because joining an absolute path would discard the
    // install directory. With /opt/v as install directory, "bin/valkey-server" becomes
    // /opt/v/bin/valkey-server. The arguments are left for the calling provider to set.
    process::ProcessConfig config(process::ResolvedProgram(service.install_dir / provider.binary_relative_path()),
                                  std::move(env).into_vars());
    config.cwd = service.data_dir;
    config.ready_pattern = std::string(provider.ready_pattern());
    config.port = port;
    config.stop_grace = stop_grace;
    return config;
}

std::string loopback_http(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

} // namespace tolvex::services::providers
