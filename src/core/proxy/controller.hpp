#pragma once

// The reverse-proxy unit ("Reverse proxy", kind InfraProxy) and its
// controller.
//
// A start asks the privileged helper for the listening sockets (port 80,
// and 443 with HTTPS on), hands them to the proxy actor, which starts Caddy
// on them and applies the configuration, and then exports the local root
// certificate in the background. A stop asks the actor to stop Caddy. Every
// error becomes a UnitFailure; how a Caddy that dies later is reported is the
// actor's death monitor's business.
//
// The controller keeps no state between calls but the HTTPS switch, an
// atomic shared with the settings handling. Its operations run on the
// registry's tasks; the probes for port holders run on the blocking pool.

#include "core/helper_bridge/bridge.hpp"
#include "core/logs/types.hpp"
#include "core/proxy/error.hpp"
#include "core/proxy/handle.hpp"
#include "core/runtime/channel.hpp"
#include "core/units/controller.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/monitors/infra_monitor.hpp"
#include "core/units/unit.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::proxy {

// The unit failure of `error`, with the standard message of its kind; a
// configuration Caddy refused offers a revert to the last working one.
// Never fails.
units::UnitFailure map_proxy_error(ProxyError error);

inline constexpr std::uint16_t kHttpPort = 80;
inline constexpr std::uint16_t kHttpsPort = 443;

class ProxyController final : public units::UnitController {
public:
    // `runtime` gives the executor of the background certificate export, its
    // clock and the pool of the port-holder probes (both must outlive the
    // controller). `caddy_program` is the Caddy boot found: a Caddy refused
    // the low ports is told how to grant them for that very path.
    ProxyController(ProxyHandle proxy, std::shared_ptr<const helper_bridge::HelperBridge> bridge, bool https_enabled,
                    std::filesystem::path root_ca_path, rt::Sender<logs::LogEntry> log_tx,
                    units::InfraMonitorContext runtime, std::optional<std::filesystem::path> caddy_program = std::nullopt);

    // Kind InfraProxy, "Reverse proxy", Global, Idle, Nominal, data
    // directory <units_dir>/<id>.
    static units::Unit unit_for(const std::filesystem::path& units_dir);

    // The failure of a helper that could not open the `role` socket on
    // `port`. Never fails.
    static units::UnitFailure helper_err_to_failure(helper_bridge::HelperBridgeError error, const std::string& role,
                                                    std::uint16_t port);

    // The switch read at every start (shared: the settings handling flips it).
    const std::shared_ptr<std::atomic<bool>>& https_flag() const { return https_; }

    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    // "http" 80 and "https" 443, whatever the HTTPS switch.
    rt::Awaitable<units::PortMap> ports_for(units::UnitId id) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

    // Starts the detached task that, within 5 s, fetches the local root from
    // Caddy, writes it to the root-certificate path and has the helper
    // reconcile the system store's copy. It never touches the unit: a write
    // failure and a helper refusal are only logged. Returns at once.
    void spawn_system_ca_reconcile() const;

private:
    rt::Awaitable<units::UnitFailure> enrich_helper_err(helper_bridge::HelperBridgeError error, const std::string& role,
                                                        std::uint16_t port) const;
    rt::Awaitable<units::UnitFailure> enrich_proxy_error(ProxyError error) const;
    // The failure for a web port someone else holds, naming the holder.
    rt::Awaitable<units::UnitFailure> foreign_holder_failure(const std::string& role, std::uint16_t port) const;

    ProxyHandle proxy_;
    std::shared_ptr<const helper_bridge::HelperBridge> bridge_;
    std::shared_ptr<std::atomic<bool>> https_;
    std::filesystem::path root_ca_path_;
    rt::Sender<logs::LogEntry> log_tx_;
    units::InfraMonitorContext runtime_;
    std::optional<std::filesystem::path> caddy_program_;
};

} // namespace tolvex::proxy
