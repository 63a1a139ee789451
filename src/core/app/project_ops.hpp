#pragma once

// The application object's operations on its project registry: looking
// projects up, changing single fields of a record (icons, colour, git
// remote, last run), writing the registry back to projects.json, noticing
// when another program rewrote that file, and attributing installed services
// to the projects that link them. Every operation runs with the caller
// holding the application object's lock.
//
// Changing: every change of the registry goes through change_registry,
// which makes it on a copy, writes the copy to projects.json through the
// atomic document write by the rule of disk_copy.hpp (edits made to the file
// meanwhile are kept), and makes the copy the daemon's registry only once it
// is on disk. A failed save is the Project error around "IO error: {}", and
// the daemon's registry is then as it was. (scripts/check-document-changes
// refuses a change of the daemon's registry made in place.)

#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/project_appearance/store.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/awaitable_fwd.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::git {
struct GitRemote;
struct BranchInfo;
} // namespace tolvex::git

namespace tolvex::projects {
struct Project;
struct ProjectRegistry;
} // namespace tolvex::projects

namespace tolvex::project_appearance {
struct InferredAppearance;
} // namespace tolvex::project_appearance

namespace tolvex::rt {
template <class T>
class BroadcastReceiver;
} // namespace tolvex::rt

namespace tolvex::logs {
struct LogEntry;
} // namespace tolvex::logs

namespace tolvex::services {
struct ServiceSpec;
struct ServiceRef;
} // namespace tolvex::services

namespace tolvex::app {

class Tolvex;

// The registered project with this id (a linear scan in registry order), or
// null. The pointer is valid until the registry changes.
const projects::Project* get_project(const Tolvex& tolvex, const Uuid& id);
// For what only the daemon's memory holds of a running project (what it was
// started with); a change of what the file holds goes through
// change_registry.
projects::Project* get_project_mut(Tolvex& tolvex, const Uuid& id);

// A change of the registry: edits the copy it is given; an error is the
// change refused, and nothing is written.
using RegistryChange = std::function<Result<void, AppError>(projects::ProjectRegistry&)>;

// Makes `change` on a copy of the daemon's registry, saves the copy and
// makes it the daemon's only when the save succeeded. The change's own
// error or the save's is the answer, and then the daemon's registry and the
// file are as they were. Blocking file I/O.
Result<void, AppError> change_registry(Tolvex& tolvex, const RegistryChange& change);

// A new receiver of the live log broadcast.
rt::BroadcastReceiver<logs::LogEntry> subscribe_logs(const Tolvex& tolvex);

// The branch facts of the project's directory, read with git in the
// captured login-shell environment; none when the project is not
// registered or git answers nothing.
rt::Awaitable<std::optional<git::BranchInfo>> git_branch(Tolvex& tolvex, Uuid id);

// Detects the directory's git remote, stores it (or none) in the record and
// saves. ProjectNotFound when the project is not registered before or after
// the detection; a failed save is its error.
rt::Awaitable<Result<std::optional<git::GitRemote>, AppError>> refresh_git_remote(Tolvex& tolvex, Uuid id);

// Sets the project's last run to now and saves; a failed save is ignored.
// The remembered modification time is read from the file either way. An
// unknown id does nothing.
void record_last_ran(Tolvex& tolvex, const Uuid& id);

// Re-reads the project from its directory (framework facts, then icon and
// colour) and saves. An unchanged icon file (same SHA-256) is not copied
// again; an icon that is gone empties the inferred slot. A failed copy
// answers the Appearance error before anything is saved.
Result<void, AppError> refresh_project(Tolvex& tolvex, const Uuid& id);

// Stores `image` as the project's custom icon and saves.
Result<void, AppError> set_custom_icon(Tolvex& tolvex, const Uuid& id, const std::filesystem::path& image);
// Drops the custom icon and saves.
Result<void, AppError> clear_custom_icon(Tolvex& tolvex, const Uuid& id);

// Remembers the current modification time of projects.json (absent when
// unreadable). For code that wrote the registry itself.
void update_registry_mtime(Tolvex& tolvex);

// Reloads projects.json when its modification time differs from the
// remembered one, refreshing every loaded project. A file that does not
// load keeps the registry in memory, logs "[Tolvex] keeping current roster;
// projects.json reload failed: {}" and is tried again at the next call; the
// file itself is left where it is, so that it can be repaired.
void sync_registry_if_changed(Tolvex& tolvex);

// An inferred icon written beside its slot by apply_inferred_appearance: it
// becomes the slot's only once the registry naming it is on disk
// (settle_inferred_icon), so a failed save leaves the icon shown as it was.
struct PendingInferredIcon {
    Uuid id;
    project_appearance::store::StagedIcon staged;
    // The project's inferred icon before the change.
    std::optional<projects::InferredIcon> before;
};

// Applies an inference result to the project in `registry` (a copy a
// change_registry is making): the icon is staged for the inferred slot
// ("[appearance] icon copy failed for project {} (source={}): {}" on
// failure, the record's icon unchanged), the colour is set when one was
// found, and the project is marked as inferred either way. Saves nothing;
// what it returns is given to settle_inferred_icon once the change is done.
[[nodiscard]] std::optional<PendingInferredIcon>
apply_inferred_appearance(const Tolvex& tolvex, projects::ProjectRegistry& registry, const Uuid& id,
                          const project_appearance::InferredAppearance& appearance);

// After the change_registry that staged `pending`: when the registry was
// saved the staged icon becomes the slot's, otherwise it is removed. A slot
// that cannot take it puts the registry's inferred icon back as it was, and
// that is the error.
Result<void, AppError> settle_inferred_icon(Tolvex& tolvex, std::optional<PendingInferredIcon> pending, bool saved);

// Resolves a linked-service identifier to an installed service: its reference, or
// the resolution error's text.
using ServiceResolver =
    std::function<rt::Awaitable<Result<services::ServiceRef, std::string>>(const services::ServiceSpec&)>;

// The service manager's resolver of installed services.
ServiceResolver installed_service_resolver(const Tolvex& tolvex);

// Service key "{name}@{version}" -> the names of the projects whose linked
// services resolve to it, sorted, each once. An identifier that does not
// resolve attributes nothing and is reported once per (project name,
// identifier) for the
// life of the object.
rt::Awaitable<std::map<std::string, std::vector<std::string>>> services_used_by_projects(const Tolvex& tolvex);
// The same with a given resolver (the service manager's by default).
rt::Awaitable<std::map<std::string, std::vector<std::string>>>
services_used_by_projects(const Tolvex& tolvex, const ServiceResolver& resolve);

// One registered project's linked services, in its order, each with what
// resolving it gave.
struct ProjectLinks {
    Uuid id;
    std::string name;
    std::vector<std::pair<services::ServiceSpec, Result<services::ServiceRef, std::string>>> links;
};
// Every registered project that links services, in the registry's order,
// each link resolved once.
rt::Awaitable<std::vector<ProjectLinks>> resolve_project_links(const Tolvex& tolvex, const ServiceResolver& resolve);
// services_used_by_projects of links already resolved.
std::map<std::string, std::vector<std::string>> services_used_by_projects(const Tolvex& tolvex,
                                                                          const std::vector<ProjectLinks>& resolved);

} // namespace tolvex::app
