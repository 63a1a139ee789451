#pragma once

// The records in which the daemon tells clients about running projects, the
// shared infrastructure, Node.js resolutions and an uninstall, and the
// filters of a unit-log query. The daemon writes them into response results
// (keys in the order declared here, a none written as null); the command line
// and the MCP server read them back with the rules noted per record.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/logs/types.hpp"
#include "core/process/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvex::app {

// One running project. Reading: the keys without a default (project_id,
// project_name, subdomain, node_version, framework_id, framework_name,
// tool_version, state, network_host) are required, the first missing one in
// that order is reported; other keys are skipped; a repeated key fails.
struct RunningProjectInfo {
    Uuid project_id;
    std::string project_name;
    std::string subdomain;
    std::optional<std::uint16_t> port;
    bool upstream_https = false;
    std::string node_version;
    std::string framework_id;
    std::string framework_name;
    std::string tool_version;
    process::ProcessState state = process::ProcessState::Stopped;
    bool network_host = false;
    std::optional<std::string> lan_ip;
    std::optional<std::string> share_url;
    std::optional<std::string> share_status;
    bool capture_active = false;
    bool sidecar_active = false;

    friend bool operator==(const RunningProjectInfo&, const RunningProjectInfo&) = default;
};

// The two infrastructure processes; all four keys required.
struct InfrastructureState {
    process::ProcessState dns = process::ProcessState::Stopped;
    bool dns_available = false;
    process::ProcessState proxy = process::ProcessState::Stopped;
    bool proxy_available = false;

    friend bool operator==(const InfrastructureState&, const InfrastructureState&) = default;
};

// Where a project's icon comes from; externally tagged: {"SourceTree":
// {"path": ...}}, {"User": {"source_display": ...}}, or the bare text
// "Fallback" (the two data variants are refused as bare text).
struct IconSource {
    struct SourceTree {
        std::string path;
        friend bool operator==(const SourceTree&, const SourceTree&) = default;
    };
    struct User {
        std::string source_display;
        friend bool operator==(const User&, const User&) = default;
    };
    struct Fallback {
        friend bool operator==(const Fallback&, const Fallback&) = default;
    };

    std::variant<SourceTree, User, Fallback> value = Fallback{};

    friend bool operator==(const IconSource&, const IconSource&) = default;
};

// The Node.js version one registered project would run with.
struct ProjectNodeResolution {
    Uuid project_id;
    std::string project_name;
    std::optional<std::string> resolved_version;

    friend bool operator==(const ProjectNodeResolution&, const ProjectNodeResolution&) = default;
};

// One step of removing the shared system integration, tagged by `state`.
struct UninstallStepOutcome {
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };
    struct Skipped {
        std::string reason;
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };
    struct Failed {
        std::string error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Done, Skipped, Failed, Unknown> value = Unknown{};

    friend bool operator==(const UninstallStepOutcome&, const UninstallStepOutcome&) = default;
};

struct UninstallSummary {
    UninstallStepOutcome proxy_stop;
    UninstallStepOutcome dns_stop;
    UninstallStepOutcome resolver_remove;
    UninstallStepOutcome ca_remove;
    UninstallStepOutcome installed_cli_remove;

    friend bool operator==(const UninstallSummary&, const UninstallSummary&) = default;
};

// The filters of a unit-log query. Written with all five keys, null when
// unset. Read from a request: every key optional, null counts as absent,
// unknown keys ignored, a repeated key or a value of the wrong type fails;
// `since` and `until` accept any UTC offset.
struct QueryUnitLogsFilters {
    std::optional<logs::LogLevel> level_min;
    std::optional<UtcTime> since;
    std::optional<UtcTime> until;
    std::optional<std::string> context_kind;
    // Applied by the query handlers, not by matches().
    std::optional<std::uint64_t> max_entries;

    // Whether `entry` passes every filter that is set: its level is at least
    // level_min, its timestamp in [since, until), and its context's kind
    // equals context_kind exactly (an entry without a context fails that).
    bool matches(const logs::LogEntry& entry) const;

    friend bool operator==(const QueryUnitLogsFilters&, const QueryUnitLogsFilters&) = default;
};

Result<RunningProjectInfo, json::DecodeError> decode_json(const json::Value& v, json::Tag<RunningProjectInfo>);
Result<InfrastructureState, json::DecodeError> decode_json(const json::Value& v, json::Tag<InfrastructureState>);
Result<IconSource, json::DecodeError> decode_json(const json::Value& v, json::Tag<IconSource>);
Result<QueryUnitLogsFilters, json::DecodeError> decode_json(const json::Value& v,
                                                            json::Tag<QueryUnitLogsFilters>);

template <json::JsonType J>
J to_json(const RunningProjectInfo& info);
template <json::JsonType J>
J to_json(const InfrastructureState& state);
template <json::JsonType J>
J to_json(const IconSource& icon);
template <json::JsonType J>
J to_json(const ProjectNodeResolution& resolution);
template <json::JsonType J>
J to_json(const UninstallStepOutcome& outcome);
template <json::JsonType J>
J to_json(const UninstallSummary& summary);
template <json::JsonType J>
J to_json(const QueryUnitLogsFilters& filters);

} // namespace tolvex::app
