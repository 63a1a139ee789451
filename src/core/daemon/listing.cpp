/*
 * Reads, writes and assembles the rows of the daemon's unit listing. For assembly,
 * linked_service_summary results go into the facts that project_details copies, and the map from
 * services_used_by_projects feeds service_details; assemble_listing then joins both kinds of
 * details to the units by id and sorts the rows. The to_json templates turn finished rows into
 * JSON, and the decode_json overloads read the same keys back. The addressable functions derive
 * aliases, a detail text and a default flag from a finished row. Everything works on its arguments
 * alone; the only shared state is constant tables and readers built once.
 */
#include "core/daemon/listing.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"

#include <algorithm>

namespace tolvex::daemon {

using units::DependencyEdge;
using units::EdgeKind;
using units::Phase;

namespace {

// Adapts read_string to a field of type filesystem::path. The text becomes a path as it stands:
// whether it exists or is absolute is not checked here.
struct PathReader {
    Result<std::filesystem::path, json::DecodeError> operator()(const json::Value& v) const {
        return std::filesystem::path(TRY(json::read_string(v)));
    }
};

// Wraps the free function read_utc_time in a callable object, the form in which a record field
// takes its own reader.
struct TimeReader {
    Result<UtcTime, json::DecodeError> operator()(const json::Value& v) const {
        return units::read_utc_time(v);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Reading

Result<LinkedServiceSummary, json::DecodeError> decode_json(const json::Value& value,
                                                            json::Tag<LinkedServiceSummary>) {
    using L = LinkedServiceSummary;
    // A function-local static: the field table is built on the first call and reused by later
    // ones, and the language makes that first construction thread-safe. The other readers here do
    // the same.
    static const auto record = json::Record<L>("LinkedServiceSummary")
                                   .required("spec", &L::spec)
                                   .optional("resolved_unit_id", &L::resolved_unit_id)
                                   .required("display_name", &L::display_name)
                                   .required("lifecycle_label", &L::lifecycle_label)
                                   .require_all_elements();
    return record.read(value);
}

Result<ProjectDetails, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<ProjectDetails>) {
    using P = ProjectDetails;
    // The key strings must stay equal to those written by to_json for ProjectDetails.
    // wrangler_compat has to stay optional, because the writer leaves that key out when there is
    // no value.
    static const auto record = json::Record<P>("ProjectDetails")
                                   .required("name", &P::name)
                                   .required("path", &P::path, PathReader{})
                                   .required("framework_id", &P::framework_id)
                                   .required("framework_name", &P::framework_name)
                                   .required("subdomain", &P::subdomain)
                                   .required("effective_url", &P::effective_url)
                                   .optional("allocated_port", &P::allocated_port)
                                   .required("port_verified", &P::port_verified)
                                   .optional("node_version", &P::node_version)
                                   .optional("tool_version", &P::tool_version)
                                   .optional("wrangler_compat", &P::wrangler_compat)
                                   .optional("package_manager", &P::package_manager)
                                   .required("linked_services", &P::linked_services)
                                   .required("auto_start", &P::auto_start)
                                   .optional("last_ran_at", &P::last_ran_at, TimeReader{})
                                   .optional("share_url", &P::share_url)
                                   .optional("share_status", &P::share_status)
                                   .require_all_elements();
    return record.read(value);
}

Result<ServiceDetails, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<ServiceDetails>) {
    using S = ServiceDetails;
    // Only the connection string and the web UI address are optional. used_by_projects is
    // required, so a service that no project uses still carries the key, with an empty list.
    static const auto record = json::Record<S>("ServiceDetails")
                                   .required("name", &S::name)
                                   .required("display_name", &S::display_name)
                                   .required("version", &S::version)
                                   .required("version_display", &S::version_display)
                                   .required("service_ref", &S::service_ref)
                                   .required("is_default", &S::is_default)
                                   .required("ports", &S::ports)
                                   .required("auto_start", &S::auto_start)
                                   .optional("connection_string", &S::connection_string)
                                   .required("env_vars", &S::env_vars)
                                   .optional("web_ui_url", &S::web_ui_url)
                                   .required("used_by_projects", &S::used_by_projects)
                                   .require_all_elements();
    return record.read(value);
}

Result<UnitDetails, json::DecodeError> decode_json(const json::Value& value, json::Tag<UnitDetails>) {
    // Declared before the reader and static as well, so the captureless lambda for "other" can
    // name it without a capture.
    static const auto other = json::Record<UnitDetails::Other>::struct_variant("UnitDetails::Other")
                                  .required("unit_kind", &UnitDetails::Other::unit_kind);
    // Picks the payload's type from "kind" and reads it from "data". Each branch wraps its result
    // in UnitDetails, so the three handlers share one return type although their payloads differ.
    static const auto reader =
        json::AdjacentEnum<UnitDetails>("UnitDetails", "kind", "data")
            .variant("service",
                     [](const json::Value& v) -> Result<UnitDetails, json::DecodeError> {
                         return UnitDetails(TRY(json::read<ServiceDetails>(v)));
                     })
            .variant("project",
                     [](const json::Value& v) -> Result<UnitDetails, json::DecodeError> {
                         return UnitDetails(TRY(json::read<ProjectDetails>(v)));
                     })
            .variant("other", [](const json::Value& v) -> Result<UnitDetails, json::DecodeError> {
                // The payload of "other" is an object only.
                if (!v.is_object()) {
                    // The error carries the record's own expectation text, so a payload of the
                    // wrong shape is reported in the same terms as the record uses.
                    return Err(json::DecodeError::invalid_type(v, other.expecting()));
                }
                return UnitDetails(TRY(other.read(v)));
            });
    return reader.read(value);
}

Result<ListedUnit, json::DecodeError> decode_json(const json::Value& value, json::Tag<ListedUnit>) {
    // Unit and details are read independently. A project unit with details of kind "other" is a
    // legal row: assemble_listing produces one when it finds no details for the project.
    static const auto record =
        json::Record<ListedUnit>("ListedUnit")
            .required("unit", &ListedUnit::unit)
            .required("details", &ListedUnit::details)
            // Absent means no claims; null is refused like any non-list.
            .defaulted("claimed_by_running_stacks", &ListedUnit::claimed_by_running_stacks);
    return record.read(value);
}

// ---------------------------------------------------------------------------
// Writing

template <json::JsonType J>
J to_json(const LinkedServiceSummary& summary) {
    J out = J::object();
    out["spec"] = summary.spec;
    // The key is written in both cases, with null for a link that has no registered unit, so the
    // object has the same four keys for every summary.
    out["resolved_unit_id"] =
        summary.resolved_unit_id ? J(summary.resolved_unit_id->to_string()) : J(nullptr);
    out["display_name"] = summary.display_name;
    out["lifecycle_label"] = summary.lifecycle_label;
    return out;
}

template <json::JsonType J>
J to_json(const ProjectDetails& d) {
    J out = J::object();
    out["name"] = d.name;
    // The conversion can lose information: a path holding bytes that are not UTF-8 is written with
    // replacement characters and so does not read back as the same path.
    out["path"] = lossy_path(d.path);
    out["framework_id"] = d.framework_id;
    out["framework_name"] = d.framework_name;
    out["subdomain"] = d.subdomain;
    out["effective_url"] = d.effective_url;
    out["allocated_port"] = json::write<J>(d.allocated_port);
    out["port_verified"] = d.port_verified;
    out["node_version"] = json::write<J>(d.node_version);
    out["tool_version"] = json::write<J>(d.tool_version);
    // The one key of this object that depends on its value: with no value it is absent instead of
    // null. project_details sets the value only for the framework id "cloudflare-worker".
    if (d.wrangler_compat) {
        out["wrangler_compat"] = json::write<J>(*d.wrangler_compat);
    }
    out["package_manager"] = json::write<J>(d.package_manager);
    out["linked_services"] = json::write<J>(d.linked_services);
    out["auto_start"] = d.auto_start;
    out["last_ran_at"] = d.last_ran_at ? J(d.last_ran_at->to_rfc3339()) : J(nullptr);
    out["share_url"] = json::write<J>(d.share_url);
    out["share_status"] = json::write<J>(d.share_status);
    return out;
}

template <json::JsonType J>
J to_json(const ServiceDetails& d) {
    J out = J::object();
    out["name"] = d.name;
    out["display_name"] = d.display_name;
    out["version"] = d.version;
    out["version_display"] = d.version_display;
    out["service_ref"] = d.service_ref;
    out["is_default"] = d.is_default;
    out["ports"] = json::write<J>(d.ports);
    out["auto_start"] = d.auto_start;
    out["connection_string"] = json::write<J>(d.connection_string);
    out["env_vars"] = json::write<J>(d.env_vars);
    out["web_ui_url"] = json::write<J>(d.web_ui_url);
    out["used_by_projects"] = json::write<J>(d.used_by_projects);
    return out;
}

// Indexes the table by the position of the active alternative, so kTags must keep the order of
// UnitDetails::Variant. ProjectDetails, for example, is index 1 and gives "project". These words
// must also match the variant names in the UnitDetails reader.
std::string_view UnitDetails::tag() const noexcept {
    static constexpr std::string_view kTags[] = {"service", "project", "other"};
    return kTags[value_.index()];
}

template <json::JsonType J>
J to_json(const UnitDetails& details) {
    J out = J::object();
    out["kind"] = std::string(details.tag());
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Other is written in place as an object with the single key unit_kind, the shape its
            // reader demands. The two larger alternatives are handed to json::write.
            if constexpr (std::same_as<V, UnitDetails::Other>) {
                J data = J::object();
                data["unit_kind"] = json::write<J>(v.unit_kind);
                out["data"] = std::move(data);
            } else {
                out["data"] = json::write<J>(v);
            }
        },
        details.variant());
    return out;
}

template <json::JsonType J>
J to_json(const ListedUnit& row) {
    J out = J::object();
    out["unit"] = json::write<J>(row.unit);
    out["details"] = to_json<J>(row.details);
    out["claimed_by_running_stacks"] = json::write<J>(row.claimed_by_running_stacks);
    return out;
}

// The header only declares the to_json templates and their bodies are in this source file, so
// other source files can link only against the instantiations listed here. A further JSON type, or
// a further record, needs its own lines.
template json::Value to_json<json::Value>(const LinkedServiceSummary&);
template json::OrderedValue to_json<json::OrderedValue>(const LinkedServiceSummary&);
template json::Value to_json<json::Value>(const ProjectDetails&);
template json::OrderedValue to_json<json::OrderedValue>(const ProjectDetails&);
template json::Value to_json<json::Value>(const ServiceDetails&);
template json::OrderedValue to_json<json::OrderedValue>(const ServiceDetails&);
template json::Value to_json<json::Value>(const UnitDetails&);
template json::OrderedValue to_json<json::OrderedValue>(const UnitDetails&);
template json::Value to_json<json::Value>(const ListedUnit&);
template json::OrderedValue to_json<json::OrderedValue>(const ListedUnit&);

// ---------------------------------------------------------------------------
// Addressable

std::vector<std::string> addressable_aliases(const ListedUnit& row) {
    if (const auto* s = row.details.get_if<ServiceDetails>()) {
        // The more specific text comes first: service_ref, then the bare name, which several
        // versions of one service can share.
        return {s->service_ref, s->name};
    }
    if (const auto* p = row.details.get_if<ProjectDetails>()) {
        return {p->subdomain};
    }
    // The infrastructure units answer to the names of the programs behind them.
    switch (row.details.get_if<UnitDetails::Other>()->unit_kind) {
    case UnitKind::InfraDns: return {"dnsmasq"};
    case UnitKind::InfraProxy: return {"caddy"};
    case UnitKind::HelperBootstrap: return {"helper"};
    // Also reached by a service or project row whose details were not found: it holds Other with
    // its own kind, so it has no alias.
    default: return {};
    }
}

std::optional<std::string> addressable_detail(const ListedUnit& row) {
    if (const auto* s = row.details.get_if<ServiceDetails>()) {
        return s->service_ref;
    }
    if (const auto* p = row.details.get_if<ProjectDetails>()) {
        // For a path /srv/shop and the subdomain shop this gives "/srv/shop · shop".
        return lossy_path(p->path) + " \u00b7 " + p->subdomain;
    }
    // Stacks have no details alternative of their own, so the test is on the unit's kind. Only
    // Membership edges count: a stack with two of them and one edge of another kind shows "2
    // members". One gives "1 member", none gives "0 members".
    if (row.unit.kind == UnitKind::Stack) {
        const auto members = std::count_if(row.unit.depends_on.begin(), row.unit.depends_on.end(),
                                           [](const DependencyEdge& e) {
                                               return e.kind == EdgeKind::Membership;
                                           });
        return std::to_string(members) + " member" + (members == 1 ? "" : "s");
    }
    return std::nullopt;
}

bool addressable_is_default(const ListedUnit& row) {
    const auto* s = row.details.get_if<ServiceDetails>();
    // The pointer is null for every row that is not a service, and the null test before the access
    // makes those rows false.
    return s != nullptr && s->is_default;
}

// ---------------------------------------------------------------------------
// Assembly

std::string lifecycle_label(const Lifecycle& lifecycle) {
    if (const auto* p = lifecycle.get_if<Lifecycle::Pending>()) {
        // Remediations decide the word: a pending unit with at least one is "needs-setup", one
        // with an empty list is just "pending".
        return p->pending.remediations.empty() ? "pending" : "needs-setup";
    }
    if (const auto* a = lifecycle.get_if<Lifecycle::Active>()) {
        // There is no default case. A phase value outside the enumerators leaves the switch, fails
        // the remaining tests and ends at the final "unknown".
        switch (a->phase) {
        case Phase::Starting: return "starting";
        case Phase::Initializing: return "initializing";
        case Phase::Ready: return "running";
        case Phase::Reloading: return "reloading";
        case Phase::Stopping: return "stopping";
        case Phase::Unknown: return "unknown";
        }
    }
    if (lifecycle.is<Lifecycle::Idle>()) {
        return "stopped";
    }
    if (lifecycle.is<Lifecycle::Failed>()) {
        return "failed";
    }
    if (lifecycle.is<Lifecycle::Abandoned>()) {
        return "abandoned";
    }
    return "unknown";
}

// Returns a view into the static table and never into the label, which is a local string destroyed
// on return. A new word in lifecycle_label must be added to kWords too, or it comes out here as
// "unknown".
std::string_view lifecycle_word(const Lifecycle& lifecycle) {
    static constexpr std::string_view kWords[] = {"needs_setup", "pending",  "starting", "initializing",
                                                  "running",     "reloading", "stopping", "stopped",
                                                  "failed",      "abandoned", "unknown"};
    const auto label = lifecycle_label(lifecycle);
    // The one word whose two spellings differ, hyphen against underscore, so the comparison loop
    // below could not find it.
    if (label == "needs-setup") {
        return kWords[0];
    }
    for (const auto word : kWords) {
        if (word == label) {
            return word;
        }
    }
    return "unknown";
}

std::string_view share_state_name(ShareState state) noexcept {
    switch (state) {
    case ShareState::Starting: return "starting";
    case ShareState::Verifying: return "verifying";
    case ShareState::Reachable: return "reachable";
    case ShareState::Unreachable: return "unreachable";
    }
    // Reached only by a value outside the enumerators; the switch covers all four states.
    return "starting";
}

// Starts from the weakest answer and improves it step by step, returning early with what is known
// so far. For the spec "postgres" resolved to version 16, the display name goes from "postgres" to
// "postgres@16", then to the unit's own name if both lookups succeed. The label stays
// "uninstalled" until the last step.
LinkedServiceSummary linked_service_summary(const LinkedServiceInput& link,
                                            const std::vector<services::RunningServiceInfo>& installed,
                                            const std::vector<Unit>& units) {
    LinkedServiceSummary out{link.spec, std::nullopt, link.spec, std::string(kUninstalledLabel)};
    if (!link.resolved) {
        return out;
    }
    out.display_name = link.resolved->display();
    // Name and version must both match exactly, so another installed version of the same service
    // does not count. The record found here supplies the id for the unit search that follows.
    const auto service = std::find_if(installed.begin(), installed.end(), [&](const auto& s) {
        return s.name == link.resolved->name && s.version == link.resolved->version;
    });
    if (service == installed.end()) {
        return out;
    }
    const auto unit = std::find_if(units.begin(), units.end(),
                                   [&](const Unit& u) { return u.id == service->resolved_id; });
    if (unit == units.end()) {
        return out;
    }
    out.resolved_unit_id = unit->id;
    out.display_name = unit->display_name;
    out.lifecycle_label = lifecycle_label(unit->lifecycle);
    return out;
}

ProjectDetails project_details(const projects::Project& project, const ProjectListingFacts& facts) {
    ProjectDetails d;
    d.name = project.name;
    d.path = project.path;
    d.framework_id = project.framework_id;
    d.framework_name = facts.framework_name;
    d.subdomain = project.effective_subdomain();
    d.effective_url = facts.address;
    // Port, versions and share fields come only from a running dev server. Otherwise they keep
    // their defaults: empty optionals, and false for port_verified.
    if (facts.running) {
        const auto& r = *facts.running;
        d.allocated_port = r.port;
        d.port_verified = r.port_verified;
        // Major 20, minor 11 and patch 1 give "v20.11.1".
        d.node_version = "v" + std::to_string(r.node_major) + "." + std::to_string(r.node_minor) +
                         "." + std::to_string(r.node_patch);
        d.tool_version = r.tool_version;
        if (r.share) {
            d.share_status = std::string(share_state_name(r.share->state));
            // The status is set for every share session, the address only once the state has left
            // Starting. A URL already present in the facts during Starting is therefore not shown.
            if (r.share->state != ShareState::Starting) {
                d.share_url = r.share->public_url;
            }
        }
    }
    // Filters by framework even if the facts carry a value, which keeps the key out of the JSON of
    // other projects.
    if (project.framework_id == "cloudflare-worker") {
        d.wrangler_compat = facts.wrangler_compat;
    }
    d.package_manager = project.settings.package_manager;
    d.linked_services = facts.linked_services;
    d.auto_start = project.settings.auto_start;
    d.last_ran_at = project.settings.last_ran_at;
    return d;
}

std::string framework_display_name(
    std::string_view framework_id,
    const std::function<std::optional<std::string>(std::string_view)>& registered) {
    // Calling an empty std::function throws std::bad_function_call, so an unset lookup is skipped
    // and the id itself is returned.
    if (registered) {
        if (auto name = registered(framework_id)) {
            return *name;
        }
    }
    return std::string(framework_id);
}

// Inverts the project-to-services links into service-to-projects. A project linking the same
// service twice is pushed twice: "shop", "blog", "shop" is sorted to "blog", "shop", "shop" and
// ends as "blog", "shop". A service that nothing links gets no entry.
std::map<std::string, std::vector<std::string>> services_used_by_projects(
    const std::vector<std::pair<std::string, std::vector<services::ServiceRef>>>& resolved_links) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [project, refs] : resolved_links) {
        for (const auto& ref : refs) {
            out[ref.display()].push_back(project);
        }
    }
    for (auto& [ref, names] : out) {
        // The sort must come first, because std::unique drops only adjacent duplicates. It merely
        // shifts the kept names forward, and erase cuts off the tail.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return out;
}

ServiceDetails service_details(const services::RunningServiceInfo& info,
                               const std::map<std::string, std::vector<std::string>>& used_by) {
    ServiceDetails d;
    d.name = info.name;
    d.display_name = info.display_name;
    d.version = info.version;
    d.version_display = info.version_display;
    d.service_ref = info.service_ref;
    d.is_default = info.is_default;
    d.ports = info.ports;
    d.auto_start = info.auto_start;
    d.connection_string = info.connection_string;
    d.env_vars = info.env_vars;
    d.web_ui_url = info.web_ui_url;
    // The map's keys are the display() texts of service references, so service_ref must be spelled
    // the same way to match. No entry means no project uses the service, and the list stays empty.
    if (auto it = used_by.find(info.service_ref); it != used_by.end()) {
        d.used_by_projects = it->second;
    }
    return d;
}

// Takes the units by value so that each can be moved into its row, while project and service
// details are copied from the caller's maps. Map entries without a matching unit produce no row.
std::vector<ListedUnit> assemble_listing(
    std::vector<Unit> units, const std::map<Uuid, ProjectDetails>& projects,
    const std::map<UnitId, ServiceDetails>& services,
    const std::function<std::vector<UnitId>(const UnitId&)>& claims) {
    std::vector<ListedUnit> rows;
    rows.reserve(units.size());
    for (auto& unit : units) {
        // Starts as Other and is replaced only when a lookup succeeds, so a unit with missing
        // details still gets a row. Projects are keyed by the bare UUID, services by the whole
        // UnitId.
        UnitDetails details = UnitDetails::Other{unit.kind};
        if (unit.kind == UnitKind::Project) {
            if (auto p = projects.find(unit.id.uuid()); p != projects.end()) {
                details = p->second;
            }
        } else if (unit.kind == UnitKind::Service) {
            if (auto s = services.find(unit.id); s != services.end()) {
                details = s->second;
            }
        }
        // Must run before the next statement, which moves the unit away. An empty function counts
        // as no claims.
        auto claimed = claims ? claims(unit.id) : std::vector<UnitId>{};
        rows.push_back(ListedUnit{std::move(unit), std::move(details), std::move(claimed)});
    }
    // Display names need not be unique and std::sort is not stable, so the id breaks ties. Two
    // units both named "redis" thus keep the same order whatever order the input had.
    std::sort(rows.begin(), rows.end(), [](const ListedUnit& a, const ListedUnit& b) {
        if (a.unit.display_name != b.unit.display_name) {
            return a.unit.display_name < b.unit.display_name;
        }
        return a.unit.id < b.unit.id;
    });
    return rows;
}

} // namespace tolvex::daemon
