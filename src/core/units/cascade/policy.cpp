#include "core/units/cascade/policy.hpp"

#include <fmt/format.h>
#include <utility>

namespace tolvex::units {

namespace {

using Action = CascadeAction;

enum class Rule { Nothing, LinkedService, Dns, Binding, Dependency };

Rule rule_for(UnitKind upstream_kind, UnitKind dependent_kind, EdgeKind edge) {
    if (edge == EdgeKind::Membership) {
        return Rule::Nothing;
    }
    if (upstream_kind == UnitKind::Service && dependent_kind == UnitKind::Project) {
        return Rule::LinkedService;
    }
    if (upstream_kind == UnitKind::InfraDns &&
        (dependent_kind == UnitKind::InfraProxy || dependent_kind == UnitKind::Project)) {
        return Rule::Dns;
    }
    if (edge == EdgeKind::ServiceBinding || edge == EdgeKind::QueuePair) {
        return Rule::Binding;
    }
    return Rule::Dependency;
}

// The answer to a recovery or a removed edge: both undo what a failure did.
std::vector<CascadeAction> undo(UnitKind upstream_kind, const UnitId& upstream, UnitKind dependent_kind,
                                EdgeKind edge) {
    switch (rule_for(upstream_kind, dependent_kind, edge)) {
    case Rule::Nothing:
        return {};
    case Rule::LinkedService:
    case Rule::Binding:
        return {Action{Action::RemoveSignalMatching{SignalKind::LinkedServiceDown, upstream}},
                Action{Action::ClearUpstreamFailure{}}};
    case Rule::Dns:
        return {Action{Action::RemoveSignal{SignalKind::DnsDown}}};
    case Rule::Dependency:
        return {Action{Action::ClearUpstreamFailure{}}};
    }
    return {};
}

} // namespace

std::vector<CascadeAction> TolvexCascadePolicy::on_failure(UnitKind upstream_kind, const UnitId& upstream,
                                                           const UnitFailure& failure, UnitKind dependent_kind,
                                                           const UnitId& /*dependent*/, EdgeKind edge) const {
    switch (rule_for(upstream_kind, dependent_kind, edge)) {
    case Rule::Nothing:
        return {};
    case Rule::LinkedService:
    case Rule::Binding:
        return {Action{Action::PushSignal{DegradationSignal::LinkedServiceDown{upstream}}}};
    case Rule::Dns:
        return {Action{Action::PushSignal{DegradationSignal::DnsDown{upstream}}}};
    case Rule::Dependency:
        return {Action{Action::FailDependent{stopped_because(failure.user_message)}}};
    }
    return {};
}

std::string stopped_because(const std::string& upstream_message) {
    // A failure that came down a chain (helper, DNS, proxy, project) names
    // its first cause once, however many units it passed.
    static constexpr std::string_view kPrefix = "Stopped because ";
    if (upstream_message.starts_with(kPrefix)) {
        return upstream_message;
    }
    return fmt::format("{}{}", kPrefix, upstream_message);
}

std::vector<CascadeAction> TolvexCascadePolicy::on_recovery(UnitKind upstream_kind, const UnitId& upstream,
                                                            UnitKind dependent_kind, const UnitId& /*dependent*/,
                                                            EdgeKind edge) const {
    return undo(upstream_kind, upstream, dependent_kind, edge);
}

std::vector<CascadeAction> TolvexCascadePolicy::on_edge_removed(UnitKind upstream_kind, const UnitId& upstream,
                                                                UnitKind dependent_kind,
                                                                const UnitId& /*dependent*/, EdgeKind edge) const {
    return undo(upstream_kind, upstream, dependent_kind, edge);
}

bool TolvexCascadePolicy::signal_equivalent(const DegradationSignal& existing,
                                            const DegradationSignal& incoming) const {
    if (existing.kind() != incoming.kind()) {
        return false;
    }
    const auto* a = existing.get_if<DegradationSignal::LinkedServiceDown>();
    const auto* b = incoming.get_if<DegradationSignal::LinkedServiceDown>();
    return a == nullptr || b == nullptr || a->service == b->service;
}

std::optional<EdgeKind> edge_kind_in_snapshot(const UnitTable& units, const UnitId& dependent,
                                              const UnitId& upstream) {
    auto it = units.find(dependent);
    if (it == units.end()) {
        return std::nullopt;
    }
    for (const auto& edge : it->second.depends_on) {
        if (edge.target == upstream) {
            return edge.kind;
        }
    }
    return std::nullopt;
}

Health push_signal_idempotent(const Health& health, DegradationSignal signal, const CascadePolicy& policy) {
    if (health.is<Health::Nominal>() || health.is<Health::Unknown>()) {
        return Health::degraded({std::move(signal)});
    }
    if (const auto* degraded = health.get_if<Health::Degraded>()) {
        for (const auto& existing : degraded->signals) {
            if (policy.signal_equivalent(existing, signal)) {
                return health;
            }
        }
        auto signals = degraded->signals;
        signals.push_back(std::move(signal));
        return Health::degraded(std::move(signals));
    }
    return health; // Critical: the new signal is dropped
}

} // namespace tolvex::units
