#include "core/projects/runtime/linked_services.hpp"

#include "core/units/lifecycle.hpp"
#include "core/units/unit.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tolvex::projects {

namespace {

constexpr const char* kLinkedServicesPending = "Starting its linked services.";

} // namespace

rt::Awaitable<std::optional<LinkedServiceFailure>> start_linked_services(units::RegistryHandle registry, Uuid project,
                                                                         ProgressReporter& progress) {
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        // Without the registry nothing can be started through it; the dev
        // server's own start says what is wrong.
        co_return std::nullopt;
    }
    const units::Unit* unit = snapshot->get(units::UnitId(project));
    if (unit == nullptr) {
        co_return std::nullopt;
    }
    // The project's unit also depends on the DNS resolver and the reverse
    // proxy; only the services it links are started here.
    std::vector<units::UnitId> linked;
    for (const auto& edge : unit->depends_on) {
        const units::Unit* target = snapshot->get(edge.target);
        if (edge.kind == units::EdgeKind::ServiceDependency && target != nullptr &&
            target->kind == units::UnitKind::Service) {
            linked.push_back(edge.target);
        }
    }
    if (linked.empty()) {
        co_return std::nullopt;
    }
    co_await progress.report("Starting linked services...");
    if (!unit->lifecycle.is<units::Lifecycle::Active>()) {
        units::UnitPending pending;
        pending.reason = units::PendingReason::NotStarted;
        pending.user_message = kLinkedServicesPending;
        auto marked = co_await registry.report_pending(units::UnitId(project), std::move(pending));
        (void)marked;
    }
    // Each start goes through the registry, which brings a service's own
    // dependencies up first, as in a stack's start.
    for (const auto& id : linked) {
        const units::Unit* service = snapshot->get(id);
        // A service whose last start failed starts afresh (its cause may be
        // fixed by now), as `service start` does; the registry's start would
        // only repeat that failure.
        const bool failed = service != nullptr && (service->lifecycle.is<units::Lifecycle::Failed>() ||
                                                   service->lifecycle.is<units::Lifecycle::Abandoned>());
        units::ControllerResult outcome;
        if (failed) {
            outcome = co_await registry.retry_unit(id);
        } else {
            outcome = co_await registry.start_unit(id);
        }
        if (!outcome) {
            std::string name = service != nullptr ? service->display_name : id.to_string();
            co_return LinkedServiceFailure{id, std::move(name), std::move(outcome).error()};
        }
    }
    co_return std::nullopt;
}

std::string linked_service_error(const LinkedServiceFailure& failed) {
    return fmt::format("linked service {} could not start: {}", failed.name, failed.failure.user_message);
}

units::UnitFailure linked_service_unit_failure(const LinkedServiceFailure& failed) {
    units::UnitFailure failure(failed.failure.kind);
    failure.user_message = linked_service_error(failed);
    failure.diagnostic = failed.failure.diagnostic;
    failure.remediations = failed.failure.remediations;
    failure.trigger = units::FailureTrigger{units::FailureTrigger::UpstreamFailure{failed.unit}};
    failure.root_cause_snapshot =
        failed.failure.log_snapshot ? failed.failure.log_snapshot : failed.failure.root_cause_snapshot;
    return failure;
}

} // namespace tolvex::projects
