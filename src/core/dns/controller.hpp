#pragma once

// The DNS unit ("DNS resolver", kind InfraDns) and its controller.
//
// A start: the TLD is checked, a free port is picked from the configured one
// upwards (at most ten candidates; the system install's address keeps its
// port 53), the configuration is written and tested
// with `dnsmasq --test`, dnsmasq is spawned and given 5 s to come up, the
// resolver drop-ins this system left for other TLDs are removed and the
// current TLD's is installed through the helper; then a run is opened and a
// death monitor follows dnsmasq for it. A stop removes the current drop-in
// (whatever the helper answers) and stops dnsmasq. Every error becomes a
// UnitFailure.
//
// The manager's mutex is taken for one step at a time, never across a
// helper call, the configuration test, the 5 s wait or the death monitor's
// start; the TLD cell's mutex only to copy or replace the text.

#include "core/dns/manager.hpp"
#include "core/helper_bridge/bridge.hpp"
#include "core/units/monitors/infra_monitor.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/unit.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::dns::controller {

class DnsController final : public units::UnitController, public dns::DnsController {
public:
    // `resolver_dir` is where the helper's drop-ins live (systemd-resolved's
    // drop-in directory; tests name one of their own).
    DnsController(std::shared_ptr<SharedDnsManager> manager, std::shared_ptr<const helper_bridge::HelperBridge> bridge,
                  units::RegistryHandle registry, std::string tld, units::InfraMonitorContext monitor,
                  std::filesystem::path resolver_dir = std::filesystem::path(helper_bridge::kResolverDropInDir));

    std::string current_tld() const;
    void set_tld(std::string tld) const override;

    // Kind InfraDns, "DNS resolver", Global, Idle, Nominal, data directory
    // units/<id>.
    static units::Unit unit_for(const std::filesystem::path& units_dir);

    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    // An invalid TLD, and a helper that does not answer.
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_start(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

    rt::Awaitable<units::ControllerResult> stop_dns() const override;

    // Failure of a failed install_resolver for `tld`.
    static units::UnitFailure helper_err_to_resolver_failure(const helper_bridge::HelperBridgeError& error,
                                                            const std::string& tld);

private:
    // Step 6: Running, or still starting at the deadline; otherwise the
    // failure of the dead dnsmasq (which is stopped).
    rt::Awaitable<units::ControllerResult> await_dnsmasq_bind(std::uint16_t port, rt::MonoTime t0) const;
    // Step 7: stale drop-ins removed, the current one installed.
    rt::Awaitable<units::ControllerResult> reconcile_resolver(const std::string& tld) const;

    std::shared_ptr<SharedDnsManager> manager_;
    std::shared_ptr<const helper_bridge::HelperBridge> bridge_;
    units::RegistryHandle registry_;
    mutable std::mutex tld_mutex_;
    mutable std::string tld_;
    units::InfraMonitorContext monitor_;
    std::filesystem::path resolver_dir_;
};

// The TLDs of this system's resolver drop-ins ("tolvex-<tld>.conf" whose
// first line begins with the marker) in `dir`, other than `current`, in
// listing order, that the helper removes for `own_uid`
// (helper_protocol::drop_in_yields_to: those it wrote for `own_uid`, and for
// root also those written before drop-ins recorded their owner), leaving out
// those that record another owner. Reads only regular files, not through a
// link, at most 64 KiB each, without blocking on a special file; an
// unlistable directory gives none.
std::vector<std::string> stale_tolvex_resolver_tlds(const std::filesystem::path& dir, const std::string& current,
                                                    std::uint32_t own_uid);

// The uid another user's resolver drop-in for `tld` in `dir` records, when
// the helper would replace it for that user alone (not for `own_uid`):
// another member's Tolvex serves the names of `tld`. None when there is no
// drop-in, or one `own_uid` may replace. Read as stale_tolvex_resolver_tlds
// reads.
std::optional<std::uint32_t> foreign_drop_in_owner(const std::filesystem::path& dir, const std::string& tld,
                                                   std::uint32_t own_uid);

// The failure of a start while the user `owner`'s Tolvex serves the names
// of `tld`: it names that user and what this one can do meanwhile, and
// never asks to act on the other user's data directory.
units::UnitFailure front_taken_failure(const std::string& tld, std::uint32_t owner);

// Another user's resolver drop-in in `dir`, of any TLD: its TLD and the uid
// it records. Every drop-in names the one resolver address, so that user's
// Tolvex is the likely holder of it. The first in listing order; read as
// stale_tolvex_resolver_tlds reads.
struct DropInOwner {
    std::string tld;
    std::uint32_t owner = 0;
};
std::optional<DropInOwner> other_users_drop_in(const std::filesystem::path& dir, std::uint32_t own_uid);

// What a start says when the system install's resolver address is held by
// something else: the address and port, and the holder when this user can
// see it, else the member whose drop-in names it (`member`), else a command
// that names it (never another port: the helper names only this one).
std::string resolver_address_taken_message(const std::string& address, std::uint16_t port, const std::string& tld,
                                           const std::optional<units::PortHolder>& holder,
                                           const std::optional<DropInOwner>& member);

// The failure of a DNS manager error.
units::UnitFailure map_dns_error(const DnsError& error);

} // namespace tolvex::dns::controller
