#pragma once

// Registered projects: the project record with its settings, the registry of
// all of them (persisted as projects.json), generated subdomains, and how a
// project is named to selectors.
//
// JSON forms. Every record is written in declaration order by to_json /
// write_project (OrderedValue keeps that order; Value sorts keys). Optional
// members that are unset are left out, never written as null. Readers take a
// parsed value: an object (unknown keys skipped, a repeated key fails with
// "duplicate field `x`", a missing required one with "missing field `x`") or
// the array of the values in declaration order.

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/frameworks/detection.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/git/remote.hpp"
#include "core/services/reference.hpp"
#include "core/settings/pending_restart.hpp"
#include "core/units/address_mode.hpp"
#include "core/units/kind.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::projects {

// How a project is reached (the unit model's configuration changes name it
// too, so it is defined there).
using units::AddressMode;
using units::address_mode_name;

// True for Localhost and LocalhostTls.
constexpr bool is_localhost_mode(std::optional<AddressMode> mode) noexcept {
    return mode == AddressMode::Localhost || mode == AddressMode::LocalhostTls;
}

// The icon found in the project tree, as copied into its inferred slot.
struct InferredIcon {
    // Relative to the project root.
    std::filesystem::path source_relative;
    // SHA-256 of the copied bytes, 64 lower-case hex digits; the icon's revision.
    std::string source_sha256;

    friend bool operator==(const InferredIcon&, const InferredIcon&) = default;
};

// The icon the user chose.
struct CustomIcon {
    // The chosen file's path for display (invalid UTF-8 replaced).
    std::string source_display;
    std::string source_sha256;

    friend bool operator==(const CustomIcon&, const CustomIcon&) = default;
};

// What the user chose for one project. Every member but auto_start may be
// unset; an unset member is absent from the JSON form.
struct ProjectSettings {
    std::optional<std::string> node_version;
    // Replaces the generated subdomain when set.
    std::optional<std::string> custom_subdomain;
    std::optional<std::string> selected_environment;
    bool auto_start = false;
    std::optional<bool> lazy_start;
    std::optional<std::string> custom_dev_command;
    std::optional<frameworks::PackageManager> package_manager;
    std::optional<bool> upstream_https;
    std::optional<bool> sidecar_enabled;
    std::optional<bool> capture_response_bodies;
    std::optional<bool> capture_ws_frames;
    std::optional<bool> reveal_redacted;
    std::optional<std::string> host_arg;
    std::optional<std::vector<services::ServiceSpec>> services;
    std::optional<CustomIcon> custom_icon;
    std::optional<std::string> custom_color;
    // When a run last ended.
    std::optional<UtcTime> last_ran_at;
    std::optional<std::string> preferred_browser;
    std::optional<std::string> preferred_editor;
    std::optional<std::string> preferred_terminal;
    // Unset counts as Proxy.
    std::optional<AddressMode> address_mode;
    std::optional<std::uint16_t> localhost_port;
    // Unset counts as true.
    std::optional<bool> serve_proxy_route;

    friend bool operator==(const ProjectSettings&, const ProjectSettings&) = default;
};

// A file's modification time.
struct MtimeStamp {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const MtimeStamp&, const MtimeStamp&) = default;
};

struct Project {
    // Random, chosen at registration; the project's unit takes the same id.
    Uuid id;
    // The project directory.
    std::filesystem::path path;
    std::string framework_id;
    std::string name;
    ProjectSettings settings;
    // The generated subdomain.
    std::string subdomain;
    std::optional<git::GitRemote> git;
    // Settings changed while the dev server runs, by setting name.
    std::map<std::string, pending_restart::FieldDiff> pending_restart;
    std::optional<InferredIcon> inferred_icon;
    std::optional<std::string> inferred_color;
    // Set once an inference result has been applied.
    bool appearance_inferred = false;
    std::optional<std::string> wrangler_name;
    std::optional<MtimeStamp> wrangler_config_mtime;
    // The settings the running dev server started with; never persisted.
    std::optional<ProjectSettings> running_settings;

    // The custom subdomain when set, else the generated one.
    const std::string& effective_subdomain() const noexcept;

    friend bool operator==(const Project&, const Project&) = default;
};

// The project record of the older registry shape; only ever read.
struct ProjectV1 {
    Uuid id;
    std::filesystem::path path;
    // The project's Wrangler configuration, taken whole (any JSON value).
    json::Value config;
    ProjectSettings settings;
    std::string subdomain;
};

// The older registry shape: {"projects": [ProjectV1...]}.
struct ProjectRegistryV1 {
    std::vector<ProjectV1> projects;
};

// ---------------------------------------------------------------------------
// JSON

// Where a record is read from. A project view carries the project's members
// beside its own; read from those buffered members, an address mode may also
// be given as its variant's position (0, 1, 2; larger is Unknown).
enum class ReadFrom { Value, BufferedMembers };

Result<InferredIcon, json::DecodeError> decode_json(const json::Value& v, json::Tag<InferredIcon>);
Result<CustomIcon, json::DecodeError> decode_json(const json::Value& v, json::Tag<CustomIcon>);
Result<MtimeStamp, json::DecodeError> decode_json(const json::Value& v, json::Tag<MtimeStamp>);
Result<ProjectSettings, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectSettings>);
Result<Project, json::DecodeError> decode_json(const json::Value& v, json::Tag<Project>);
Result<ProjectV1, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectV1>);
Result<ProjectRegistryV1, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectRegistryV1>);

Result<ProjectSettings, json::DecodeError> read_settings(const json::Value& v, ReadFrom from);
// The Project members among `members` (an object holding other records'
// members too): unknown keys are ignored.
Result<Project, json::DecodeError> read_project_members(const json::Value& members);

// An address mode: "Proxy", "Localhost", "LocalhostTls" (exact), or the
// one-member object of such a name with a null value; any other name is
// Unknown.
Result<AddressMode, json::DecodeError> read_address_mode(const json::Value& v, ReadFrom from);

template <json::JsonType J>
J to_json(const CustomIcon& icon);
template <json::JsonType J>
J to_json(const MtimeStamp& stamp);
template <json::JsonType J>
J to_json(const ProjectSettings& settings);

// "path contains invalid UTF-8 characters": a path in the record cannot be
// written as JSON text without changing it.
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

template <json::JsonType J>
Result<J, std::string> write_inferred_icon(const InferredIcon& icon);
// The whole record as an object.
template <json::JsonType J>
Result<J, std::string> write_project(const Project& project);
// The record's members added to `out` (an object of an enclosing record).
template <json::JsonType J>
Result<void, std::string> write_project_members(const Project& project, J& out);

// ---------------------------------------------------------------------------
// The registry

class ProjectError {
public:
    struct DirectoryNotFound {
        std::filesystem::path path;
    };
    struct AlreadyRegistered {
        std::filesystem::path path;
    };
    struct NotFound {
        Uuid id;
    };
    struct NoFrameworkDetected {
        std::filesystem::path path;
    };
    struct IoError {
        tolvex::IoError source;
    };
    struct JsonError {
        std::string source;
    };
    using Kind = std::variant<DirectoryNotFound, AlreadyRegistered, NotFound, NoFrameworkDetected,
                              IoError, JsonError>;

    explicit ProjectError(Kind kind) : kind_(std::move(kind)) {}

    const Kind& kind() const noexcept { return kind_; }
    // "project directory not found: {}", "project already registered: {}",
    // "project not found in registry: {}", "no supported framework detected
    // in: {}", "IO error: {}", "JSON error: {}".
    std::string display() const;
    // "DirectoryNotFound { path: .. }" and so on.
    std::string debug() const;

private:
    Kind kind_;
};

// The displays of the refusals of a directory asked to be registered, each
// followed by the path.
inline constexpr std::string_view kDirectoryNotFoundText = "project directory not found: ";
inline constexpr std::string_view kAlreadyRegisteredText = "project already registered: ";
inline constexpr std::string_view kNoFrameworkText = "no supported framework detected in: ";

// Whether `text` is the display of such a refusal (the directory is missing,
// already registered, or no framework recognises it): the asker's to mend,
// not a fault of the registry.
bool is_directory_refusal(std::string_view text);

// Finds a project's Wrangler configuration and reads its worker name; the
// Wrangler configuration reader implements it.
class WranglerConfigReader {
public:
    virtual ~WranglerConfigReader() = default;
    virtual std::optional<std::filesystem::path> find_config_file(const std::filesystem::path& dir) const = 0;
    // None when the file cannot be read or parsed, or names no worker.
    virtual std::optional<std::string> worker_name(const std::filesystem::path& file) const = 0;
};

struct ProjectRegistry {
    static constexpr std::string_view NAME = "projects";
    static constexpr std::uint32_t SCHEMA_VERSION = 1;

    // Registration order.
    std::vector<Project> projects;

    // Never fails: a missing, unreadable or damaged file gives an empty
    // registry (a damaged one is set aside first).
    static ProjectRegistry load(const std::filesystem::path& file);
    Result<void, ProjectError> save(const std::filesystem::path& file) const;
    // What a load kept of a newer release's registry: "1 project",
    // "{n} projects".
    static std::string kept_summary(const ProjectRegistry& registry);

    // Registers a directory: it must exist and not be registered yet (paths
    // compared by components, nothing resolved on disk) and be valid UTF-8.
    Result<Project*, ProjectError> add(std::filesystem::path path,
                                       const frameworks::DetectionResult& detection,
                                       std::optional<git::GitRemote> git,
                                       const WranglerConfigReader& wrangler);
    const Project* get_by_path(const std::filesystem::path& path) const;
    Project* get_mut(const Uuid& id);
    const Project* get(const Uuid& id) const;
    // Replaces the settings whole; while the project runs, records which
    // changes wait for a restart.
    Result<void, ProjectError> update_settings(const Uuid& id, ProjectSettings settings);
    Result<void, ProjectError> update_custom_subdomain(const Uuid& id, std::optional<std::string> subdomain);
    // Re-reads the name, worker name and configuration time from disk.
    Result<void, ProjectError> refresh(const Uuid& id, const frameworks::ProjectDetector& detector,
                                       const WranglerConfigReader& wrangler);
    // The subdirectories of `dir` that a detector recognises, sorted.
    static Result<std::vector<std::filesystem::path>, ProjectError>
    scan_directory(const std::filesystem::path& dir, const frameworks::ProjectDetector& detector);

    static std::optional<ProjectRegistry> migrate(std::uint32_t on_disk_version, const json::Value& data);
    static Result<json::OrderedValue, std::string> encode_document(const ProjectRegistry& registry);
    // A member of the registry's data, in the current shape and the older
    // one alike.
    static bool reads_member(std::string_view key);

    friend bool operator==(const ProjectRegistry&, const ProjectRegistry&) = default;
};

Result<ProjectRegistry, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectRegistry>);

// Component-wise path equality: repeated and trailing separators and "."
// components are ignored, ".." is compared literally, nothing is resolved.
bool same_project_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Lower-cased ASCII letters and digits, runs of anything else as one "-",
// no leading or trailing "-".
std::string sanitize_subdomain(std::string_view name);
// The sanitized name, or "{base}-{n}" for the first n from 2 not in `taken`.
// Always a DNS label: an empty base is "project", and a base is cut so that
// the label stays within 63 bytes.
std::string generate_unique_subdomain(std::string_view name, const std::vector<std::string>& taken);

std::pair<std::optional<std::string>, std::optional<MtimeStamp>>
compute_wrangler_name_and_mtime(std::string_view framework_id, const std::filesystem::path& dir,
                                const WranglerConfigReader& wrangler);

// A project as something a selector names: kind Project, one alias (its
// effective subdomain), detail "{path} · {effective subdomain}", never the
// default.
inline const Uuid& addressable_id(const Project& p) {
    return p.id;
}
inline const std::string& addressable_name(const Project& p) {
    return p.name;
}
inline units::UnitKind addressable_kind(const Project&) {
    return units::UnitKind::Project;
}
std::vector<std::string> addressable_aliases(const Project& p);
std::optional<std::string> addressable_detail(const Project& p);

} // namespace tolvex::projects
