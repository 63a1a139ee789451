#pragma once

// The unit listing: the rows of the daemon's `list_units` reply.
//
// A row (ListedUnit) is a unit record, the kind-specific details of that
// unit and the ids of the running stacks that claim it. Details are an
// adjacently tagged choice: {"kind": "service"|"project"|"other", "data": …}.
// Rows are built as generic JSON values (to_json<json::Value>), so every
// object's keys are in ascending byte order on the wire; readers accept any
// order, the positional forms, and ignore unknown keys. A row that does not
// read fails as a whole (clients leave it out; see
// daemon::decode_collection_tolerant).
//
// The assembly of Tolvex::list_units is given here as pure functions over
// plain inputs: the caller gathers the registry snapshot, the projects, the
// running projects, the installed services and the framework names.
//
// File-system paths are written as their text with bytes that are not UTF-8
// replaced by U+FFFD: a reply never fails for an encoding.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/projects/registry.hpp"
#include "core/services/manager.hpp"
#include "core/services/runtime/running_service.hpp"
#include "core/services/reference.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/unit.hpp"
#include "core/wrangler/health.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::daemon {

using units::Lifecycle;
using units::Unit;
using units::UnitId;
using units::UnitKind;

// ---------------------------------------------------------------------------
// Records

// One service a project links, as the project lists it, and where it leads.
struct LinkedServiceSummary {
    // "{name}@{version}" or the name alone, as the project lists it.
    std::string spec;
    // The unit of the installed service it resolves to, when registered.
    std::optional<UnitId> resolved_unit_id;
    std::string display_name;
    // One word for that unit's lifecycle (lifecycle_label), or "uninstalled".
    std::string lifecycle_label;

    friend bool operator==(const LinkedServiceSummary&, const LinkedServiceSummary&) = default;
};

struct ProjectDetails {
    std::string name;
    std::filesystem::path path;
    std::string framework_id;
    std::string framework_name;
    // The effective subdomain.
    std::string subdomain;
    // "{http|https}://{subdomain}.{tld}".
    std::string effective_url;
    // The dev server's port while the daemon runs one.
    std::optional<std::uint16_t> allocated_port;
    bool port_verified = false;
    // "v{major}.{minor}.{patch}" of the running dev server.
    std::optional<std::string> node_version;
    std::optional<std::string> tool_version;
    // Present only for Cloudflare Worker projects; its key is left out otherwise.
    std::optional<wrangler::WranglerCompat> wrangler_compat;
    std::optional<frameworks::PackageManager> package_manager;
    std::vector<LinkedServiceSummary> linked_services;
    bool auto_start = false;
    std::optional<UtcTime> last_ran_at;
    std::optional<std::string> share_url;
    // "starting", "verifying", "reachable" or "unreachable".
    std::optional<std::string> share_status;

    friend bool operator==(const ProjectDetails&, const ProjectDetails&) = default;
};

struct ServiceDetails {
    std::string name;
    std::string display_name;
    std::string version;
    std::string version_display;
    std::string service_ref;
    bool is_default = false;
    std::map<std::string, std::uint16_t> ports;
    bool auto_start = false;
    std::optional<std::string> connection_string;
    std::vector<services::EnvVar> env_vars;
    std::optional<std::string> web_ui_url;
    // Names of the projects whose links resolve to this service, ascending, once each.
    std::vector<std::string> used_by_projects;

    friend bool operator==(const ServiceDetails&, const ServiceDetails&) = default;
};

class UnitDetails {
public:
    // A unit without details of its own (or whose details were not found).
    struct Other {
        UnitKind unit_kind = UnitKind::Unknown;
        friend bool operator==(const Other&, const Other&) = default;
    };

    using Variant = std::variant<ServiceDetails, ProjectDetails, Other>;

    UnitDetails() : value_(Other{}) {}
    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, UnitDetails> &&
                 std::constructible_from<Variant, V &&>)
    UnitDetails(V&& v) // NOLINT(google-explicit-constructor): each variant is a details value
        : value_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }
    // "service", "project" or "other".
    std::string_view tag() const noexcept;

    friend bool operator==(const UnitDetails&, const UnitDetails&) = default;

private:
    Variant value_;
};

struct ListedUnit {
    Unit unit;
    UnitDetails details;
    // Running stacks that claim the unit.
    std::vector<UnitId> claimed_by_running_stacks;

    friend bool operator==(const ListedUnit&, const ListedUnit&) = default;
};

Result<LinkedServiceSummary, json::DecodeError> decode_json(const json::Value& value,
                                                            json::Tag<LinkedServiceSummary>);
Result<ProjectDetails, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<ProjectDetails>);
Result<ServiceDetails, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<ServiceDetails>);
Result<UnitDetails, json::DecodeError> decode_json(const json::Value& value, json::Tag<UnitDetails>);
Result<ListedUnit, json::DecodeError> decode_json(const json::Value& value, json::Tag<ListedUnit>);

template <json::JsonType J>
J to_json(const LinkedServiceSummary& summary);
template <json::JsonType J>
J to_json(const ProjectDetails& details);
template <json::JsonType J>
J to_json(const ServiceDetails& details);
template <json::JsonType J>
J to_json(const UnitDetails& details);
template <json::JsonType J>
J to_json(const ListedUnit& row);

// A row as something a selector names (id, name and kind of its unit).
// Aliases: a service row's service_ref then its name; a project row's
// subdomain; "dnsmasq", "caddy" or "helper" for the DNS, proxy and helper
// rows. Detail: a service row's service_ref; "{path} · {subdomain}" for a
// project row; "{n} member{s}" for a stack unit (its Membership edges).
// Default: a service row whose is_default is set.
inline const Uuid& addressable_id(const ListedUnit& row) {
    return row.unit.id.uuid();
}
inline const std::string& addressable_name(const ListedUnit& row) {
    return row.unit.display_name;
}
inline UnitKind addressable_kind(const ListedUnit& row) {
    return row.unit.kind;
}
std::vector<std::string> addressable_aliases(const ListedUnit& row);
std::optional<std::string> addressable_detail(const ListedUnit& row);
bool addressable_is_default(const ListedUnit& row);

// ---------------------------------------------------------------------------
// Assembly

// One word for a lifecycle: "needs-setup" (pending with remediations),
// "pending", "starting", "initializing", "running", "reloading", "stopping",
// "stopped", "failed", "abandoned" or "unknown".
std::string lifecycle_label(const Lifecycle& lifecycle);

// lifecycle_label as the JSON forms write it: "needs_setup" for
// "needs-setup", every other word as it is.
std::string_view lifecycle_word(const Lifecycle& lifecycle);

// The label of a linked service that has no registered unit.
inline constexpr std::string_view kUninstalledLabel = "uninstalled";

// The state of a running project's share session.
enum class ShareState { Starting, Verifying, Reachable, Unreachable };

// "starting", "verifying", "reachable", "unreachable".
std::string_view share_state_name(ShareState state) noexcept;

struct ShareSessionFacts {
    ShareState state = ShareState::Starting;
    // Set once the session has a public URL (every state but Starting).
    std::optional<std::string> public_url;
};

// What the daemon knows of a project whose dev server it runs.
struct RunningProjectFacts {
    std::uint16_t port = 0;
    bool port_verified = false;
    std::uint32_t node_major = 0;
    std::uint32_t node_minor = 0;
    std::uint32_t node_patch = 0;
    std::optional<std::string> tool_version;
    std::optional<ShareSessionFacts> share;
};

// One linked-service identifier of a project and what it resolved to (name and
// version of an installed service), none when it did not resolve.
struct LinkedServiceInput {
    std::string spec;
    std::optional<services::ServiceRef> resolved;
};

// The summary of one link: unresolved -> display name = the service text
// the link was written with, "uninstalled"; resolved but no installed record or no registered unit ->
// "{name}@{version}", "uninstalled"; otherwise the unit's id, display name
// and lifecycle label.
LinkedServiceSummary linked_service_summary(const LinkedServiceInput& link,
                                            const std::vector<services::RunningServiceInfo>& installed,
                                            const std::vector<Unit>& units);

struct ProjectListingFacts {
    // The framework's display name, or its id when no framework has it.
    std::string framework_name;
    // Where requests to the project go (`app::project_address`); "" where
    // nothing serves it.
    std::string address;
    // Set when the daemon runs the project's dev server.
    std::optional<RunningProjectFacts> running;
    // The project's links, in the order of its settings.
    std::vector<LinkedServiceSummary> linked_services;
    // Only for framework "cloudflare-worker".
    std::optional<wrangler::WranglerCompat> wrangler_compat;
};

// The effective URL is the facts' address.
ProjectDetails project_details(const projects::Project& project, const ProjectListingFacts& facts);

// The display name of the registered framework with this id (`registered`
// answers it), or the id itself when no framework has it.
std::string framework_display_name(
    std::string_view framework_id,
    const std::function<std::optional<std::string>(std::string_view)>& registered);

// For every project name and the service refs ("{name}@{version}") its links
// resolved to: service ref -> the names of the projects using it, ascending
// by bytes, each once.
std::map<std::string, std::vector<std::string>> services_used_by_projects(
    const std::vector<std::pair<std::string, std::vector<services::ServiceRef>>>& resolved_links);

ServiceDetails service_details(const services::RunningServiceInfo& info,
                               const std::map<std::string, std::vector<std::string>>& used_by);

// The rows of a listing: one per unit, sorted by display name (bytes), then
// id. A Project unit gets the details of the project with its id, a Service
// unit those of the installed service with its id; every other unit (and
// one whose details are missing) gets Other with its own kind. `claims`
// answers the running stacks that claim a unit.
std::vector<ListedUnit> assemble_listing(
    std::vector<Unit> units, const std::map<Uuid, ProjectDetails>& projects,
    const std::map<UnitId, ServiceDetails>& services,
    const std::function<std::vector<UnitId>(const UnitId&)>& claims);

} // namespace tolvex::daemon
