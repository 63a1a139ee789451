#include "core/proxy/files.hpp"

#include "core/persistence/atomic.hpp"
#include "core/proxy/config.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::proxy {

namespace fs = std::filesystem;

namespace {

Result<std::string, IoError> read_all(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Err(IoError::last_os_error());
    }
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            IoError error = IoError::last_os_error();
            ::close(fd);
            return Err(std::move(error));
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace

Result<void, ProxyError> write_caddy_config(const json::Value& document, const fs::path& path, ConfigTime time) {
    const std::string text = json::to_pretty(document);
    auto written = time == ConfigTime::KeepPrevious ? persistence::atomic_write_keeping_mtime(path, text)
                                                    : persistence::atomic_write_to_target(path, text);
    if (!written) {
        return Err(ProxyError::io_error(std::move(written.error())));
    }
    return {};
}

Result<void, ProxyError> promote_to_last_good(const fs::path& proxy_dir) {
    const fs::path source = proxy_dir / kDesiredConfigFile;
    const fs::path target = proxy_dir / kLastGoodConfigFile;
    auto text = read_all(source);
    if (!text) {
        if (text.error().raw_os_error() == ENOENT) {
            return Err(ProxyError::io_error(IoError::os_with_message(
                ENOENT, fmt::format("desired config missing at {}; cannot promote to last-good", source.string()))));
        }
        return Err(ProxyError::io_error(std::move(text.error())));
    }
    if (auto written = persistence::atomic_write_to_target(target, *text); !written) {
        return Err(ProxyError::io_error(std::move(written.error())));
    }
    return {};
}

Result<std::optional<json::Value>, ProxyError> read_last_good_config(const fs::path& proxy_dir) {
    auto text = read_all(proxy_dir / kLastGoodConfigFile);
    if (!text) {
        if (text.error().raw_os_error() == ENOENT) {
            return std::optional<json::Value>{};
        }
        return Err(ProxyError::io_error(std::move(text.error())));
    }
    auto value = json::parse(*text);
    if (!value) {
        return Err(ProxyError::json_error(std::move(value.error())));
    }
    return std::optional<json::Value>(std::move(*value));
}

std::optional<UtcTime> file_mtime(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return UtcTime::from_unix_nanos(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                    static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

std::optional<UtcTime> read_last_good_mtime(const fs::path& proxy_dir) {
    return file_mtime(proxy_dir / kLastGoodConfigFile);
}

std::optional<std::string> read_root_ca_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxRootCaFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        // The file may grow after the size check.
        if (text.size() > kMaxRootCaFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

fs::path root_ca_cert_path(const fs::path& data_dir) {
    return data_dir / "caddy/root-ca.crt";
}

std::string format_route_mapping(const ProxyRoute& route) {
    if (!route.upstream_port) {
        return route.hostname() + " -> down-page";
    }
    return fmt::format("{} -> {}://{}", route.hostname(), route.tls_upstream ? "https" : "http",
                       *route.upstream_address());
}

std::string format_route_summary(const std::vector<ProxyRoute>& routes) {
    if (routes.empty()) {
        return "none";
    }
    std::string out;
    for (const ProxyRoute& route : routes) {
        if (!out.empty()) {
            out += ", ";
        }
        out += format_route_mapping(route);
    }
    return out;
}

std::string format_proxy_config_summary(const fs::path& config_path, const fs::path& admin_socket,
                                        const std::vector<ProxyRoute>& routes) {
    return fmt::format("config={} admin={} routes={} [{}]", config_path.string(),
                       AdminTransport(admin_socket).display_label(), routes.size(), format_route_summary(routes));
}

std::string format_reload_decision_summary(const fs::path& config_path, const fs::path& admin_socket,
                                           const std::vector<ProxyRoute>& routes, bool admin_healthy,
                                           bool reload_attempted, std::string_view reload_result) {
    return fmt::format("{} admin_healthy={} reload_attempted={} reload_result={}",
                       format_proxy_config_summary(config_path, admin_socket, routes), admin_healthy,
                       reload_attempted, reload_result);
}

Result<std::string, ProxyError> parse_root_ca_pem(std::string_view body) {
    auto value = json::parse(body);
    if (!value) {
        return Err(ProxyError::admin_api_error("root CA response was not JSON: " + value.error().display()));
    }
    if (value->is_object()) {
        auto found = value->find("root_certificate");
        if (found != value->end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
            return found->get<std::string>();
        }
    }
    return Err(ProxyError::admin_api_error("root CA response missing a non-empty `root_certificate`"));
}

} // namespace tolvex::proxy
