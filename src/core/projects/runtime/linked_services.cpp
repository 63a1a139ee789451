#include "core/projects/runtime/linked_services.hpp"

#include "core/units/lifecycle.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/unit.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tolvex::projects {

namespace {

constexpr const char* kLinkedServicesPending = "Starting its linked services.";

} // namespace

rt::Awaitable<LinkedServicesStarted> start_linked_services(units::RegistryHandle registry, Uuid project,
                                                           ProgressReporter& progress) {
    LinkedServicesStarted out;
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        // Without the registry nothing can be started through it; the dev
        // server's own start says what is wrong.
        co_return out;
    }
    const units::Unit* unit = snapshot->get(units::UnitId(project));
    if (unit == nullptr) {
        co_return out;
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
        co_return out;
    }
    co_await progress.report("Starting linked services...");
    if (!unit->lifecycle.is<units::Lifecycle::Active>()) {
        units::UnitPending pending;
        pending.reason = units::PendingReason::NotStarted;
        pending.user_message = kLinkedServicesPending;
        // A run of its own, so that a stop made while it waits is told
        // from one made before it.
        auto run = co_await registry.begin_run(units::UnitId(project));
        if (run) {
            auto marked = co_await registry.report_pending_for_run(units::UnitId(project), *run, std::move(pending));
            if (marked) {
                out.pending_run = *run;
            }
        }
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
            out.failed = LinkedServiceFailure{id, std::move(name), std::move(outcome).error()};
            co_return out;
        }
    }
    co_return out;
}

rt::Awaitable<std::optional<units::UnitFailure>> stopped_while_pending(units::RegistryHandle registry, Uuid project,
                                                                       std::uint64_t run) {
    auto snapshot = co_await registry.snapshot();
    const units::Unit* unit = snapshot ? snapshot->get(units::UnitId(project)) : nullptr;
    if (unit == nullptr) {
        co_return std::nullopt;
    }
    // Pending again, the unit may be a newer start's (a restart's) after a
    // stop took this one.
    const auto taken = co_await registry.pending_start_stopped(units::UnitId(project), run);
    if (!unit->lifecycle.is<units::Lifecycle::Idle>() && !(taken && *taken)) {
        co_return std::nullopt;
    }
    // The daemon's stop took it as it takes every start: said as the
    // registry's own starts say it.
    if (const auto closing = co_await registry.is_closing(); closing && *closing) {
        co_return units::daemon_stopping_failure();
    }
    co_return units::stopped_while_starting(unit->display_name);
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
