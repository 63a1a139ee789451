#include "core/services/registry.hpp"

#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/persistence/persistence.hpp"

#include <set>
#include <utility>

namespace tolvex::services {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kRegistryReadCap = std::size_t{16} * 1024 * 1024;
} // namespace

units::UnitId service_uuid(std::string_view name, std::string_view version) {
    std::string text = "tolvex-service:";
    text += name;
    text += '@';
    text += version;
    return units::UnitId(Uuid::new_v5(Uuid::namespace_dns(), text));
}

std::optional<std::uint16_t> ServiceConfig::port(std::string_view role) const {
    auto it = ports.find(std::string(role));
    if (it == ports.end()) {
        return std::nullopt;
    }
    return it->second;
}

InstalledService InstalledService::create(units::UnitId id, std::string name, std::string display_name,
                                          std::string version, fs::path install_dir, fs::path data_dir,
                                          ServiceConfig config) {
    InstalledService s;
    s.id = id;
    s.name = std::move(name);
    s.display_name = std::move(display_name);
    s.version = std::move(version);
    s.install_dir = std::move(install_dir);
    s.data_dir = std::move(data_dir);
    s.config = std::move(config);
    return s;
}

ServiceRegistryError ServiceRegistryError::io_error(IoError source) {
    ServiceRegistryError e(Kind::IoError);
    e.text_ = source.display();
    e.cause_ = AnyError(std::move(source));
    return e;
}

ServiceRegistryError ServiceRegistryError::json_error(std::string message) {
    ServiceRegistryError e(Kind::JsonError);
    e.cause_ = AnyError::message(message);
    e.text_ = std::move(message);
    return e;
}

ServiceRegistryError ServiceRegistryError::not_installed(ServiceRef ref) {
    ServiceRegistryError e(Kind::NotInstalled);
    e.text_ = ref.display();
    return e;
}

ServiceRegistryError ServiceRegistryError::already_installed(ServiceRef ref) {
    ServiceRegistryError e(Kind::AlreadyInstalled);
    e.text_ = ref.display();
    return e;
}

ServiceRegistryError ServiceRegistryError::default_version_not_installed(std::string name, std::string version) {
    ServiceRegistryError e(Kind::DefaultVersionNotInstalled);
    e.text_ = ServiceRef{std::move(name), std::move(version)}.display();
    return e;
}

std::string ServiceRegistryError::display() const {
    switch (kind_) {
    case Kind::IoError: return "IO error: " + text_;
    case Kind::JsonError: return "JSON error: " + text_;
    case Kind::NotInstalled: return "service not installed: " + text_;
    case Kind::AlreadyInstalled: return "service already installed: " + text_;
    case Kind::DefaultVersionNotInstalled: return "cannot set default version: " + text_ + " is not installed";
    }
    return {};
}

// ---------------------------------------------------------------------------
// JSON

namespace {

Result<fs::path, json::DecodeError> read_path(const json::Value& v) {
    auto s = json::read_string(v);
    if (!s) {
        return Err(std::move(s).error());
    }
    return fs::path(std::move(*s));
}

constexpr std::string_view kNotUtf8Path = "path contains invalid UTF-8 characters";

// The written form of one record, or the serialiser's refusal: paths are
// written as JSON text, which a non-UTF-8 path cannot be without losing bytes.
Result<json::OrderedValue, std::string> encode_service(const InstalledService& s) {
    if (!is_valid_utf8(s.install_dir.native()) || !is_valid_utf8(s.data_dir.native())) {
        return Err(std::string(kNotUtf8Path));
    }
    json::OrderedValue out = json::OrderedValue::object();
    out["id"] = s.id.to_string();
    out["name"] = s.name;
    out["display_name"] = s.display_name;
    out["version"] = s.version;
    out["install_dir"] = s.install_dir.native();
    out["data_dir"] = s.data_dir.native();
    out["config"] = to_json<json::OrderedValue>(s.config);
    json::OrderedValue pending = json::OrderedValue::object();
    for (const auto& [key, diff] : s.pending_restart) {
        pending[key] = pending_restart::to_json<json::OrderedValue>(diff);
    }
    out["pending_restart"] = std::move(pending);
    return out;
}

Result<json::OrderedValue, std::string> encode_registry(const ServiceRegistry& r) {
    json::OrderedValue out = json::OrderedValue::object();
    out["schema_version"] = r.schema_version;
    json::OrderedValue services = json::OrderedValue::array();
    for (const auto& s : r.services) {
        auto e = encode_service(s);
        if (!e) {
            return Err(std::move(e).error());
        }
        services.push_back(std::move(*e));
    }
    out["services"] = std::move(services);
    out["default_versions"] = json::write<json::OrderedValue>(r.default_versions);
    return out;
}

} // namespace

Result<ServiceConfig, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceConfig>) {
    static const auto record = json::Record<ServiceConfig>("ServiceConfig")
                                   .required("ports", &ServiceConfig::ports)
                                   .defaulted("auto_start", &ServiceConfig::auto_start);
    return record.read(v);
}

Result<InstalledService, json::DecodeError> decode_json(const json::Value& v, json::Tag<InstalledService>) {
    using S = InstalledService;
    static const auto record = json::Record<S>("InstalledService")
                                   .required("id", &S::id)
                                   .required("name", &S::name)
                                   .required("display_name", &S::display_name)
                                   .required("version", &S::version)
                                   .required("install_dir", &S::install_dir, read_path)
                                   .required("data_dir", &S::data_dir, read_path)
                                   .required("config", &S::config)
                                   .defaulted("pending_restart", &S::pending_restart);
    return record.read(v);
}

Result<ServiceRegistry, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceRegistry>) {
    using R = ServiceRegistry;
    static const auto record = json::Record<R>("ServiceRegistry")
                                   .required("schema_version", &R::schema_version)
                                   .defaulted("services", &R::services)
                                   .defaulted("default_versions", &R::default_versions);
    return record.read(v);
}

// ---------------------------------------------------------------------------
// Load and save

namespace {

// The registry `text` holds, or why it holds none.
Result<ServiceRegistry, std::string> judge_registry_text(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return Err(parsed.error().display());
    }
    std::uint64_t found = 0;
    if (parsed->is_object()) {
        auto it = parsed->find("schema_version");
        if (it != parsed->end() && it->is_number_unsigned()) {
            found = it->get_ref<const json::Value::number_unsigned_t&>();
        }
    }
    if (found != kServiceRegistrySchemaVersion) {
        // A newer registry is treated like a damaged one: set aside, not
        // salvaged.
        return Err("schema_version " + std::to_string(found) + " is unsupported (expected " +
                   std::to_string(kServiceRegistrySchemaVersion) + ")");
    }
    auto registry = json::read<ServiceRegistry>(*parsed);
    if (!registry) {
        return Err(registry.error().display());
    }
    return std::move(*registry);
}

} // namespace

std::optional<std::string> ServiceRegistry::why_unusable(const std::string& text) {
    auto judged = judge_registry_text(text);
    if (judged) {
        return std::nullopt;
    }
    return std::move(judged).error();
}

Result<ServiceRegistry, ServiceRegistryError> ServiceRegistry::load(const fs::path& path) {
    constexpr std::string_view kLabel = "services";
    if (!persistence::detail::metadata_readable(path)) {
        return ServiceRegistry{};
    }
    // Bounded and opened without blocking: a FIFO or a huge file in the
    // data directory must not hang or exhaust the daemon at start.
    auto capped = bounded_read::read_file_capped(path, kRegistryReadCap);
    if (!capped) {
        return Err(ServiceRegistryError::io_error(std::move(capped).error()));
    }
    if (!*capped) {
        return Err(ServiceRegistryError::io_error(IoError::invalid_data(
            "file is larger than " + std::to_string(kRegistryReadCap / (1024 * 1024)) + " MiB")));
    }
    std::optional<std::string> text = std::move(*capped);
    if (!is_valid_utf8(*text)) {
        return Err(ServiceRegistryError::io_error(IoError::invalid_data("stream did not contain valid UTF-8")));
    }
    auto registry = judge_registry_text(*text);
    if (!registry) {
        persistence::quarantine_corrupt(path, kLabel, registry.error());
        return ServiceRegistry{};
    }
    std::set<std::pair<std::string, std::string>> installed;
    for (const auto& s : registry->services) {
        installed.emplace(s.name, s.version);
    }
    std::erase_if(registry->default_versions,
                  [&](const auto& entry) { return !installed.contains({entry.first, entry.second}); });
    return std::move(*registry);
}

Result<void, ServiceRegistryError> ServiceRegistry::save(const fs::path& path) const {
    auto encoded = encode_registry(*this);
    if (!encoded) {
        return Err(ServiceRegistryError::json_error(std::move(encoded).error()));
    }
    auto written = persistence::atomic_write_to_target(path, json::to_pretty(*encoded));
    if (!written) {
        return Err(ServiceRegistryError::io_error(std::move(written).error()));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Operations

Result<void, ServiceRegistryError> ServiceRegistry::add(InstalledService record) {
    if (get_by_ref_mut(record.service_ref()) != nullptr) {
        return Err(ServiceRegistryError::already_installed(record.service_ref()));
    }
    services.push_back(std::move(record));
    return {};
}

Result<InstalledService, ServiceRegistryError> ServiceRegistry::remove_by_ref(const ServiceRef& ref) {
    for (auto it = services.begin(); it != services.end(); ++it) {
        if (it->name == ref.name && it->version == ref.version) {
            InstalledService removed = std::move(*it);
            services.erase(it);
            auto d = default_versions.find(ref.name);
            if (d != default_versions.end() && d->second == removed.version) {
                default_versions.erase(d);
            }
            return removed;
        }
    }
    return Err(ServiceRegistryError::not_installed(ref));
}

InstalledService* ServiceRegistry::get_by_ref_mut(const ServiceRef& ref) {
    for (auto& s : services) {
        if (s.name == ref.name && s.version == ref.version) {
            return &s;
        }
    }
    return nullptr;
}

const InstalledService* ServiceRegistry::find_by_unit_id(const units::UnitId& id) const {
    for (const auto& s : services) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

std::vector<const InstalledService*> ServiceRegistry::all_versions_of(std::string_view name) const {
    std::vector<const InstalledService*> out;
    for (const auto& s : services) {
        if (s.name == name) {
            out.push_back(&s);
        }
    }
    return out;
}

std::optional<std::string> ServiceRegistry::default_version(std::string_view name) const {
    auto d = default_versions.find(std::string(name));
    if (d == default_versions.end()) {
        return std::nullopt;
    }
    for (const auto& s : services) {
        if (s.name == name && s.version == d->second) {
            return d->second;
        }
    }
    return std::nullopt;
}

Result<void, ServiceRegistryError> ServiceRegistry::set_default_version(std::string_view name,
                                                                        std::string_view version) {
    for (const auto& s : services) {
        if (s.name == name && s.version == version) {
            default_versions.insert_or_assign(std::string(name), std::string(version));
            return {};
        }
    }
    return Err(ServiceRegistryError::default_version_not_installed(std::string(name), std::string(version)));
}

} // namespace tolvex::services
