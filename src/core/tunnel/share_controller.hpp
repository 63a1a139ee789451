#pragma once

// The controller of tunnel-share units. While a project is shared on a
// public URL the unit registry holds one TunnelShare unit for it, so the
// share shows in listings, depends on its project and on the tunnel
// program's Install unit, carries failures and can be stopped like any
// unit. The share start spawns the tunnel first and registers the unit
// afterwards, so this controller's start does nothing.
//
// Shared (std::shared_ptr). The shares table is guarded by its own mutex,
// held only for a look-up, an insert or a removal, never across a wait.

#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/logs/types.hpp"
#include "core/process/types.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/units/controller.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/unit.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::tunnel {

// What the controller needs of the application object: ending a project's
// share session and stopping its tunnel. Bound once boot has built the
// application object (finalize).
class ShareHost {
public:
    virtual ~ShareHost() = default;
    // Fails with the display text of the application's error: the project
    // is not running, or has no share.
    virtual rt::Awaitable<Result<void, std::string>> stop_share(Uuid project) = 0;
};

// Offers one line of the daemon's own (no project, stream Stderr, origin
// Tolvex) to the log queue without waiting; a full or closed queue drops it.
void try_log(const rt::Sender<logs::LogEntry>& log, logs::LogLevel level, std::string message);

class TunnelShareController final : public units::UnitController {
public:
    // `pool` runs the removal of a share unit's directory (inline when null).
    TunnelShareController(units::RegistryHandle registry, std::filesystem::path units_dir,
                          std::optional<rt::Sender<logs::LogEntry>> log = std::nullopt,
                          rt::BlockingPool* pool = nullptr);

    // Binds the application object; the first call wins.
    void finalize(std::shared_ptr<ShareHost> host);

    // A new share unit for `project`: a fresh v7 id, "Tunnel for {name}",
    // kind TunnelShare, scope Project, no parent and no edges, Pending
    // "Not started yet.", health Unknown, its directory below `base`.
    static units::Unit unit_for_share(Uuid project, std::string_view project_name,
                                      const std::filesystem::path& base);

    // Creates the unit's directory, registers it, wires its edges to the
    // project and to the tunnel program's Install unit (a failed edge is
    // only logged), records it as the project's share (replacing an earlier
    // entry) and reports it started. Fails when the directory or the
    // registration fails; nothing is recorded then.
    rt::Awaitable<Result<units::UnitId, units::RegistryError>> register_share(Uuid project, units::Unit unit) const;

    // Forgets the project's share unit: reported stopped, unregistered, its
    // directory removed. Every outcome is ignored; a project without a
    // share is left alone, so two concurrent calls act once.
    rt::Awaitable<void> unregister_share(Uuid project) const;

    // Removes every TunnelShare unit the registry holds that is not in the
    // table, with its directory. A share ends with the daemon that ran it,
    // so at boot the units restored from the stored snapshot (left by a
    // daemon that was killed, or by one from before shares were removed at
    // shutdown) stand for no tunnel at all.
    rt::Awaitable<void> remove_stored_shares() const;

    // What the share monitor saw the tunnel process become: Stopped
    // unregisters the share; Errored first reports a failure "tunnel share
    // process exited with error" for the unit; other states change nothing.
    rt::Awaitable<void> observe_state(Uuid project, process::ProcessState state) const;

    // The project's share unit, if one is recorded.
    std::optional<units::UnitId> share_of(Uuid project) const;
    // The project a share unit belongs to, if it is in the table.
    std::optional<Uuid> project_of(units::UnitId share) const;
    const std::filesystem::path& units_dir() const { return units_dir_; }

    // Succeeds at once and starts nothing.
    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    // A unit outside the table: success. Otherwise the application stops
    // the project's share; its failure answers Other "stop_share failed for
    // project {project}: {error}" and leaves table and registry as they are.
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    // Accepts every change and ignores it.
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

private:
    void log(logs::LogLevel level, std::string message) const;
    // Unregisters the unit and removes its directory; outcomes ignored.
    rt::Awaitable<void> remove_unit(units::UnitId unit) const;

    units::RegistryHandle registry_;
    std::filesystem::path units_dir_;
    std::optional<rt::Sender<logs::LogEntry>> log_;
    rt::BlockingPool* pool_;
    mutable std::mutex mutex_;
    // project → its share unit; at most one per project.
    mutable std::map<Uuid, units::UnitId> shares_;
    std::shared_ptr<ShareHost> host_;
};

} // namespace tolvex::tunnel
