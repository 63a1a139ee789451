#pragma once

// The layout of the data directory: every persisted path of the daemon is
// the root joined with one fixed name, and no other code spells these names.
// Owners of other files at the root (the socket, pid file, lock, daemon log,
// environment store, ...) join their own names onto root().

#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/daemon/data_dir_layout.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::app {

using daemon::DataDirContents;

// Any directory named as a data directory, before it is judged: what it
// holds can be asked, but nothing of it is read or written through this.
class DataDirCandidate {
public:
    static DataDirCandidate at(std::filesystem::path root) { return DataDirCandidate(std::move(root)); }

    const std::filesystem::path& root() const noexcept { return root_; }

    // Whether the root is a Tolvex data directory already: it holds
    // Tolvex's settings, project registry or unit registry, each a plain
    // file that holds what that document reads. Nothing else (a
    // daemon.lock, a bin/) marks it: other programs use those names too.
    bool is_data_dir() const;

    // Tolvex's share of the root (see DataDirContents); a missing root
    // holds nothing.
    DataDirContents contents() const;
    // The same for one entry at the top ("bin"), or for a path inside one
    // ("bin/tolvex"): what of it is Tolvex's.
    DataDirContents contents_of(const std::filesystem::path& relative) const;

    // Why Tolvex must not take the root as its data directory: it is a
    // directory that is no data directory yet and holds entries Tolvex did
    // not write (a project given by mistake, say). Tolvex would write its
    // files between the user's, read their config.json as its settings
    // and move their node/ into its own layout. None when the root is
    // missing, holds only Tolvex's entries or is a data directory already.
    // The text names the directory and what it holds.
    std::optional<std::string> adoption_refusal() const;

private:
    explicit DataDirCandidate(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path root_;
};

// A data directory that the judgement above took: the only way to the
// paths of a data directory, so that whatever reads or writes one (the
// daemon and every command that works without it) has asked first.
class AppDataDir {
public:
    // Judges the root, then creates it and its missing parents and makes it
    // private (mode 0700). A directory Tolvex must not take (see
    // adoption_refusal) is refused with that text, and nothing is written.
    // So is a root that is not the user's alone (persistence::not_private):
    // `/`, a shared sticky directory such as /tmp, a root another user owns
    // or can write, or one inside a parent another user owns or can write
    // without the sticky bit, whoever could rename the root away and put a
    // directory of their own, with programs the user then runs, at its
    // path. That refusal is one line naming the directory at fault and the
    // `chmod` that mends it (or, where no chmod of the user's can, that
    // another directory is needed). Failure: DataDir with the refusal, or
    // "failed to create data directory {root}: {os error}"; directories
    // already created stay.
    static Result<AppDataDir, AppError> create(std::filesystem::path root);

    // Judges the root as create does, creating nothing (for commands that
    // only read a data directory). A root that is missing is taken.
    static Result<AppDataDir, AppError> open(std::filesystem::path root);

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

    // The judgement's questions, asked again of the root.
    DataDirCandidate candidate() const { return DataDirCandidate::at(root_); }
    DataDirContents contents() const { return candidate().contents(); }

    friend bool operator==(const AppDataDir&, const AppDataDir&) = default;

private:
    explicit AppDataDir(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path root_;
};

} // namespace tolvex::app
