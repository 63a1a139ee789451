#pragma once

// The installed-services registry: which versions of which services are
// installed, where their files and data live, their configuration, each
// service's default version and the configuration changes that wait for a
// restart. One document, services/registry.json:
//
//   {"schema_version": 3, "services": [...], "default_versions": {...}}
//
// (no "data" envelope; 3 is the only version read). Written pretty-printed
// through the atomic write. A file that does not parse, carries another
// version or breaks a reading rule is moved aside by the persistence
// quarantine under the label "services" and loads as an empty registry; one
// bad record loses the whole document.
//
// A plain value without locking; its owner (the service manager) serialises
// access. Only load and save touch the file system (blocking I/O).

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/settings/pending_restart.hpp"
#include "core/services/reference.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::services {

inline constexpr std::uint32_t kServiceRegistrySchemaVersion = 3;

// The id of a service record and of its unit: the version 5 UUID of
// "tolvex-service:{name}@{version}" under the DNS namespace.
units::UnitId service_uuid(std::string_view name, std::string_view version);

struct ServiceConfig {
    // Port role name -> port.
    std::map<std::string, std::uint16_t> ports;
    bool auto_start = false;

    // The port recorded for exactly this role, or none.
    std::optional<std::uint16_t> port(std::string_view role) const;

    friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct InstalledService {
    units::UnitId id;
    std::string name;
    std::string display_name;
    std::string version;
    std::filesystem::path install_dir;
    std::filesystem::path data_dir;
    ServiceConfig config;
    // Changed field key ("ports.{role}") -> the difference waiting for a restart.
    std::map<std::string, pending_restart::FieldDiff> pending_restart;
    // The configuration the running process was started with; in memory
    // only, never written or read.
    std::optional<ServiceConfig> running_config;

    // A record with no pending changes and no running configuration.
    static InstalledService create(units::UnitId id, std::string name, std::string display_name,
                                   std::string version, std::filesystem::path install_dir,
                                   std::filesystem::path data_dir, ServiceConfig config);

    ServiceRef service_ref() const { return ServiceRef{name, version}; }

    friend bool operator==(const InstalledService&, const InstalledService&) = default;
};

class ServiceRegistryError {
public:
    enum class Kind { IoError, JsonError, NotInstalled, AlreadyInstalled, DefaultVersionNotInstalled };

    // "IO error: {}"; the cause is the I/O error.
    static ServiceRegistryError io_error(IoError source);
    // "JSON error: {}"; the cause is the serialiser's message.
    static ServiceRegistryError json_error(std::string message);
    // "service not installed: {name}@{version}"
    static ServiceRegistryError not_installed(ServiceRef ref);
    // "service already installed: {name}@{version}"
    static ServiceRegistryError already_installed(ServiceRef ref);
    // "cannot set default version: {name}@{version} is not installed"
    static ServiceRegistryError default_version_not_installed(std::string name, std::string version);

    Kind kind() const { return kind_; }
    std::string display() const;
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    explicit ServiceRegistryError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<AnyError> cause_;
    std::string text_; // the message (JsonError) or the reference's display form
};

struct ServiceRegistry {
    std::uint32_t schema_version = kServiceRegistrySchemaVersion;
    // In the order of addition.
    std::vector<InstalledService> services;
    // Service name -> its default version; after load every entry names an
    // installed version.
    std::map<std::string, std::string> default_versions;

    // Missing file: empty registry, silently. Unreadable file (not UTF-8
    // included): IoError. Damaged or other-version file: quarantined, empty
    // registry. Defaults naming an uninstalled version are dropped. Never
    // writes the document.
    static Result<ServiceRegistry, ServiceRegistryError> load(const std::filesystem::path& path);

    // Why `text` cannot be the registry, as load says when it sets the file
    // aside (a copy set aside is judged again with it); none when it can.
    static std::optional<std::string> why_unusable(const std::string& text);

    // Writes the document atomically: JsonError when a path cannot be
    // written as UTF-8 text, IoError when the write fails (the old file then
    // stays).
    Result<void, ServiceRegistryError> save(const std::filesystem::path& path) const;

    // Appends `record`; AlreadyInstalled when its name and version exist.
    // Default versions are not touched.
    Result<void, ServiceRegistryError> add(InstalledService record);
    // Removes the first record of `ref` (and the name's default when it named
    // that version); NotInstalled when there is none.
    Result<InstalledService, ServiceRegistryError> remove_by_ref(const ServiceRef& ref);
    // The first record of `ref`, or nullptr.
    InstalledService* get_by_ref_mut(const ServiceRef& ref);
    const InstalledService* find_by_unit_id(const units::UnitId& id) const;
    std::vector<const InstalledService*> all_versions_of(std::string_view name) const;
    // The default version of `name` when it names an installed version.
    std::optional<std::string> default_version(std::string_view name) const;
    // DefaultVersionNotInstalled unless exactly that name and version exist.
    Result<void, ServiceRegistryError> set_default_version(std::string_view name, std::string_view version);

    friend bool operator==(const ServiceRegistry&, const ServiceRegistry&) = default;
};

Result<ServiceConfig, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceConfig>);
Result<InstalledService, json::DecodeError> decode_json(const json::Value& v, json::Tag<InstalledService>);
Result<ServiceRegistry, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceRegistry>);

template <json::JsonType J>
J to_json(const ServiceConfig& c) {
    J out = J::object();
    out["ports"] = json::write<J>(c.ports);
    out["auto_start"] = c.auto_start;
    return out;
}

} // namespace tolvex::services
