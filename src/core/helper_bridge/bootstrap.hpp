#pragma once

// The unit "System helper" (kind HelperBootstrap): whether the privileged
// helper can be used right now. Nothing is launched for it; its lifecycle is
// derived from the registration status last pushed (HelperStatus), a live
// ping and the version the helper reports against the one this release
// requires. Not-ready observations reach the registry only once they have
// lasted 20 s; ready, awaiting approval and a version mismatch at once.
//
// Also here: the readiness verdict of a lifecycle for pre-flight checks,
// rewritten for the machine (a helper process that runs but does not answer
// wants a restart; without the application only instructions help).

#include "core/base/json_fwd.hpp"
#include "core/helper_bridge/bridge.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/controller.hpp"
#include "core/units/id.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/unit.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tolvex::helper_bridge {

inline constexpr units::UnitId kHelperBootstrapUnitId{Uuid::from_u64_pair(0, 3)};

// The helper's registration with the system as last pushed.
enum class HelperStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

std::string_view helper_status_name(HelperStatus status) noexcept;
// "NotRegistered", ... or {"NotRegistered": null}; anything else fails.
Result<HelperStatus, json::DecodeError> decode_json(const json::Value& value, json::Tag<HelperStatus>);

// What a cycle reports to the registry.
struct CommitDecision {
    struct Ready {};
    struct Hold {};
    std::variant<Ready, units::UnitPending, units::UnitFailure, Hold> value;
};

// The system install, run from the source tree; and the start of an
// installed helper.
inline constexpr std::string_view kInstallSystemCommand = "sudo ./scripts/install-system";
inline constexpr std::string_view kStartHelperCommand = "sudo systemctl enable --now tolvex-helper.socket";
// Where systemd does not run, the helper is started by hand (after every boot).
inline constexpr std::string_view kStartHelperByHandCommand = "sudo setsid -f /opt/tolvex/resources/bin/tolvex-helper";

units::UnitFailure helper_unavailable_failure();
// The failure of a call the helper turned away as busy (its error's message
// begins with helper_protocol::kBusyPrefix): what the helper said, and that
// nothing needs reinstalling or restarting. Nothing for any other error.
std::optional<units::UnitFailure> helper_busy_failure(const HelperBridgeError& error);
bool is_helper_busy_failure(const units::UnitFailure& failure);
units::UnitFailure helper_not_installed_failure();
// "Restart the system helper": `sudo systemctl restart tolvex-helper.service`
// where systemd runs, otherwise the stop and the start by hand.
units::Remediation kickstart_remediation(bool systemd = true);
// "Start the system helper": `sudo systemctl enable --now tolvex-helper.socket`
// where systemd runs, otherwise kStartHelperByHandCommand.
units::Remediation start_helper_remediation(bool systemd = true);

// None when the lifecycle is ready; otherwise the failure a pre-flight
// check reports.
std::optional<units::UnitFailure> helper_readiness(const units::Lifecycle& lifecycle);

// Whether systemd is the machine's init system (`/run/systemd/system` is
// there), so that the helper's socket unit can start it.
bool systemd_booted();

// The machine as the readiness advice needs it.
struct HelperEnvironment {
    std::function<bool()> helper_process_present;
    std::function<bool()> tolvex_app_present;
    std::function<bool()> systemd_running = [] { return systemd_booted(); };

    // `ps` for a root tolvex-helper; the application root /opt/tolvex;
    // systemd_booted.
    static HelperEnvironment real();
};

// The command that starts an installed helper on this machine.
std::string_view start_helper_command(const HelperEnvironment& environment);
// Whether `ps -axo uid=,command=` output lists a root process whose command
// ends in "/tolvex-helper".
bool ps_lists_root_helper(std::string_view ps_output);
bool helper_process_present();

// helper_readiness, rewritten for `environment` (probes run only when not
// ready).
std::optional<units::UnitFailure> helper_readiness_with_environment(const units::Lifecycle& lifecycle,
                                                                    const HelperEnvironment& environment);

class HelperBootstrapController final : public units::UnitController {
public:
    // The debounce clock is `clock` (the system's when null). With
    // `environment`, a failed start carries the advice for the machine
    // (helper_readiness_with_environment), its probes run on `pool` when
    // given.
    HelperBootstrapController(std::shared_ptr<const HelperBridge> bridge, rt::WatchReceiver<HelperStatus> status,
                              std::string expected_version, const rt::Clock* clock = nullptr,
                              std::optional<HelperEnvironment> environment = std::nullopt,
                              rt::BlockingPool* pool = nullptr);

    // Kind HelperBootstrap, "System helper", pending "Not started yet.",
    // data directory units/<id>.
    static units::Unit unit_for(const std::filesystem::path& units_dir);

    static units::Lifecycle derive_lifecycle(HelperStatus status, const BridgeResult<void>& ping,
                                             const BridgeResult<std::string>& version,
                                             const std::string& expected_version);
    rt::Awaitable<units::Lifecycle> probe_lifecycle() const;
    CommitDecision debounced_commit(const units::Lifecycle& lifecycle, rt::MonoTime now) const;
    const rt::Clock& clock() const { return *clock_; }

    // helper_readiness of a fresh probe (no debounce).
    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    // Nothing runs, so nothing is stopped.
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

private:
    std::shared_ptr<const HelperBridge> bridge_;
    rt::WatchReceiver<HelperStatus> status_;
    std::string expected_version_;
    const rt::Clock* clock_;
    std::optional<HelperEnvironment> environment_;
    rt::BlockingPool* pool_;
    mutable std::mutex debounce_mutex_;
    mutable std::optional<rt::MonoTime> not_ready_since_;
};

// One evaluation cycle: probe, debounce, report (the registry's reply is
// ignored).
rt::Awaitable<void> reflect_helper_status(std::shared_ptr<const HelperBootstrapController> controller,
                                          units::RegistryHandle registry);

} // namespace tolvex::helper_bridge
