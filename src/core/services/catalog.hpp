#pragma once

// The services catalog: the one remote document listing every backing
// service that can be installed, with its display data, default ports, its
// versions and, per version and platform, the archive to download.
//
// CatalogManager obtains it: from services/catalog.json while that file is at
// most one hour old (by its modification time), otherwise from the release
// host over HTTPS, after which the body as received replaces the cache file
// (atomically, so a reader never sees half of it). A failed download never
// falls back to an older cache. The resolution functions pick a version for a
// request and the archive of a version for this platform.
//
// Reading a document: unknown keys are skipped at every level, a key given
// twice in one object fails, null counts as absent only for the optional
// keys, and one bad record fails the whole document. The older single-port
// entry layout ("default_port", "web_ui_port") is converted on reading and
// never written; schema_version is always 2 once read.

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/reference.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::services {

inline constexpr std::uint32_t kCatalogSchemaVersion = 2;
// The release host's services directory: archives and catalog.json live
// below it.
inline constexpr std::string_view kServicesBaseUrl = "https://downloads.tolvex.dev/services";

enum class DefaultVersionPolicy { Newest, NewestLts };

struct CatalogPlatformEntry {
    // Relative to the services base URL.
    std::string path;
    std::string checksum_sha256;
    std::uint64_t download_size = 0;
    std::uint64_t installed_size = 0;

    friend bool operator==(const CatalogPlatformEntry&, const CatalogPlatformEntry&) = default;
};

struct CatalogVersion {
    std::string version;
    // Platform key ("linux-x64") -> archive.
    std::map<std::string, CatalogPlatformEntry> platforms;

    friend bool operator==(const CatalogVersion&, const CatalogVersion&) = default;
};

struct ServiceCatalogEntry {
    std::string display_name;
    std::vector<std::string> categories;
    std::string description;
    // Port role -> port.
    std::map<std::string, std::uint16_t> default_ports;
    bool needs_init = false;
    bool has_web_ui = false;
    // In catalog order (it decides ties).
    std::vector<CatalogVersion> versions;
    std::string default_version;
    std::optional<std::string> icon_url;
    std::optional<std::string> icon_etag;
    // Carried for clients; no operation here consults these two.
    std::optional<std::vector<std::string>> lts_branches;
    std::optional<DefaultVersionPolicy> default_version_policy;

    friend bool operator==(const ServiceCatalogEntry&, const ServiceCatalogEntry&) = default;
};

struct ServiceCatalog {
    std::uint32_t schema_version = kCatalogSchemaVersion;
    // Service name -> entry.
    std::map<std::string, ServiceCatalogEntry> services;

    friend bool operator==(const ServiceCatalog&, const ServiceCatalog&) = default;
};

Result<DefaultVersionPolicy, json::DecodeError> decode_json(const json::Value& v, json::Tag<DefaultVersionPolicy>);
Result<CatalogPlatformEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<CatalogPlatformEntry>);
Result<CatalogVersion, json::DecodeError> decode_json(const json::Value& v, json::Tag<CatalogVersion>);
Result<ServiceCatalogEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceCatalogEntry>);
Result<ServiceCatalog, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceCatalog>);

template <json::JsonType J>
J to_json(const DefaultVersionPolicy& p);
template <json::JsonType J>
J to_json(const CatalogPlatformEntry& e);
template <json::JsonType J>
J to_json(const CatalogVersion& v);
template <json::JsonType J>
J to_json(const ServiceCatalogEntry& e);
template <json::JsonType J>
J to_json(const ServiceCatalog& c);

class CatalogError {
public:
    enum class Kind { FetchError, IoError, JsonError, ServiceNotFound, VersionNotFound, UnsupportedPlatform };

    // "catalog fetch failed: {}"
    static CatalogError fetch_error(AnyError source);
    // "IO error: {}"
    static CatalogError io_error(IoError source);
    // "JSON error: {}"
    static CatalogError json_error(AnyError source);
    // "service not found in catalog: {}"
    static CatalogError service_not_found(std::string name);
    // "version not found: {service} {version}"
    static CatalogError version_not_found(std::string service, std::string version);
    // "unsupported platform: {}"
    static CatalogError unsupported_platform(std::string platform);

    Kind kind() const { return kind_; }
    // The service, version or platform text of the last three kinds.
    const std::string& service() const { return a_; }
    const std::string& version() const { return b_; }
    const std::string& platform() const { return a_; }

    std::string display() const;
    // The source of the first three kinds; nullptr otherwise.
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    explicit CatalogError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string a_;
    std::string b_;
    std::optional<AnyError> cause_;
};

// Reads catalog text: exactly one JSON value (white space after it only),
// every key once per object, then the document rules. Err: the parse or
// decode error.
Result<ServiceCatalog, AnyError> parse_catalog(std::string_view text);

// Decodes an HTTP body to UTF-8 text: a byte-order mark first decides, then
// the charset parameter of `content_type` (UTF-8, UTF-16LE/BE, ISO-8859-1 and
// its aliases, windows-1252, US-ASCII), UTF-8 otherwise; malformed input
// becomes U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// "{os}-{cpu}" of the running system ("linux-x64", "linux-arm64"), from
// uname; "unknown-unknown" when it names neither.
std::string current_platform_key();

class CatalogManager {
public:
    // The wall clock the cache's age is measured against.
    using Now = std::function<std::chrono::system_clock::time_point()>;

    // Does no file or network work. `dir` holds catalog.json.
    explicit CatalogManager(std::filesystem::path dir, std::string base_url = std::string(kServicesBaseUrl),
                            Now now = [] { return std::chrono::system_clock::now(); });

    const std::filesystem::path& cache_path() const { return cache_path_; }
    // "{base}/catalog.json"
    std::string catalog_url() const { return base_url_ + "/catalog.json"; }

    // The cached document while it is fresh (modified at most 3600 s ago and
    // not in the future) and readable as a document; none otherwise. IoError
    // when a fresh file cannot be read (larger than 16 MiB counts as no
    // document). Blocking.
    Result<std::optional<ServiceCatalog>, CatalogError> load_cache() const;

    // load_cache, else one GET of the catalog: FetchError for a failed
    // request or a status of 400 or above, JsonError for a body that is not
    // a document (the cache then stays as it was). A good body replaces the
    // cache file as received; a failure to write it is ignored. Blocking.
    Result<ServiceCatalog, CatalogError> fetch_blocking() const;
    // fetch_blocking on the blocking pool.
    rt::Awaitable<Result<ServiceCatalog, CatalogError>> fetch(rt::BlockingPool& pool) const;

private:
    std::filesystem::path cache_path_;
    std::string base_url_;
    Now now_;
};

// The versions' texts in catalog order joined with ", ", or "none".
std::string version_list_for_error(const std::vector<CatalogVersion>& versions);

// Any: the first version equal to default_version; Exact: the first equal to
// the text; Prefix: the newest match (stable, so ties keep catalog order).
// VersionNotFound names the entry's display name and the request with the
// available versions.
Result<const CatalogVersion*, CatalogError> resolve_catalog_version(const ServiceCatalogEntry& entry,
                                                                   const VersionSpec& spec);

// The version equal to `version` and its archive for `platform`:
// VersionNotFound (the bare version) or UnsupportedPlatform.
Result<std::pair<const CatalogVersion*, const CatalogPlatformEntry*>, CatalogError> resolve_platform_entry(
    const ServiceCatalogEntry& entry, std::string_view version, const std::string& platform = current_platform_key());

} // namespace tolvex::services
