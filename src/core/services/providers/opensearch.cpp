#include "core/services/providers/opensearch.hpp"

#include "core/services/providers/init_cleanup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

namespace tolvex::services::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kOpenSearchHttpPort = 9200;
constexpr std::uint16_t kOpenSearchTransportPort = 9300;

IoError io_from(const std::error_code& ec) {
    return IoError::from_errno(ec.value());
}

// Removes the copied configuration tree (data/ and logs/ stay for the next
// attempt) and reports InitFailed at phase "bootstrap".
ServiceError opensearch_fail_and_clean(const fs::path& data_dir, std::string reason,
                                       const std::optional<process::LogSender>& log_tx) {
    const auto config = data_dir / "config";
    std::error_code ec;
    fs::remove_all(config, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        try_log_init_cleanup(log_tx, fmt::format("[install/opensearch] Failed to clean partial config dir {}: {}",
                                                 config.string(), io_from(ec).display()));
    }
    return ServiceError(ServiceError::InitFailed{std::move(reason), "bootstrap", std::nullopt});
}

} // namespace

Result<void, IoError> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) {
        return Err(io_from(ec));
    }
    fs::directory_iterator it(source, ec);
    if (ec) {
        return Err(io_from(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto from = it->path();
        const auto to = target / from.filename();
        const auto status = fs::status(from, ec);
        if (ec) {
            return Err(io_from(ec));
        }
        if (fs::is_directory(status)) {
            TRY(copy_dir_recursive(from, to));
        } else {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                return Err(io_from(ec));
            }
        }
    }
    if (ec) {
        return Err(io_from(ec));
    }
    return {};
}

process::ProcessConfig OpenSearchProvider::build_process_config(const InstalledService& service,
                                                                const PortMap& ports,
                                                                environment::ChildEnv env) const {
    const auto http = port_or(ports, "http", kOpenSearchHttpPort);
    const auto transport = port_or(ports, "transport", kOpenSearchTransportPort);
    const auto config_dir = service.data_dir / "config";
    auto cleaned = std::move(env).without(
        {"OPENSEARCH_JAVA_OPTS", "ES_JAVA_OPTS", "JAVA_OPTS", "_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS"});
    cleaned.set("OPENSEARCH_PATH_CONF", config_dir.string());
    auto config = base_process_config(*this, service, std::move(cleaned), http, 30s);
    const std::vector<std::string> settings{
        "http.host=127.0.0.1",
        "http.port=" + std::to_string(http),
        "transport.host=127.0.0.1",
        "transport.port=" + std::to_string(transport),
        "network.host=127.0.0.1",
        "path.data=" + (service.data_dir / "data").string(),
        "path.logs=" + (service.data_dir / "logs").string(),
        "cluster.name=tolvex",
        "discovery.type=single-node",
        "cluster.routing.allocation.disk.threshold_enabled=false",
    };
    for (const auto& s : settings) {
        config.args.push_back("-E");
        config.args.push_back(s);
    }
    config.ready_timeout = 60s;
    return config;
}

std::optional<std::string> OpenSearchProvider::connection_string(const InstalledService&,
                                                                 const PortMap& ports) const {
    const auto port = port_of(ports, "http");
    return port ? std::optional(loopback_http(*port)) : std::nullopt;
}

bool OpenSearchProvider::is_initialized(const InstalledService& service) const {
    std::error_code ec;
    (void)fs::status(service.data_dir / "config" / "jvm.options", ec);
    return !ec;
}

Result<void, ServiceError> OpenSearchProvider::initialize(const InstalledService& service, const PortMap&,
                                                          const std::optional<process::LogSender>& log_tx,
                                                          const environment::ChildEnv&) const {
    const auto source = service.install_dir / "config";
    const auto target = service.data_dir / "config";
    if (auto copied = copy_dir_recursive(source, target); !copied) {
        return Err(opensearch_fail_and_clean(service.data_dir,
                                             fmt::format("failed to copy config tree from {} to {}: {}",
                                                         source.string(), target.string(), copied.error().display()),
                                             log_tx));
    }
    for (const auto& dir : {service.data_dir / "data", service.data_dir / "logs"}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            return Err(opensearch_fail_and_clean(
                service.data_dir, fmt::format("failed to create {}: {}", dir.string(), io_from(ec).display()), log_tx));
        }
    }
    const auto jvm_options = target / "jvm.options";
    const int fd = ::open(jvm_options.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        const auto error = IoError::last_os_error();
        return Err(opensearch_fail_and_clean(
            service.data_dir, fmt::format("failed to open {} for append: {}", jvm_options.string(), error.display()),
            log_tx));
    }
    std::string_view rest = kOpenSearchJvmOverrides;
    std::optional<IoError> write_error;
    while (!rest.empty()) {
        const auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            write_error = IoError::last_os_error();
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!write_error && ::close(fd) != 0) {
        write_error = IoError::last_os_error();
    } else if (write_error) {
        ::close(fd);
    }
    if (write_error) {
        return Err(opensearch_fail_and_clean(service.data_dir,
                                             fmt::format("failed to append Tolvex overrides to {}: {}",
                                                         jvm_options.string(), write_error->display()),
                                             log_tx));
    }
    return {};
}

std::vector<ReadinessCheck> OpenSearchProvider::readiness_checks(const InstalledService&,
                                                                 const PortMap& ports) const {
    return {ReadinessCheck{ReadinessCheck::TcpRole{"http"}},
            ReadinessCheck{ReadinessCheck::Http{
                loopback_http(port_or(ports, "http", kOpenSearchHttpPort)) + "/_cluster/health", 200}}};
}

std::vector<EnvVar> OpenSearchProvider::env_vars(const InstalledService&, const PortMap& ports) const {
    const auto url = loopback_http(port_or(ports, "http", kOpenSearchHttpPort));
    return {{"OPENSEARCH_URL", url}, {"OPENSEARCH_NODE", url}, {"OPENSEARCH_HOSTS", url}};
}

} // namespace tolvex::services::providers
