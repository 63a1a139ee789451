#pragma once

// Answers of the registry that are records of their own: the outcome of
// driving a unit to running, a unit affected by another unit's failure, and
// the outcome of a dry run.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/remediation.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::units {

// Unknown is never answered; a reader gives it for a name it does not know.
enum class DriveOutcome { Started, Retried, AlreadyRunning, InProgress, Unknown };

std::string_view variant_name(DriveOutcome outcome) noexcept;

// A string naming the variant (any other name gives Unknown), or an object
// with one key naming it and a null value.
Result<DriveOutcome, json::DecodeError> decode_json(const json::Value& value, json::Tag<DriveOutcome>);
template <json::JsonType J>
J to_json(DriveOutcome outcome);

struct AffectedUnitRef {
    UnitId id;
    std::string display_name;
    UnitKind kind = UnitKind::Unknown;

    friend bool operator==(const AffectedUnitRef&, const AffectedUnitRef&) = default;
};

// {"id", "display_name", "kind"} in that order.
Result<AffectedUnitRef, json::DecodeError> decode_json(const json::Value& value, json::Tag<AffectedUnitRef>);
template <json::JsonType J>
J to_json(const AffectedUnitRef& ref);

// The answer of a dry run: cancelled before it finished, or the failures
// the operation would meet (none: it would succeed).
struct DryRunOutcome {
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct Failures {
        std::vector<UnitFailure> failures;
        friend bool operator==(const Failures&, const Failures&) = default;
    };
    std::variant<Cancelled, Failures> value;

    friend bool operator==(const DryRunOutcome&, const DryRunOutcome&) = default;
};

// Following a failure's upstream triggers to the unit whose failure is its own.
enum class ChainEnd { Resolved, RecoveredMidWalk, DismissedMidWalk, UnitGoneMidWalk, Truncated, Cycle };

// "resolved", "recovered_mid_walk", "dismissed_mid_walk", "unit_gone_mid_walk", "truncated", "cycle".
std::string_view chain_end_name(ChainEnd end) noexcept;

struct ChainNode {
    UnitId id;
    UnitKind kind = UnitKind::Unknown;
    std::string display_name;
    // The kind of the unit's last failure; none when it has none.
    std::optional<FailureKind> failure_kind;
    // True when the unit has no last failure (dismissed or cleared).
    bool was_dismissed = false;

    friend bool operator==(const ChainNode&, const ChainNode&) = default;
};

struct FailureChainRoot {
    UnitId unit_id;
    std::string display_name;
    std::string user_message_short;
    std::vector<Remediation> remediations;

    friend bool operator==(const FailureChainRoot&, const FailureChainRoot&) = default;
};

struct FailureChainResponse {
    // Nearest first; the unit asked about is not among them.
    std::vector<ChainNode> ancestors;
    std::optional<FailureChainRoot> root;
    ChainEnd chain_end = ChainEnd::Resolved;

    friend bool operator==(const FailureChainResponse&, const FailureChainResponse&) = default;
};

// {"ancestors": [...], "root": {...} or null, "chain_end": "..."}, keys in
// declaration order.
template <json::JsonType J>
J to_json(const FailureChainResponse& response);

} // namespace tolvex::units
