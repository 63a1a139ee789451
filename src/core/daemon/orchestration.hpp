#pragma once

// The reports of the environment-wide `up` and `down` requests: step by
// step what happened to the shared infrastructure units and to the projects
// started automatically, so that a client can show each step with its
// outcome. They are the `result` of the `up` and `down` responses and are
// also printed, pretty, by the command line's JSON output.
//
//   UnitStepResult   {"label","unit_id","ok","code"?,"message"?,"failure"?,"not_installed"?}
//   AutoStartResult  {"project_id","project_name"?,"success","error"?}
//   UpReport         {"infrastructure","autostart","infra_failed"}
//   StoppedProject   {"project_id","project_name"?}
//   DownReport       {"projects_stopped","projects_error"?,"infrastructure","any_failed","stopped"?}
//
// Keys marked ? are written only when present (`not_installed` only when
// true, `stopped` only when not empty) and read as absent when missing or
// null. Plain values; no locks.

#include "core/base/json_fwd.hpp"
#include "core/base/uuid.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::units {
class Lifecycle;
} // namespace tolvex::units

namespace tolvex::daemon {

// The fixed infrastructure units and the labels of their steps.
inline constexpr units::UnitId kDnsUnitId{Uuid::from_u64_pair(0, 1)};
inline constexpr units::UnitId kProxyUnitId{Uuid::from_u64_pair(0, 2)};
inline constexpr units::UnitId kHelperBootstrapUnitId{Uuid::from_u64_pair(0, 3)};
inline constexpr std::string_view kHelperStepLabel = "System helper";
inline constexpr std::string_view kDnsStepLabel = "DNS resolver";
inline constexpr std::string_view kProxyStepLabel = "Reverse proxy";

// One step on one unit. A successful step has none of the last three
// fields; a failed one has all three. A step on a part of the machine that
// the system install brings and that is not there (`not_installed`) is not
// ok and not a failure either: it carries the failure record only for its
// message and the instruction that installs it, and fails nothing.
struct UnitStepResult {
    std::string label;
    units::UnitId unit_id;
    bool ok = false;
    // The JSON-RPC code of the failure's kind.
    std::optional<std::int32_t> code;
    // The failure's user message.
    std::optional<std::string> message;
    std::optional<units::UnitFailure> failure;
    bool not_installed = false;
    // An ok step of a unit that was already running, which the request left
    // as it was (written only when set).
    bool already_running = false;

    static UnitStepResult succeeded(std::string label, units::UnitId unit_id);
    // ok false, code = the kind's code, message = a copy of user_message,
    // failure = `failure`.
    static UnitStepResult failed(std::string label, units::UnitId unit_id, units::UnitFailure failure);
    // As `failed`, with `not_installed` set.
    static UnitStepResult not_installed_step(std::string label, units::UnitId unit_id, units::UnitFailure failure);

    friend bool operator==(const UnitStepResult&, const UnitStepResult&) = default;
};

// One project started by `up`.
struct AutoStartResult {
    Uuid project_id;
    // Absent when the project went away between listing and starting.
    std::optional<std::string> project_name;
    bool success = false;
    // The start's error message when it failed.
    std::optional<std::string> error;
    // The project's failure, with what to try, when the start failed as the
    // project's own failure (written only when set).
    std::optional<units::UnitFailure> failure;

    friend bool operator==(const AutoStartResult&, const AutoStartResult&) = default;
};

struct UpReport {
    // In step order.
    std::vector<UnitStepResult> infrastructure;
    // In start order.
    std::vector<AutoStartResult> autostart;
    bool infra_failed = false;

    friend bool operator==(const UpReport&, const UpReport&) = default;
};

// One project whose dev server `down` stopped.
struct StoppedProject {
    Uuid project_id;
    // Absent when the project is no longer registered.
    std::optional<std::string> project_name;

    friend bool operator==(const StoppedProject&, const StoppedProject&) = default;
};

struct DownReport {
    bool projects_stopped = false;
    std::optional<std::string> projects_error;
    std::vector<UnitStepResult> infrastructure;
    bool any_failed = false;
    // The projects that were running, in the order they were stopped.
    std::vector<StoppedProject> stopped;

    friend bool operator==(const DownReport&, const DownReport&) = default;
};

// The "System helper" step from the helper-bootstrap unit's lifecycle: ok
// when the unit runs and is ready, else failed with the readiness failure
// rewritten for the machine (`environment`: whether a helper process runs,
// whether the application is installed). `up`, the at-login bring-up and
// `infra start` take it before touching DNS and the proxy.
UnitStepResult helper_precondition_step(const units::Lifecycle& lifecycle,
                                        const helper_bridge::HelperEnvironment& environment);

// The failure of a step on an infrastructure unit that boot did not
// register: BinaryMissing for "dnsmasq" (the DNS unit) or "caddy" (the
// reverse proxy), with the instruction that installs the Debian package.
units::UnitFailure missing_program_failure(units::UnitId unit);

// What a not-installed step on the helper, the DNS unit or the reverse proxy
// says on a machine without the system install: the part comes with the
// install, whose command is the one instruction.
units::UnitFailure not_installed_failure(units::UnitId unit);

// Readers name the records "struct UnitStepResult", "struct AutoStartResult",
// "struct UpReport", "struct DownReport".
Result<UnitStepResult, json::DecodeError> decode_json(const json::Value& value, json::Tag<UnitStepResult>);
Result<AutoStartResult, json::DecodeError> decode_json(const json::Value& value, json::Tag<AutoStartResult>);
Result<StoppedProject, json::DecodeError> decode_json(const json::Value& value, json::Tag<StoppedProject>);
Result<UpReport, json::DecodeError> decode_json(const json::Value& value, json::Tag<UpReport>);
Result<DownReport, json::DecodeError> decode_json(const json::Value& value, json::Tag<DownReport>);

template <json::JsonType J>
J to_json(const UnitStepResult& step);
template <json::JsonType J>
J to_json(const AutoStartResult& result);
template <json::JsonType J>
J to_json(const StoppedProject& project);
template <json::JsonType J>
J to_json(const UpReport& report);
template <json::JsonType J>
J to_json(const DownReport& report);

} // namespace tolvex::daemon
