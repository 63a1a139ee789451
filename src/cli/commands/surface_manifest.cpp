#include "cli/commands/surface_manifest.hpp"

#include "cli/tree.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/daemon/daemon.hpp"
#include "mcp/server.hpp"

#include <algorithm>
#include <string_view>

namespace tolvex::commands::surface_manifest {

namespace {

using cli::grammar::Command;
using cli::grammar::SubcommandRule;

// The version of the document's shape.
constexpr int kSchema = 1;

// The vocabularies below repeat the serialized words of types that live
// elsewhere (failure kinds, unit states, doctor checks, ...), in those types'
// order. They are written out here on purpose: the manifest states what a
// build promises, so a new variant of one of those types is added here by
// hand, where a reviewer sees the surface grow.
constexpr std::string_view kCheckStatus[] = {"pass", "warn", "fail"};
constexpr std::string_view kDegradation[] = {"LinkedServiceDown", "RecentFlap",        "UpdateAvailable",
                                             "DnsDown",           "ConfigApplyFailed", "DiskSpaceLow",
                                             "PersistenceStalled", "Other"};
constexpr std::string_view kDoctorCheck[] = {"daemon", "system_helper", "dns_resolver", "dnsmasq", "caddy",
                                             "node",   "shims",         "completions",  "login_agent",
                                             "toolchain_env", "browser_trust"};
constexpr std::string_view kFailureKind[] = {
    "PortInUse",          "ReadinessTimeout",       "InitFailed",            "BinaryMissing",
    "ConfigInvalid",      "Crashed",                "DependencyDown",        "NetworkFailure",
    "ChecksumMismatch",   "ExtractionFailed",       "InstallFailed",         "HelperUnavailable",
    "PrivilegedWriteDenied", "AuthorizationDenied", "HelperVersionMismatch", "DependencyCycle",
    "SubdomainTaken",     "InvalidStackMembership", "InsufficientDiskSpace", "SignatureInvalid",
    "CodeIdentityRejected", "Other",                "PathTraversal",         "ExitedBeforeReady",
    "HelperNotInstalled", "HelperNotApproved"};
// Why an uninstall stayed incomplete.
constexpr std::string_view kFailureReason[] = {"other", "helper_registered", "root_unavailable"};
// The display names of the helper bootstrap, DNS and proxy units.
constexpr std::string_view kInfraUnitName[] = {"System helper", "DNS resolver", "Reverse proxy"};
constexpr std::string_view kPendingReason[] = {"NotStarted", "NotInstalled", "AwaitingHelperApproval", "Unknown"};
constexpr std::string_view kProcessState[] = {"Stopped", "Starting", "Running", "Stopping", "Errored"};
constexpr std::string_view kServiceId[] = {"mailpit",    "mariadb",  "meilisearch", "minio",
                                           "opensearch", "postgres", "typesense",   "valkey"};
constexpr std::string_view kStackOrigin[] = {"Manual", "CloudflareDerived", "Unknown"};
constexpr std::string_view kUnitHealth[] = {"nominal", "degraded", "critical"};
constexpr std::string_view kUnitKind[] = {"project", "service",  "stack",  "infra",  "download",
                                          "install", "tunnel",   "daemon", "unknown"};
constexpr std::string_view kUnitState[] = {"pending",  "needs_setup", "starting", "initializing",
                                           "running",  "reloading",   "stopping", "stopped",
                                           "failed",   "abandoned",   "unknown"};

template <class Names>
json::Value array_of(const Names& names) {
    auto out = json::Value::array();
    for (const auto& name : names) {
        out.push_back(std::string(name));
    }
    return out;
}

// The names of the tools the MCP server registers.
std::vector<std::string> mcp_tool_names() {
    std::vector<std::string> names;
    for (auto& [name, description] : ::tolvex::mcp::TolvexMcp::registered_tools()) {
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace

void walk(const Command& command, const std::string& prefix, std::vector<std::string>& list) {
    for (const auto& sub : command.subcommands) {
        std::string path = prefix + sub.name;
        // A group that runs by itself when no subcommand is given (bare
        // `mcp` serves) is a command of its own as well as its children.
        const bool needs_subcommand = sub.has_subcommands() && sub.subcommand_rule == SubcommandRule::Required;
        if (!needs_subcommand) {
            list.push_back(path);
        }
        if (sub.has_subcommands()) {
            walk(sub, path + " ", list);
        }
    }
}

std::string render(const Command& root) {
    std::vector<std::string> paths;
    walk(root, "", paths);
    std::sort(paths.begin(), paths.end());
    auto tools = mcp_tool_names();
    std::sort(tools.begin(), tools.end());

    // json::Value keeps its keys in byte order, the order the document lists
    // them in.
    auto doc = json::Value::object();
    doc["check_status"] = array_of(kCheckStatus);
    doc["cli"] = array_of(paths);
    doc["degradation"] = array_of(kDegradation);
    doc["doctor_check"] = array_of(kDoctorCheck);
    doc["failure_kind"] = array_of(kFailureKind);
    doc["failure_reason"] = array_of(kFailureReason);
    doc["infra_unit_name"] = array_of(kInfraUnitName);
    doc["mcp"] = array_of(tools);
    doc["pending_reason"] = array_of(kPendingReason);
    doc["process_state"] = array_of(kProcessState);
    // A std::set: sorted, each name once.
    doc["rpc"] = array_of(tolvex::daemon::all_rpc_method_names());
    doc["schema"] = kSchema;
    doc["service_id"] = array_of(kServiceId);
    doc["stack_origin"] = array_of(kStackOrigin);
    doc["unit_health"] = array_of(kUnitHealth);
    doc["unit_kind"] = array_of(kUnitKind);
    doc["unit_state"] = array_of(kUnitState);
    return json::to_pretty(doc) + "\n";
}

Result<void, AnyError> execute(std::FILE* out) {
    (void)output::write(out, render(cli::build_command(std::nullopt)));
    return {};
}

} // namespace tolvex::commands::surface_manifest
