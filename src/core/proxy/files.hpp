#pragma once

// The proxy directory `<data>/caddy`: writing configuration documents,
// keeping a copy of the last one Caddy accepted, the log summaries of what is
// applied, and the exported local root certificate. Blocking file-system
// calls without state: async code runs them on the blocking pool.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/proxy/error.hpp"
#include "core/proxy/route.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::proxy {

inline constexpr std::string_view kDesiredConfigFile = "config.json";
inline constexpr std::string_view kLastGoodConfigFile = "config.last_good.json";
inline constexpr std::string_view kBootstrapConfigFile = "bootstrap.json";
inline constexpr std::string_view kAdminSocketFile = "admin.sock";

// The modification time a written configuration document gets.
enum class ConfigTime : std::uint8_t {
    // The time of the write: the document is what Caddy now runs.
    Now,
    // The time of the document it replaces (a new file gets the time of the
    // write): a document written without being applied, so that the time
    // still tells when Caddy last took one.
    KeepPrevious,
};

// Replaces the file at `path` with `document` as two-space indented JSON
// without a trailing newline (no envelope), through the atomic write: a
// reader, Caddy or a daemon started after a crash, finds the old document or
// the new one, never a part. Missing parent directories are created.
// Errors: IoError.
Result<void, ProxyError> write_caddy_config(const json::Value& document, const std::filesystem::path& path,
                                            ConfigTime time = ConfigTime::Now);

// Copies config.json over config.last_good.json through the atomic write, so
// the last-good copy is never half written. A missing config.json fails with
// a not-found IoError and leaves the copy alone.
Result<void, ProxyError> promote_to_last_good(const std::filesystem::path& proxy_dir);

// config.last_good.json parsed; none when the file is missing. Errors:
// IoError for any other read error, JsonError for text that is not JSON.
Result<std::optional<json::Value>, ProxyError> read_last_good_config(const std::filesystem::path& proxy_dir);

// The modification time of config.last_good.json; none when it cannot be read.
std::optional<UtcTime> read_last_good_mtime(const std::filesystem::path& proxy_dir);

// The modification time of `path`; none when it cannot be read.
std::optional<UtcTime> file_mtime(const std::filesystem::path& path);

// `<data>/caddy/root-ca.crt`.
std::filesystem::path root_ca_cert_path(const std::filesystem::path& data_dir);

// Largest exported root certificate read back.
inline constexpr std::size_t kMaxRootCaFileBytes = 1024 * 1024;

// The whole text of the exported root certificate at `path` when it is a
// regular file of at most 1 MiB, read without blocking on a FIFO or device
// put in its place; none otherwise (missing, unreadable, too large).
std::optional<std::string> read_root_ca_file(const std::filesystem::path& path);

// "a.test -> http://127.0.0.1:3000", "b.test -> down-page".
std::string format_route_mapping(const ProxyRoute& route);
// The mappings joined with ", "; "none" for no routes.
std::string format_route_summary(const std::vector<ProxyRoute>& routes);
// "config={} admin={} routes={} [{}]".
std::string format_proxy_config_summary(const std::filesystem::path& config_path,
                                        const std::filesystem::path& admin_socket,
                                        const std::vector<ProxyRoute>& routes);
// "{config summary} admin_healthy={} reload_attempted={} reload_result={}".
std::string format_reload_decision_summary(const std::filesystem::path& config_path,
                                           const std::filesystem::path& admin_socket,
                                           const std::vector<ProxyRoute>& routes, bool admin_healthy,
                                           bool reload_attempted, std::string_view reload_result);

// The PEM text of the admin API's `GET /pki/ca/local` answer. Errors:
// AdminApiError when the body is not JSON or lacks a non-empty
// "root_certificate" text.
Result<std::string, ProxyError> parse_root_ca_pem(std::string_view body);

} // namespace tolvex::proxy
