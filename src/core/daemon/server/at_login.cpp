#include "core/daemon/server/at_login.hpp"

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/select.hpp"
#include "core/settings/settings.hpp"
#include "core/units/registry/actor.hpp"
#include "core/units/registry/handle.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tolvex::daemon {

rt::Awaitable<HelperCheck> check_helper(SharedApp app, bool machine_advice) {
    std::optional<units::RegistryHandle> registry;
    std::shared_ptr<const helper_bridge::HelperBootstrapController> helper;
    {
        auto guard = co_await app.mutex->lock();
        registry.emplace(app.object->registry());
        helper = app.object->helper_bootstrap();
    }
    // The helper as it answers now, not as the last look found it: one
    // started a moment ago (or one that refuses this daemon) is reported so
    // at once. A helper that does not answer holds the caller up no longer
    // than the daemon's own start-up look.
    if (helper) {
        (void)co_await rt::select(helper_bridge::reflect_helper_status(helper, *registry),
                                  helper->clock().sleep_for(std::chrono::seconds(2)));
    }
    HelperCheck check;
    auto snapshot = co_await registry->snapshot();
    if (!snapshot) {
        const std::string message = "couldn't read the unit registry: " + snapshot.error().display();
        units::UnitFailure failure(units::FailureKind::other(message));
        failure.user_message = message;
        check.step = UnitStepResult::failed(std::string(kHelperStepLabel), kHelperBootstrapUnitId, std::move(failure));
        co_return check;
    }
    check.snapshot = std::move(*snapshot);
    // A registry without the helper unit reads as one not started yet.
    units::Lifecycle helper_lifecycle = units::Lifecycle::pending(units::UnitPending{});
    if (auto found = check.snapshot->find(kHelperBootstrapUnitId); found != check.snapshot->end()) {
        helper_lifecycle = found->second.lifecycle;
    }
    // Whether the system install is there, asked off the I/O threads.
    rt::BlockingPool* pool = nullptr;
    helper_bridge::HelperEnvironment machine;
    {
        auto guard = co_await app.mutex->lock();
        pool = app.object->parts().pool;
        machine = app.object->parts().helper_environment;
    }
    const bool helper_ready = !helper_bridge::helper_readiness(helper_lifecycle);
    auto ask_installed = [machine] { return machine.tolvex_app_present(); };
    if (pool != nullptr) {
        check.system_installed = co_await rt::run_blocking(*pool, std::move(ask_installed));
    } else {
        check.system_installed = ask_installed();
    }
    if (!check.system_installed && !helper_ready) {
        check.step = UnitStepResult::not_installed_step(std::string(kHelperStepLabel), kHelperBootstrapUnitId,
                                                        not_installed_failure(kHelperBootstrapUnitId));
        co_return check;
    }
    // The helper step with the advice for this machine, whose probes (one
    // runs a program) run off the I/O threads and only when the helper is
    // not ready; at login, the advice of an installed machine without a
    // helper process.
    helper_bridge::HelperEnvironment environment{[] { return false; }, [] { return true; }};
    if (machine_advice) {
        environment = std::move(machine);
    }
    auto precondition = [helper_lifecycle, environment] {
        return helper_precondition_step(helper_lifecycle, environment);
    };
    if (pool != nullptr) {
        check.step = co_await rt::run_blocking(*pool, std::move(precondition));
    } else {
        check.step = precondition();
    }
    co_return check;
}

rt::Awaitable<UpReport> up_infra_only(SharedApp app, bool machine_advice) {
    HelperCheck helper = co_await check_helper(app, machine_advice);
    UpReport report;
    if (!helper.snapshot) {
        report.infrastructure.push_back(std::move(helper.step));
        report.infra_failed = true;
        co_return report;
    }
    const units::UnitMap& snapshot = *helper.snapshot;
    const bool system_installed = helper.system_installed;
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await app.mutex->lock();
        registry.emplace(app.object->registry());
    }

    const std::array<std::pair<std::string_view, units::UnitId>, 2> steps{{
        {kDnsStepLabel, kDnsUnitId},
        {kProxyStepLabel, kProxyUnitId},
    }};
    if (helper.step.not_installed) {
        // Without the system install the helper, DNS and the proxy are not
        // there to start: each step says so with the install's command, and
        // none fails `up` (projects serve on their own ports meanwhile).
        report.infrastructure.push_back(std::move(helper.step));
        for (const auto& [label, id] : steps) {
            report.infrastructure.push_back(
                UnitStepResult::not_installed_step(std::string(label), id, not_installed_failure(id)));
        }
        co_return report;
    }
    report.infrastructure.push_back(std::move(helper.step));
    if (!report.infrastructure.back().ok) {
        report.infra_failed = true;
        co_return report;
    }
    // `up` starts no helper: a ready one was running before it asked.
    report.infrastructure.back().already_running = true;
    for (const auto& [label, id] : steps) {
        if (!snapshot.contains(id)) {
            // Boot registers the unit only when it found the program and the
            // system install.
            if (!system_installed) {
                report.infrastructure.push_back(
                    UnitStepResult::not_installed_step(std::string(label), id, not_installed_failure(id)));
                continue;
            }
            report.infrastructure.push_back(UnitStepResult::failed(std::string(label), id, missing_program_failure(id)));
            report.infra_failed = true;
            co_return report;
        }
        // A unit whose last start failed is tried again: the cause may be
        // mended since (a permission granted, a port freed), and replaying
        // the recorded failure would never tell.
        const units::Lifecycle& lifecycle = snapshot.at(id).lifecycle;
        const bool failed = lifecycle.is<units::Lifecycle::Failed>() || lifecycle.is<units::Lifecycle::Abandoned>();
        // One the registry's start leaves alone, as it judges it.
        const bool running = std::holds_alternative<units::ChainUnitState::Running>(
            units::classify_dep_for_chain(snapshot.at(id)).value);
        units::ControllerResult started;
        if (failed) {
            started = co_await registry->retry_unit(id);
        } else {
            started = co_await registry->start_unit(id);
        }
        if (!started) {
            report.infrastructure.push_back(UnitStepResult::failed(std::string(label), id, std::move(started).error()));
            report.infra_failed = true;
            co_return report;
        }
        report.infrastructure.push_back(UnitStepResult::succeeded(std::string(label), id));
        report.infrastructure.back().already_running = running;
    }
    co_return report;
}

rt::Awaitable<void> run_at_login_infra(SharedApp app) {
    bool serve = false;
    DaemonLogSender log;
    {
        auto guard = co_await app.mutex->lock();
        serve = app.object->settings().serve_at_login;
        log = app.object->log_sender();
    }
    if (!serve) {
        try_log_daemon(log, logs::LogLevel::Info, "[daemon] started at login; serving is off, staying idle");
        co_return;
    }
    const UpReport report = co_await up_infra_only(app, false);
    if (!report.infrastructure.empty() && report.infrastructure.front().not_installed) {
        try_log_daemon(log, logs::LogLevel::Info,
                       "[daemon] started at login; the system install is not there, so projects serve on their own "
                       "ports");
        co_return;
    }
    if (!report.infra_failed) {
        try_log_daemon(log, logs::LogLevel::Info,
                       "[daemon] at-login infrastructure is up; projects start on first request");
        co_return;
    }
    std::string failed = "unknown";
    for (const auto& step : report.infrastructure) {
        if (!step.ok) {
            failed = step.label;
            break;
        }
    }
    try_log_daemon(log, logs::LogLevel::Warn, "[daemon] at-login infrastructure did not come up: " + failed + " failed");
}

} // namespace tolvex::daemon
