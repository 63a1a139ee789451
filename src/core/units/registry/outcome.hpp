#pragma once

// Answers of the registry that are records of their own: the outcome of
// driving a unit to running, a unit affected by another unit's failure, and
// the outcome of a dry run.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"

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

} // namespace tolvex::units
