#pragma once

// What the dependents of a unit undergo when that unit fails, recovers or
// loses a dependency edge. A CascadePolicy is a pure decision table: given
// the upstream (the unit the event is about) and one dependent with the kind
// of its edge on the upstream, it answers the list of actions the cascade
// supervisor carries out on the dependent.

#include "core/units/edge.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/unit_table.hpp"
#include "core/units/unit.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::units {

// One instruction for one dependent (the action's target).
struct CascadeAction {
    // Report a DependencyDown failure naming the upstream, with `message` as
    // its user message; never overwrites a failure the target already has.
    struct FailDependent {
        std::string message;
        friend bool operator==(const FailDependent&, const FailDependent&) = default;
    };
    // Add the signal unless an equivalent one is present.
    struct PushSignal {
        DegradationSignal signal;
        friend bool operator==(const PushSignal&, const PushSignal&) = default;
    };
    // Remove every signal of `kind`.
    struct RemoveSignal {
        SignalKind kind;
        friend bool operator==(const RemoveSignal&, const RemoveSignal&) = default;
    };
    // Remove the signals of `kind` that name `unit`.
    struct RemoveSignalMatching {
        SignalKind kind;
        UnitId unit;
        friend bool operator==(const RemoveSignalMatching&, const RemoveSignalMatching&) = default;
    };
    // Dismiss and clear the target's failure if the upstream triggered it.
    struct ClearUpstreamFailure {
        friend bool operator==(const ClearUpstreamFailure&, const ClearUpstreamFailure&) = default;
    };

    using Variant = std::variant<FailDependent, PushSignal, RemoveSignal, RemoveSignalMatching, ClearUpstreamFailure>;
    Variant value;

    friend bool operator==(const CascadeAction&, const CascadeAction&) = default;
};

// The decisions of the cascade. Implementations carry no state and may be
// called at any time from the supervisor task.
class CascadePolicy {
public:
    virtual ~CascadePolicy() = default;

    virtual std::vector<CascadeAction> on_failure(UnitKind upstream_kind, const UnitId& upstream,
                                                  const UnitFailure& failure, UnitKind dependent_kind,
                                                  const UnitId& dependent, EdgeKind edge) const = 0;
    virtual std::vector<CascadeAction> on_recovery(UnitKind upstream_kind, const UnitId& upstream,
                                                   UnitKind dependent_kind, const UnitId& dependent,
                                                   EdgeKind edge) const = 0;
    virtual std::vector<CascadeAction> on_edge_removed(UnitKind upstream_kind, const UnitId& upstream,
                                                       UnitKind dependent_kind, const UnitId& dependent,
                                                       EdgeKind edge) const = 0;
    // Whether `incoming` adds nothing to a health that holds `existing`.
    virtual bool signal_equivalent(const DegradationSignal& existing, const DegradationSignal& incoming) const = 0;
};

// The system's policy, rules tried top to bottom:
//   edge Membership                        nothing
//   upstream Service, dependent Project    LinkedServiceDown{upstream}
//   upstream InfraDns, dependent
//     InfraProxy or Project                DnsDown{upstream}
//   edge ServiceBinding or QueuePair       LinkedServiceDown{upstream}
//   edge ServiceDependency or Unknown      FailDependent "Stopped because {upstream message}"
// A recovery and a removed edge undo the same: remove the pushed signal
// (LinkedServiceDown for this upstream, any DnsDown) and withdraw a failure
// the upstream triggered.
class TolvexCascadePolicy final : public CascadePolicy {
public:
    std::vector<CascadeAction> on_failure(UnitKind upstream_kind, const UnitId& upstream, const UnitFailure& failure,
                                          UnitKind dependent_kind, const UnitId& dependent,
                                          EdgeKind edge) const override;
    std::vector<CascadeAction> on_recovery(UnitKind upstream_kind, const UnitId& upstream, UnitKind dependent_kind,
                                           const UnitId& dependent, EdgeKind edge) const override;
    std::vector<CascadeAction> on_edge_removed(UnitKind upstream_kind, const UnitId& upstream,
                                               UnitKind dependent_kind, const UnitId& dependent,
                                               EdgeKind edge) const override;
    // Same variant; two LinkedServiceDown signals only when they name the
    // same service. Other payloads are ignored.
    bool signal_equivalent(const DegradationSignal& existing, const DegradationSignal& incoming) const override;
};

// "Stopped because {upstream message}", the text of a failure passed down an
// edge; a message that already is one is kept as it is.
std::string stopped_because(const std::string& upstream_message);

// The kind of the first edge in the dependent's `depends_on` whose target is
// the upstream; none when the dependent is not in `units` or has no such edge.
std::optional<EdgeKind> edge_kind_in_snapshot(const UnitTable& units, const UnitId& dependent,
                                              const UnitId& upstream);

// `health` with `signal` added: Nominal or Unknown become Degraded holding
// just the signal; Degraded is kept when one of its signals is equivalent
// (by the policy) and otherwise gets the signal appended; Critical is kept.
Health push_signal_idempotent(const Health& health, DegradationSignal signal, const CascadePolicy& policy);

} // namespace tolvex::units
