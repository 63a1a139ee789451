#pragma once

// The tunnel program (cloudflared) as an installed application, and the
// controller of tunnel-share units. Downloading the program and running
// shares are later work; the manager only knows where the program lives and
// whether it is there, and the controller keeps the table of shares.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/units/controller.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvex::tunnel {

class TunnelManager {
public:
    // Creates `app_dir` (apps/cloudflared in the data directory) when
    // missing. Failure: its I/O error.
    static Result<TunnelManager, IoError> create(std::filesystem::path app_dir);

    // app_dir/cloudflared.
    std::filesystem::path binary_path() const { return app_dir_ / "cloudflared"; }
    // Whether binary_path() is an executable regular file.
    bool is_installed() const;

    const std::filesystem::path& app_dir() const { return app_dir_; }

private:
    explicit TunnelManager(std::filesystem::path app_dir) : app_dir_(std::move(app_dir)) {}

    std::filesystem::path app_dir_;
};

// Shared (std::shared_ptr); the share table is guarded by its own mutex.
class TunnelShareController final : public units::UnitController {
public:
    explicit TunnelShareController(std::filesystem::path units_dir) : units_dir_(std::move(units_dir)) {}

    // Records that share unit `share` exposes project `project`.
    void register_share(units::UnitId share, Uuid project);
    void unregister_share(units::UnitId share);
    // Forgets every share unit that exposes `project`.
    void unregister_project_shares(Uuid project);
    // Forgets every share unit that exposes `project` and names them.
    std::vector<units::UnitId> take_project_shares(Uuid project);
    // Where the share units keep their directories (one per unit id).
    const std::filesystem::path& units_dir() const { return units_dir_; }
    // The project a share unit exposes, if it is in the table.
    std::optional<Uuid> project_of(units::UnitId share) const;

    // A share outside the table cannot be started: fails Other.
    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

private:
    std::filesystem::path units_dir_;
    mutable std::mutex mutex_;
    std::map<units::UnitId, Uuid> shares_;
};

} // namespace tolvex::tunnel
