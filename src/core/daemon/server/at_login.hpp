#pragma once

// Bringing the shared infrastructure up without starting projects: the
// infrastructure half of the `up` request, and the task a daemon started by
// the login agent runs once it serves.

#include "core/daemon/orchestration.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/registry/types.hpp"

#include <optional>

namespace tolvex::daemon {

// The helper as `up` and the root-CA export report it, from the helper as it
// answers now (asked again, for at most two seconds).
struct HelperCheck {
    // The "System helper" step: ok; failed with the advice for this machine
    // (with `machine_advice`: whether a helper process runs, whether the
    // application is installed, probed off the I/O threads; without, the
    // advice of an installed machine without a helper process), the
    // refusal of a daemon without the helper's group among them; or, on a
    // machine without the system install and no ready helper, not
    // installed, with the install's command.
    UnitStepResult step;
    bool system_installed = false;
    // The registry as it was after the helper was asked; none when it could
    // not be read (the step then fails with "couldn't read the unit
    // registry: {error}").
    std::optional<units::UnitMap> snapshot;
};
rt::Awaitable<HelperCheck> check_helper(SharedApp app, bool machine_advice = true);

// The "System helper" step of check_helper, then, only when it is ok, "DNS resolver" and
// "Reverse proxy" started through the registry one after the other; a
// failed start ends the steps. A registry snapshot that cannot be read fails
// the helper step with "couldn't read the unit registry: {error}". The
// application object is locked only to clone the registry handle; `autostart`
// stays empty. With `machine_advice`, a helper that is not ready gets the
// advice for this machine (whether a helper process runs, whether the
// application is installed), probed off the I/O threads; the at-login
// bring-up, which shows no advice, goes without.
// On a machine without the system install (the application root, probed off
// the I/O threads) and no ready helper, the three steps are not-installed
// steps carrying the install's command, and `infra_failed` stays false; a
// ready helper there still gives not-installed DNS and proxy steps for the
// units boot did not register.
rt::Awaitable<UpReport> up_infra_only(SharedApp app, bool machine_advice = true);

// With the app setting `serve_at_login` off, logs "[daemon] started at login;
// serving is off, staying idle" (Info) and ends. Otherwise runs
// up_infra_only and logs "[daemon] at-login infrastructure is up; projects
// start on first request" (Info), "[daemon] started at login; the system
// install is not there, so projects serve on their own ports" (Info) or "[daemon] at-login infrastructure did not
// come up: {label} failed" (Warn, the first failed step's label). Projects
// start on their first request.
rt::Awaitable<void> run_at_login_infra(SharedApp app);

} // namespace tolvex::daemon
