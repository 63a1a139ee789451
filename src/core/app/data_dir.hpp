#pragma once

// The layout of the data directory: every persisted path of the daemon is
// the root joined with one fixed name, and no other code spells these names.
// Owners of other files at the root (the socket, pid file, lock, daemon log,
// environment store, ...) join their own names onto root().

#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"

#include <filesystem>

namespace tolvex::app {

class AppDataDir {
public:
    // Creates the root and its missing parents and makes the root private
    // (mode 0700). A root we do not own, `/` and a shared sticky directory
    // such as /tmp are refused and left as they are. Failure: DataDir with
    // "failed to create data directory {root}: {os error}"; directories
    // already created stay.
    static Result<AppDataDir, AppError> create(std::filesystem::path root);

    // A layout over `root` as it is, creating and checking nothing (for
    // callers that only read paths, and for tests).
    static AppDataDir at(std::filesystem::path root) { return AppDataDir(std::move(root)); }

    const std::filesystem::path& root() const noexcept { return root_; }

    // Path accessors: they compute the path only, create nothing and never
    // fail.
    std::filesystem::path config_path() const { return root_ / "config.json"; }
    std::filesystem::path projects_path() const { return root_ / "projects.json"; }
    std::filesystem::path projects_dir() const { return root_ / "projects"; }
    // projects/<lower-case hyphenated id>
    std::filesystem::path project_dir(const Uuid& id) const { return projects_dir() / id.to_string(); }
    std::filesystem::path services_dir() const { return root_ / "services"; }
    std::filesystem::path wrangler_dir() const { return root_ / "wrangler"; }
    std::filesystem::path units_dir() const { return root_ / "units"; }
    std::filesystem::path logs_dir() const { return root_ / "logs"; }
    std::filesystem::path caddy_dir() const { return root_ / "caddy"; }
    std::filesystem::path dnsmasq_dir() const { return root_ / "dnsmasq"; }
    std::filesystem::path node_runtime_dir() const { return root_ / "runtimes" / "node"; }
    std::filesystem::path cloudflared_app_dir() const { return root_ / "apps" / "cloudflared"; }
    std::filesystem::path running_pgids_path() const { return root_ / "running-pgids.json"; }
    std::filesystem::path pending_restart_path() const { return root_ / "pending-restart-units.json"; }

    friend bool operator==(const AppDataDir&, const AppDataDir&) = default;

private:
    explicit AppDataDir(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path root_;
};

} // namespace tolvex::app
