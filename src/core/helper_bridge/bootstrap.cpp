/*
 * Judges whether the privileged helper can be used and turns the answer into advice a user can
 * follow. A probe combines the pushed status, a ping and a version call into a lifecycle; from
 * there one path debounces it and reports to the registry, while the other turns it into a failure
 * for a caller that wants to know now. That second path can be adjusted to the machine by looking
 * for a running helper, an install directory and systemd. Several steps recognise a remedy by its
 * label, so the label texts are part of the logic as well as words for the user.
 */
#include "core/helper_bridge/bootstrap.hpp"

#include "core/helper_bridge/group_standing.hpp"

#include "core/base/json.hpp"
#include "core/base/json_record.hpp"
#include "core/base/time.hpp"
#include "core/base/utf8.hpp"
#include "core/helper_protocol/wire.hpp"
#include "core/platform/instructions.hpp"
#include "core/process/child.hpp"
#include "core/runtime/blocking.hpp"
#include "core/units/failure.hpp"
#include "core/units/remediation.hpp"

#include <algorithm>

#include <sys/stat.h>

namespace tolvex::helper_bridge {

using units::FailureKind;
using units::InternalAction;
using units::Lifecycle;
using units::PendingReason;
using units::Remediation;
using units::UnitFailure;
using units::UnitPending;

namespace {

// How long a not-ready state that may pass must last before debounced_commit lets it through.
constexpr auto kDebounce = std::chrono::seconds(20);

// The braces evaluate left to right, so the label is taken from the action before the action is
// moved away.
Remediation action(InternalAction a) {
    return Remediation::Action{Remediation::default_label_for(a), std::move(a), false};
}
Remediation install_helper() { return action(InternalAction(InternalAction::InstallHelper{})); }
Remediation open_login_items() { return action(InternalAction(InternalAction::OpenLoginItemsSettings{})); }
Remediation reinstall_helper() { return action(InternalAction(InternalAction::ReinstallHelper{})); }

Remediation reinstall_app() {
    const auto& texts = platform::instructions();
    // An empty command text becomes an absent one, because helper_readiness_with_environment tests
    // for presence when it decides whether the user still needs a command to run.
    return Remediation::Instruction{
        std::string(texts.helper_missing_label), std::string(texts.helper_missing_explanation),
        texts.helper_missing_command.empty() ? std::nullopt : std::optional(std::string(texts.helper_missing_command)),
        std::nullopt};
}

// On this platform the helper comes with the system install, made from the
// source tree.
Remediation install_system() {
    return Remediation::Instruction{"Install Tolvex's system parts",
                                    "The system helper, its systemd units and the machine-wide tolvex come with the "
                                    "system install. From the Tolvex source tree, run it with sudo.",
                                    std::string(kInstallSystemCommand), std::nullopt};
}

// Recognises both forms built by kickstart_remediation by their shared label. Changing the label
// there without changing it here would leave restarts duplicated, or offered where nothing is
// installed.
bool is_restart(const Remediation& r) {
    const auto* i = r.get_if<Remediation::Instruction>();
    return i != nullptr && i->label == "Restart the system helper";
}

bool is_ready(const Lifecycle& lifecycle) {
    const auto* active = lifecycle.get_if<Lifecycle::Active>();
    return active != nullptr && active->phase == units::Phase::Ready;
}

} // namespace

std::string_view helper_status_name(HelperStatus status) noexcept {
    switch (status) {
    case HelperStatus::NotRegistered: return "NotRegistered";
    case HelperStatus::Enabled: return "Enabled";
    case HelperStatus::RequiresApproval: return "RequiresApproval";
    case HelperStatus::NotFound: return "NotFound";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one is not handled.
    return "NotRegistered";
}

Result<HelperStatus, json::DecodeError> decode_json(const json::Value& value, json::Tag<HelperStatus>) {
    auto name = TRY(json::detail::external_identifier(value));
    // Matching goes through helper_status_name, so reading and naming share one spelling. A new
    // enumerator has to be added to this list and to the error's list below, or its name is
    // rejected as unknown.
    for (const HelperStatus s : {HelperStatus::NotRegistered, HelperStatus::Enabled, HelperStatus::RequiresApproval,
                                 HelperStatus::NotFound}) {
        if (name == helper_status_name(s)) {
            return s;
        }
    }
    return Err(json::DecodeError::unknown_variant(name, {"NotRegistered", "Enabled", "RequiresApproval", "NotFound"}));
}

// The restart given here is the systemd form, the default of kickstart_remediation;
// helper_readiness_with_environment replaces it with the form that fits the machine.
UnitFailure helper_unavailable_failure() {
    return UnitFailure(FailureKind(FailureKind::HelperUnavailable{}))
        .with_remediations({reinstall_helper(), kickstart_remediation()});
}

namespace {

// Shared by helper_busy_failure, which writes it, and is_helper_busy_failure, which looks for it.
constexpr std::string_view kTryAgainLabel = "Try again in a few seconds";

} // namespace

std::optional<UnitFailure> helper_busy_failure(const HelperBridgeError& error) {
    if (error.kind() != HelperBridgeError::Kind::Unavailable ||
        !error.message().starts_with(helper_protocol::kBusyPrefix)) {
        return std::nullopt;
    }
    // What follows the prefix becomes a sentence: "too many calls" turns into "Too many calls."
    // with the full stop added below. Only an ASCII lower-case first letter is changed, so a digit
    // or a multi-byte character stays as it is.
    std::string said = error.message().substr(helper_protocol::kBusyPrefix.size());
    if (!said.empty() && said.front() >= 'a' && said.front() <= 'z') {
        said.front() = static_cast<char>(said.front() - 'a' + 'A');
    }
    UnitFailure failure(FailureKind(FailureKind::HelperUnavailable{}));
    failure.user_message = said + ".";
    return std::move(failure).with_remediations({Remediation::Instruction{
        std::string(kTryAgainLabel),
        "The system helper is running and turned this call away for want of room: it serves a bounded number of "
        "connections per account and in all. Nothing needs reinstalling or restarting.",
        std::nullopt, std::nullopt}});
}

// The failure kind cannot tell a busy helper from a silent one, since both are HelperUnavailable,
// so the remedy's label is what marks it.
bool is_helper_busy_failure(const UnitFailure& failure) {
    return std::any_of(failure.remediations.begin(), failure.remediations.end(), [](const Remediation& r) {
        const auto* i = r.get_if<Remediation::Instruction>();
        return i != nullptr && i->label == kTryAgainLabel;
    });
}

UnitFailure helper_not_installed_failure() {
    return UnitFailure(FailureKind(FailureKind::HelperNotInstalled{})).with_remediations({install_helper()});
}

Remediation start_helper_remediation(bool systemd) {
    if (!systemd) {
        return Remediation::Instruction{"Start the system helper",
                                        "The system helper is installed but not running. Without systemd nothing "
                                        "starts it: start it by hand, and again after every boot.",
                                        std::string(kStartHelperByHandCommand), std::nullopt};
    }
    return Remediation::Instruction{"Start the system helper",
                                    "The system helper is installed but not running. Its socket unit starts it "
                                    "whenever the daemon calls.",
                                    std::string(kStartHelperCommand), std::nullopt};
}

// Both forms carry the same label, which is_restart relies on. In the form without systemd the
// commands are joined by a semicolon, so the start runs even when pkill finds no process to stop.
Remediation kickstart_remediation(bool systemd) {
    if (!systemd) {
        return Remediation::Instruction{
            "Restart the system helper",
            "If the helper is running but unresponsive (for example after rebuilding Tolvex), stop the stale "
            "instance and start the current one by hand.",
            "sudo pkill -x tolvex-helper; " + std::string(kStartHelperByHandCommand), std::nullopt};
    }
    return Remediation::Instruction{
        "Restart the system helper",
        "If the helper is installed but unresponsive (for example after rebuilding Tolvex), restart its background "
        "service to kill the stale instance and relaunch the current one.",
        std::string("sudo systemctl restart tolvex-helper.service"), std::nullopt};
}

bool systemd_booted() {
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view start_helper_command(const HelperEnvironment& environment) {
    return environment.systemd_running() ? kStartHelperCommand : kStartHelperByHandCommand;
}

// Reduces a lifecycle to one failure, or none for Active in phase Ready. Failed and Abandoned pass
// on the failure they hold, with its remedies; a pending state keeps its own remedies under a kind
// chosen from its reason. Every remaining case, including Active in another phase, reads as not
// installed.
std::optional<UnitFailure> helper_readiness(const Lifecycle& lifecycle) {
    if (const auto* active = lifecycle.get_if<Lifecycle::Active>()) {
        if (active->phase == units::Phase::Ready) {
            return std::nullopt;
        }
        return helper_not_installed_failure();
    }
    if (const auto* pending = lifecycle.get_if<Lifecycle::Pending>()) {
        if (pending->pending.reason == PendingReason::AwaitingHelperApproval) {
            return UnitFailure(FailureKind(FailureKind::HelperNotApproved{}))
                .with_remediations(pending->pending.remediations);
        }
        // A pending state without remedies would leave the user with no next step, so the standard
        // failure with its install action takes its place.
        if (pending->pending.remediations.empty()) {
            return helper_not_installed_failure();
        }
        return UnitFailure(FailureKind(FailureKind::HelperNotInstalled{}))
            .with_remediations(pending->pending.remediations);
    }
    if (const auto* failed = lifecycle.get_if<Lifecycle::Failed>()) {
        return failed->failure;
    }
    if (const auto* abandoned = lifecycle.get_if<Lifecycle::Abandoned>()) {
        return abandoned->last_failure;
    }
    return helper_not_installed_failure();
}

// Walks the output line by line and splits each into uid and command. For "    0
// /opt/tolvex/resources/bin/tolvex-helper" the padding goes first, the uid is "0" and the rest
// ends in "/tolvex-helper", so the answer is true. The same command under uid 1000 is skipped, as
// are blank lines and lines without a command. The whole rest of the line is compared, so a
// command followed by arguments does not match.
bool ps_lists_root_helper(std::string_view output) {
    while (!output.empty()) {
        const auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // A last line without a newline empties the view here, which ends the loop after that line
        // has been examined.
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            continue;
        }
        line = line.substr(start);
        const auto space = line.find_first_of(" \t");
        if (space == std::string_view::npos || line.substr(0, space) != "0") {
            continue;
        }
        std::string_view command = line.substr(space + 1);
        const auto first = command.find_first_not_of(" \t");
        const auto last = command.find_last_not_of(" \t");
        if (first == std::string_view::npos) {
            continue;
        }
        command = command.substr(first, last - first + 1);
        if (command.ends_with("/tolvex-helper")) {
            return true;
        }
    }
    return false;
}

// Blocks until ps ends or a limit is reached, so it belongs off the I/O threads. A ps that cannot
// run or exits with a nonzero code counts as no helper present, which steers the advice towards
// starting or installing.
bool helper_process_present() {
    process::ChildCommand command;
    command.program = "ps";
    command.args = {"-axo", "uid=,command="};
    command.env = process::inherited_environment();
    process::RunLimits limits;
    limits.time_limit = std::chrono::milliseconds(5000);
    limits.max_output_bytes = 16 * 1024 * 1024;
    auto ran = process::run_to_completion_blocking(std::move(command), limits);
    if (!ran || ran->status.code != 0) {
        return false;
    }
    return ps_lists_root_helper(lossy_utf8(ran->stdout_text));
}

HelperEnvironment HelperEnvironment::real() {
    // The qualified name is needed: inside this struct the plain name finds the data member, not
    // the free function.
    return HelperEnvironment{[] { return ::tolvex::helper_bridge::helper_process_present(); },
                             [] {
                                 struct stat st {};
                                 return ::stat("/opt/tolvex", &st) == 0;
                             },
                             [] { return systemd_booted(); }};
}

// Starts from helper_readiness and rewrites its failure in two stages. The first asks whether a
// helper process exists: if so the advice becomes a restart, and if not, but the application root
// is there, a not-installed failure becomes a plain start and returns. The second stage applies
// whenever the application root is absent, even after the first has changed the failure. The
// probes may run a program and block, so a ready lifecycle returns before any of them.
std::optional<UnitFailure> helper_readiness_with_environment(const Lifecycle& lifecycle,
                                                             const HelperEnvironment& environment) {
    std::optional<UnitFailure> failure = helper_readiness(lifecycle);
    if (!failure || is_helper_busy_failure(*failure)) {
        // A busy helper runs: there is nothing to install or restart.
        return failure;
    }
    // The desktop application's own remedies (install from the app, approve
    // it in its settings) have no place here: the helper is either running,
    // installed but stopped, or not installed at all.
    if (environment.helper_process_present()) {
        const bool systemd = environment.systemd_running();
        if (failure->kind.is<FailureKind::HelperUnavailable>() || failure->kind.is<FailureKind::HelperVersionMismatch>()) {
            // One restart, in the form this machine's init system takes.
            std::erase_if(failure->remediations, is_restart);
            failure->remediations.push_back(kickstart_remediation(systemd));
        } else if (failure->kind.is<FailureKind::HelperNotInstalled>()) {
            // A process that is there contradicts "not installed", so the kind changes along with
            // the remedies.
            failure = UnitFailure(FailureKind(FailureKind::HelperUnavailable{}))
                          .with_remediations({reinstall_helper(), kickstart_remediation(systemd)});
        }
    } else if (environment.tolvex_app_present() && failure->kind.is<FailureKind::HelperNotInstalled>()) {
        // Installed but not running: the one remedy is its start, by its
        // socket unit where systemd runs and by hand where it does not.
        failure->user_message = "Tolvex's system helper is installed but not running.";
        failure->remediations = {start_helper_remediation(environment.systemd_running())};
        return failure;
    }
    if (!environment.tolvex_app_present()) {
        // Nothing is installed to restart either.
        std::vector<Remediation> kept;
        // Keeps instructions other than a restart and drops every in-app action. For example, a
        // running helper without /opt/tolvex arrives here with a reinstall action and a restart;
        // both go, and the install instruction added below is what remains.
        for (auto& r : failure->remediations) {
            if (r.is<Remediation::Instruction>() && !is_restart(r)) {
                kept.push_back(std::move(r));
            }
        }
        failure->remediations = std::move(kept);
        if (failure->kind.is<FailureKind::HelperNotInstalled>()) {
            failure->user_message = "Tolvex's system helper isn't installed: it comes with the system install.";
        }
        // An instruction that only explains does not count: unless one of those kept has a command
        // to run, the system install is added.
        bool has_command = false;
        for (const auto& r : failure->remediations) {
            const auto* i = r.get_if<Remediation::Instruction>();
            has_command = has_command || (i != nullptr && i->suggested_command.has_value());
        }
        if (!has_command) {
            failure->remediations.push_back(install_system());
        }
    }
    return failure;
}

// The clock and the pool are kept as plain pointers, so both must outlive the controller. Without
// an environment, start gives the failure unadjusted; without a pool, it runs the probes on the
// calling thread.
HelperBootstrapController::HelperBootstrapController(std::shared_ptr<const HelperBridge> bridge,
                                                     rt::WatchReceiver<HelperStatus> status,
                                                     std::string expected_version, const rt::Clock* clock,
                                                     std::optional<HelperEnvironment> environment,
                                                     rt::BlockingPool* pool)
    : bridge_(std::move(bridge)), status_(std::move(status)), expected_version_(std::move(expected_version)),
      clock_(clock != nullptr ? clock : &rt::real_clock()), environment_(std::move(environment)), pool_(pool) {}

// Describes the unit without probing anything; its real state arrives later through
// reflect_helper_status.
units::Unit HelperBootstrapController::unit_for(const std::filesystem::path& units_dir) {
    units::Unit u;
    u.id = kHelperBootstrapUnitId;
    u.kind = units::UnitKind::HelperBootstrap;
    u.display_name = "System helper";
    u.scope = units::Scope::global();
    u.lifecycle = Lifecycle::pending(UnitPending{});
    u.health = units::Health::nominal();
    u.data_dir = units_dir / kHelperBootstrapUnitId.to_string();
    return u;
}

// The live answers outrank the pushed status, which is consulted only when the ping fails for a
// reason other than busy or denied. So a status of NotRegistered with a good ping and a matching
// version still gives Active and Ready.
Lifecycle HelperBootstrapController::derive_lifecycle(HelperStatus status, const BridgeResult<void>& ping,
                                                      const BridgeResult<std::string>& version,
                                                      const std::string& expected_version) {
    if (ping) {
        // The helper can answer the ping and still turn away the version call, so busy is checked
        // here as well as for the ping.
        if (!version) {
            return Lifecycle::failed(helper_busy_failure(version.error()).value_or(helper_unavailable_failure()));
        }
        if (*version == expected_version) {
            return Lifecycle::active(units::Phase::Ready, UtcTime::now(), 0);
        }
        return Lifecycle::failed(UnitFailure(FailureKind(FailureKind::HelperVersionMismatch{expected_version, *version}))
                                     .with_remediations({reinstall_helper()}));
    }
    // This has to come before the status switch: with NotRegistered, a helper that is merely full
    // would otherwise be shown as not installed.
    if (auto busy = helper_busy_failure(ping.error())) {
        return Lifecycle::failed(std::move(*busy));
    }
    if (ping.error().kind() == HelperBridgeError::Kind::AuthorizationDenied) {
        // The helper runs, and its socket refuses this process: why, by
        // this process's groups.
        return Lifecycle::failed(helper_refused_failure(helper_group_standing()));
    }
    switch (status) {
    case HelperStatus::NotRegistered:
        return Lifecycle::pending(UnitPending{PendingReason::NotInstalled, "Not installed yet.", {install_helper()}});
    // Registered but not answering, hence the remedies to reinstall or restart.
    case HelperStatus::Enabled: return Lifecycle::failed(helper_unavailable_failure());
    case HelperStatus::RequiresApproval:
        return Lifecycle::pending(UnitPending{PendingReason::AwaitingHelperApproval,
                                              std::string(platform::instructions().pending_awaiting_approval),
                                              {open_login_items()}});
    case HelperStatus::NotFound:
        return Lifecycle::failed(
            UnitFailure(FailureKind(FailureKind::HelperUnavailable{})).with_remediations({reinstall_app()}));
    }
    return Lifecycle::failed(helper_unavailable_failure());
}

rt::Awaitable<Lifecycle> HelperBootstrapController::probe_lifecycle() const {
    // The status is copied before the first suspension, so one value serves the whole probe even
    // if another is pushed meanwhile.
    const HelperStatus status = status_.borrow();
    auto ping = co_await bridge_->ping();
    // Asked even when the ping failed; derive_lifecycle ignores the version in that case.
    auto version = co_await bridge_->version();
    co_return derive_lifecycle(status, ping, version, expected_version_);
}

// Decides what one cycle may report, remembering across calls when the current run of not-ready
// answers began. If the first comes at 100 s, it is held, and so is one at 119.9 s; one at 120 s
// is committed. A ready answer in between clears the start, so the next failure waits the full
// time again. The method is const but changes that mutable start time, hence the lock.
CommitDecision HelperBootstrapController::debounced_commit(const Lifecycle& lifecycle, rt::MonoTime now) const {
    std::lock_guard lock(debounce_mutex_);
    if (is_ready(lifecycle)) {
        not_ready_since_.reset();
        return CommitDecision{CommitDecision::Ready{}};
    }
    const auto* pending = lifecycle.get_if<Lifecycle::Pending>();
    // Waiting for the user, or not installed at all: answers that do not
    // flap, and the user is told at once what to do.
    if (pending != nullptr && (pending->pending.reason == PendingReason::AwaitingHelperApproval ||
                               pending->pending.reason == PendingReason::NotInstalled)) {
        not_ready_since_.reset();
        return CommitDecision{pending->pending};
    }
    const auto* failed = lifecycle.get_if<Lifecycle::Failed>();
    // Definite answers rather than a silence that may pass, so they skip the wait and clear the
    // timer.
    if (failed != nullptr && (failed->failure.kind.is<FailureKind::HelperVersionMismatch>() ||
                              failed->failure.kind.is<FailureKind::AuthorizationDenied>())) {
        not_ready_since_.reset();
        return CommitDecision{failed->failure};
    }
    // Set by the first observation only; renewing it each time would keep the wait from ever
    // ending.
    if (!not_ready_since_) {
        not_ready_since_ = now;
    }
    // A time at or before the start counts as zero, so the difference cannot be negative.
    const auto elapsed = now > *not_ready_since_ ? now - *not_ready_since_ : rt::Duration::zero();
    // The cast drops fractions: 19.9 s counts as 19 and is still held.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kDebounce) {
        return CommitDecision{CommitDecision::Hold{}};
    }
    // The start time stays set from here on, so later cycles with the same trouble commit at once
    // instead of waiting again.
    if (pending != nullptr) {
        return CommitDecision{pending->pending};
    }
    if (failed != nullptr) {
        return CommitDecision{failed->failure};
    }
    // Neither pending nor failed, for example Active in a phase other than Ready: there is no
    // failure to pass on, so the general one is used.
    return CommitDecision{helper_unavailable_failure()};
}

// Launches nothing: success means that a probe made just now found the helper ready. The debounce
// state is neither read nor changed, so a short outage that reflect_helper_status would hold back
// does fail a start.
rt::Awaitable<units::ControllerResult> HelperBootstrapController::start(units::UnitId) const {
    const Lifecycle lifecycle = co_await probe_lifecycle();
    if (!helper_readiness(lifecycle)) {
        co_return units::ControllerResult{};
    }
    // The failure with the advice for this machine (the probes run a
    // program: off the I/O threads).
    std::optional<UnitFailure> failure;
    if (!environment_) {
        failure = helper_readiness(lifecycle);
    } else if (pool_ != nullptr) {
        // A named closure: g++ 12 destroys a lambda temporary inside a
        // co_await expression a second time when the coroutine ends.
        auto probe = [lifecycle, environment = *environment_] {
            return helper_readiness_with_environment(lifecycle, environment);
        };
        failure = co_await rt::run_blocking(*pool_, std::move(probe));
    } else {
        // With no pool the probes run right here and hold up the calling thread until they finish.
        failure = helper_readiness_with_environment(lifecycle, *environment_);
    }
    if (failure) {
        co_return Err(std::move(*failure));
    }
    co_return units::ControllerResult{};
}

rt::Awaitable<units::ControllerResult> HelperBootstrapController::stop(units::UnitId) const {
    co_return units::ControllerResult{};
}

// Looks at neither argument and lists no failures, in step with apply_change, which succeeds
// without doing anything.
rt::Awaitable<std::vector<units::UnitFailure>> HelperBootstrapController::dry_run_change(units::UnitId,
                                                                                        units::ConfigChange) const {
    co_return std::vector<units::UnitFailure>{};
}

rt::Awaitable<units::ControllerResult> HelperBootstrapController::apply_change(units::UnitId,
                                                                              units::ConfigChange) const {
    co_return units::ControllerResult{};
}

// The shared pointer is taken by value, so the coroutine keeps the controller alive across its
// suspensions. The debounce works only if successive cycles use the same controller, since the
// start time lives in it.
rt::Awaitable<void> reflect_helper_status(std::shared_ptr<const HelperBootstrapController> controller,
                                          units::RegistryHandle registry) {
    const Lifecycle lifecycle = co_await controller->probe_lifecycle();
    CommitDecision decision = controller->debounced_commit(lifecycle, controller->clock().monotonic_now());
    // Hold matches none of these branches, so nothing is sent and the registry keeps what it was
    // last told.
    if (std::holds_alternative<CommitDecision::Ready>(decision.value)) {
        (void)co_await registry.report_started(kHelperBootstrapUnitId);
    } else if (auto* pending = std::get_if<UnitPending>(&decision.value)) {
        (void)co_await registry.report_pending(kHelperBootstrapUnitId, std::move(*pending));
    } else if (auto* failure = std::get_if<UnitFailure>(&decision.value)) {
        (void)co_await registry.report_failure(kHelperBootstrapUnitId, std::move(*failure));
    }
}

} // namespace tolvex::helper_bridge
