/*
 * Edits the project registry on a copy, saves that copy and only then swaps it in, with edits
 * found in projects.json merged before the write. Icon changes wrap this path in a second one: the
 * image is staged during the edit, then committed, discarded or rolled back depending on the save.
 * In the other direction, a changed file stamp makes sync_registry_if_changed replace the registry
 * in memory. The coroutines copy what they need out of the registry before they suspend. Service
 * attribution is a chain: resolve the links, keep the references that resolved, group them by
 * service.
 */
#include "core/app/project_ops.hpp"

#include "core/app/disk_copy.hpp"

#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/listing.hpp"
#include "core/environment/compose.hpp"
#include "core/git/facts/git.hpp"
#include "core/persistence/persistence.hpp"
#include "core/project_appearance/appearance.hpp"
#include "core/project_appearance/store.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/reference.hpp"
#include "core/wrangler/project_reader.hpp"

#include <sys/stat.h>

#include <set>
#include <tuple>
#include <utility>

namespace tolvex::app {

namespace fs = std::filesystem;
namespace appearance_store = project_appearance::store;

namespace {

// A project both the daemon and the file changed: the two changes merged
// field by field, or the daemon's version when the merge does not read as a
// project.
projects::Project merge_project(const projects::Project& base, const projects::Project& mine,
                                const projects::Project& theirs) {
    // The merge works on JSON, so all three versions are written out first. If one cannot be
    // written, mine is returned whole and the file's edit to this project is not taken over.
    auto base_json = projects::write_project<json::Value>(base);
    auto mine_json = projects::write_project<json::Value>(mine);
    auto theirs_json = projects::write_project<json::Value>(theirs);
    if (!base_json || !mine_json || !theirs_json) {
        return mine;
    }
    const auto merged_json = merge_json(&*base_json, &*mine_json, &*theirs_json);
    if (!merged_json) {
        return mine;
    }
    // Fields that are each valid may still combine into something that does not read as a project,
    // so the merged JSON has to pass the reader before it is used.
    auto merged = json::read<projects::Project>(*merged_json);
    if (!merged) {
        return mine;
    }
    // The JSON does not carry running_settings, so a project read back from it has lost them. They
    // are copied from the daemon's side, the only one that knows them.
    merged->running_settings = mine.running_settings;
    return std::move(*merged);
}

// Linear scan; the pointer refers into the given registry and lasts only as long as its project
// list is left alone.
const projects::Project* find_project(const projects::ProjectRegistry& registry, const Uuid& id) {
    for (const auto& project : registry.projects) {
        if (project.id == id) {
            return &project;
        }
    }
    return nullptr;
}

// The daemon's changes since `base` applied to what the file holds now: a
// project it added is added, one it removed is removed, one it changed gets
// those changes. What was added, removed or changed in the file otherwise
// stays so, in the file's order; the daemon's new projects follow.
projects::ProjectRegistry merge_registry(const projects::ProjectRegistry& base, const projects::ProjectRegistry& mine,
                                         const projects::ProjectRegistry& theirs) {
    // Example: base holds A and B, mine A and C, theirs A, B and D. A is merged, B is dropped
    // because the daemon removed it, D is kept as new in the file, and C is appended, giving A, D,
    // C.
    projects::ProjectRegistry merged;
    for (const auto& on_disk : theirs.projects) {
        const projects::Project* before = find_project(base, on_disk.id);
        const projects::Project* ours = find_project(mine, on_disk.id);
        if (before == nullptr) {
            // Not in base means the project is new since the last common state. If both sides
            // added the same id there is no base to merge against, and the daemon's version wins.
            merged.projects.push_back(ours != nullptr ? *ours : on_disk);
        } else if (ours != nullptr) {
            // When the project is in base but no longer in mine, neither branch runs, and that is
            // how the daemon's removal takes effect.
            merged.projects.push_back(merge_project(*before, *ours, on_disk));
        }
    }
    for (const auto& ours : mine.projects) {
        // The check against base tells a new project from one the file dropped: a project in base
        // and mine but not in theirs was removed on disk and must not come back. The check against
        // theirs avoids a second entry for an id the first loop handled.
        if (find_project(base, ours.id) == nullptr && find_project(theirs, ours.id) == nullptr) {
            merged.projects.push_back(ours);
        }
    }
    return merged;
}

// Writes `next` to projects.json without losing what another program
// changed there since the daemon last read or wrote it (see disk_copy.hpp),
// and makes it the daemon's registry only once it is on disk: a failed write
// leaves the daemon's registry and the remembered stamp as they were.
Result<void, AppError> commit_registry(TolvexParts& p, projects::ProjectRegistry next) {
    const fs::path path = p.data_dir->projects_path();
    // Has to come before the save, which overwrites the file and with it the edits to be merged.
    // An error here ends the commit with nothing written.
    if (auto taken = take_disk_edits(path, next, p.projects_disk, merge_registry); !taken) {
        return Err(AppError::project(projects::ProjectError(projects::ProjectError::IoError{std::move(taken).error()})));
    }
    if (auto saved = next.save(path); !saved) {
        return Err(AppError::project(std::move(saved).error()));
    }
    *p.projects = std::move(next);
    // Passes *p.projects because next has just been moved from. It runs only after a successful
    // save, so the remembered state describes a file the daemon wrote itself.
    p.projects_disk.written(path, *p.projects);
    return {};
}

// Mutable counterpart of find_project, used by the change callbacks to reach a project inside the
// copy they are given. Look the project up anew in each callback, since a pointer into one copy
// means nothing in the next.
projects::Project* find_project_mut(projects::ProjectRegistry& registry, const Uuid& id) {
    for (auto& project : registry.projects) {
        if (project.id == id) {
            return &project;
        }
    }
    return nullptr;
}

// Dereferences the resolved environment without a check, so it must be present by the time a git
// operation is started.
environment::ChildEnv login_child_env(const Tolvex& tolvex) {
    return environment::ChildEnv::from_resolved(*tolvex.environment()->resolved());
}

} // namespace

const projects::Project* get_project(const Tolvex& tolvex, const Uuid& id) {
    for (const auto& project : tolvex.projects().projects) {
        if (project.id == id) {
            return &project;
        }
    }
    return nullptr;
}

projects::Project* get_project_mut(Tolvex& tolvex, const Uuid& id) {
    for (auto& project : tolvex.projects_mut().projects) {
        if (project.id == id) {
            return &project;
        }
    }
    return nullptr;
}

Result<void, AppError> change_registry(Tolvex& tolvex, const RegistryChange& change) {
    TolvexParts& p = tolvex.parts();
    // A full copy, so a callback may fail halfway through its edits without leaving a trace in the
    // live registry.
    projects::ProjectRegistry next = *p.projects;
    // An error from the callback returns here, before commit_registry is reached, and the
    // half-edited copy is dropped.
    TRY(change(next));
    return commit_registry(p, std::move(next));
}

rt::BroadcastReceiver<logs::LogEntry> subscribe_logs(const Tolvex& tolvex) {
    return tolvex.log_fanout()->subscribe();
}

rt::Awaitable<std::optional<git::BranchInfo>> git_branch(Tolvex& tolvex, Uuid id) {
    const projects::Project* project = get_project(tolvex, id);
    if (project == nullptr) {
        co_return std::nullopt;
    }
    // The path is copied out because the project pointer may dangle once the coroutine suspends.
    // The id is a by-value parameter for the same reason: the coroutine frame owns it.
    fs::path dir = project->path;
    auto env = login_child_env(tolvex);
    auto branch = co_await git::read_branch(std::move(dir), std::move(env));
    co_return branch;
}

rt::Awaitable<Result<std::optional<git::GitRemote>, AppError>> refresh_git_remote(Tolvex& tolvex, Uuid id) {
    const projects::Project* project = get_project(tolvex, id);
    if (project == nullptr) {
        co_return Err(AppError::project_not_found(id));
    }
    fs::path dir = project->path;
    auto env = login_child_env(tolvex);
    auto remote = co_await git::detect_remote(std::move(dir), std::move(env));
    // The registry may have changed while git ran.
    auto saved = change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, AppError> {
        // The lookup is repeated in the fresh copy; the pointer from before the wait must not be
        // used here. A project removed while git ran is reported as not found, and nothing is
        // saved.
        projects::Project* again = find_project_mut(next, id);
        if (again == nullptr) {
            return Err(AppError::project_not_found(id));
        }
        // Assigned even when no remote was detected, which clears one stored earlier.
        again->git = remote;
        return {};
    });
    if (!saved) {
        co_return Err(std::move(saved).error());
    }
    co_return remote;
}

void record_last_ran(Tolvex& tolvex, const Uuid& id) {
    // Without this check an unknown id would still cause a save, because the callback below
    // succeeds when it finds no project.
    if (get_project(tolvex, id) == nullptr) {
        return;
    }
    const rt::Clock* clock = tolvex.parts().clock;
    // The clock in the parts takes precedence when one is set; otherwise the system time is used.
    // It is read once, before the registry is copied and saved.
    const UtcTime now = clock != nullptr ? clock->utc_now() : UtcTime::now();
    // A successful save remembers the new modification time itself; after a
    // failed one the file is not ours, and an edit made to it by another
    // program must still be noticed.
    (void)change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, AppError> {
        if (projects::Project* project = find_project_mut(next, id)) {
            project->settings.last_ran_at = now;
        }
        return {};
    });
}

Result<void, AppError> refresh_project(Tolvex& tolvex, const Uuid& id) {
    TolvexParts& p = tolvex.parts();
    const fs::path project_dir = p.data_dir->project_dir(id);
    // Both variables carry results out of the callback: it runs before the save, while the icon
    // slot may only be touched after it.
    bool icon_gone = false;
    std::optional<PendingInferredIcon> pending;
    auto changed = change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, AppError> {
        const wrangler::WranglerFileReader wrangler_reader;
        // Runs on the copy, so facts that were refreshed before a later step fails never reach the
        // live registry.
        if (auto refreshed = next.refresh(id, *p.frameworks, wrangler_reader); !refreshed) {
            return Err(AppError::project(std::move(refreshed).error()));
        }
        projects::Project* project = find_project_mut(next, id);
        if (project == nullptr) {
            return Err(AppError::project_not_found(id));
        }
        std::optional<std::string> current_hash;
        if (project->inferred_icon) {
            current_hash = project->inferred_icon->source_sha256;
        }
        const auto found = project_appearance::infer(project->path, project->framework_id);
        // Assigned even when no colour was found, so a refresh can clear an old colour.
        // apply_inferred_appearance differs: it keeps the old one.
        project->inferred_color = found.color_hex;
        if (found.icon_path && found.icon_relative) {
            auto hash = appearance_store::file_sha256(*found.icon_path);
            // Both hashes must exist and match. A file that cannot be hashed, or a record without
            // an icon, counts as changed and goes on to staging, which reports its own failure.
            const bool unchanged = hash && current_hash && *hash == *current_hash;
            if (!unchanged) {
                auto staged = appearance_store::stage_for_slot(project_dir, appearance_store::IconSlot::Inferred,
                                                               *found.icon_path);
                if (!staged) {
                    return Err(AppError::appearance(std::move(staged).error()));
                }
                // Filled before the next statement overwrites inferred_icon, so that
                // pending->before holds the old record for a rollback.
                pending = PendingInferredIcon{id, std::move(*staged), project->inferred_icon};
                project->inferred_icon = projects::InferredIcon{*found.icon_relative, pending->staged.sha256};
            }
        } else if (project->inferred_icon) {
            // Only the record is cleared here. Deleting the file now would lose the icon if the
            // save then failed.
            project->inferred_icon.reset();
            icon_gone = true;
        }
        return {};
    });
    // Called before changed is checked, so that a copy staged ahead of a failed save is removed.
    // In that case it answers success, and the save's error is returned just below.
    if (auto settled = settle_inferred_icon(tolvex, std::move(pending), changed.has_value()); !settled) {
        return settled;
    }
    if (!changed) {
        return changed;
    }
    // Only once the file no longer names it.
    if (icon_gone) {
        appearance_store::delete_slot(project_dir, appearance_store::IconSlot::Inferred);
    }
    return {};
}

Result<void, AppError> set_custom_icon(Tolvex& tolvex, const Uuid& id, const fs::path& image) {
    // The copy becomes the project's icon only once the registry naming it
    // is on disk: a failed save leaves the icon shown as it was.
    std::optional<appearance_store::StagedIcon> staged;
    // Taken from the copy inside the callback and kept for the rollback; empty when the project
    // had no custom icon.
    std::optional<projects::CustomIcon> before;
    auto changed = change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, AppError> {
        // The project is looked up before the image is staged, so an unknown id leaves no staged
        // file behind.
        projects::Project* project = find_project_mut(next, id);
        if (project == nullptr) {
            return Err(AppError::project_not_found(id));
        }
        auto copied = appearance_store::stage_for_slot(tolvex.data_dir().project_dir(id),
                                                       appearance_store::IconSlot::Custom, image);
        if (!copied) {
            return Err(AppError::appearance(std::move(copied).error()));
        }
        staged = std::move(*copied);
        before = project->settings.custom_icon;
        // The hash comes from the staged copy, so the record describes the bytes that will fill
        // the slot even if the source image changes later.
        project->settings.custom_icon = projects::CustomIcon{lossy_path(image), staged->sha256};
        return {};
    });
    if (!changed) {
        // staged is empty when the callback itself refused the change, and set when the save
        // failed afterwards; only the second case has a file to discard.
        if (staged) {
            appearance_store::discard_staged(*staged);
        }
        return changed;
    }
    if (auto committed = appearance_store::commit_staged(*staged); !committed) {
        // The slot still shows the icon before: so does the registry again.
        (void)change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, AppError> {
            // The rollback is a second full change with its own save, so that projects.json names
            // the old icon again too. Its result is ignored: the caller gets the error that made
            // it necessary.
            if (projects::Project* project = find_project_mut(next, id)) {
                project->settings.custom_icon = before;
            }
            return {};
        });
        return Err(AppError::appearance(std::move(committed).error()));
    }
    return {};
}

Result<void, AppError> clear_custom_icon(Tolvex& tolvex, const Uuid& id) {
    auto changed = change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, AppError> {
        projects::Project* project = find_project_mut(next, id);
        if (project == nullptr) {
            return Err(AppError::project_not_found(id));
        }
        // Resetting an absent icon is harmless: the registry is still saved, and the slot is still
        // deleted below.
        project->settings.custom_icon.reset();
        return {};
    });
    if (!changed) {
        return changed;
    }
    // Only once the file no longer names it.
    appearance_store::delete_slot(tolvex.data_dir().project_dir(id), appearance_store::IconSlot::Custom);
    return {};
}

void update_registry_mtime(Tolvex& tolvex) {
    TolvexParts& p = tolvex.parts();
    // Hands over the daemon's registry as what the file now holds, so call it only when the two
    // match, right after a write.
    p.projects_disk.written(tolvex.data_dir().projects_path(), *p.projects);
}

void sync_registry_if_changed(Tolvex& tolvex) {
    TolvexParts& p = tolvex.parts();
    const fs::path path = p.data_dir->projects_path();
    // Taken before the file is read. If another program writes between the two steps, the
    // remembered stamp is the older one, and the next call sees a difference and loads again.
    const auto on_disk = document_stamp(path);
    // Without a stamp there is nothing to compare, so a missing or unreadable file never empties
    // the registry in memory.
    if (!on_disk) {
        return;
    }
    // When no stamp is remembered yet the comparison is skipped and the file is loaded.
    if (p.projects_disk.stamp && *p.projects_disk.stamp == *on_disk) {
        return;
    }
    // A file that does not load is left where it is (the user may be in the
    // middle of editing it), so it can be repaired and read on a later call.
    auto loaded = persistence::try_load_document<projects::ProjectRegistry>(path, persistence::OnDamage::LeaveInPlace);
    if (!loaded) {
        // The specific reason may be null; the log line then falls back to the error's general
        // text.
        const std::string* reason = loaded.error().reason();
        try_log_infra_via(tolvex.log_sender(), logs::LogLevel::Warn,
                          "[Tolvex] keeping current roster; projects.json reload failed: " +
                              (reason != nullptr ? *reason : loaded.error().display()));
        return;
    }
    // Stored before the loop below changes the projects: this has to be the file's own content,
    // not the refreshed version of it.
    p.projects_disk.as_saved = *loaded;
    const wrangler::WranglerFileReader wrangler_reader;
    for (auto& project : loaded->projects) {
        (void)loaded->refresh(project.id, *p.frameworks, wrangler_reader);
        // What a running project was started with lives only in memory; the
        // file never carries it, and restart-required tracking needs it.
        if (const projects::Project* before = get_project(tolvex, project.id)) {
            // get_project still sees the old registry here, because the loaded one replaces it
            // only after the loop. Swapping earlier would lose the settings of running projects.
            project.running_settings = before->running_settings;
        }
    }
    *p.projects = std::move(*loaded);
    // Set last, so a load that failed above keeps the old stamp and is retried.
    p.projects_disk.stamp = on_disk;
}

std::optional<PendingInferredIcon> apply_inferred_appearance(const Tolvex& tolvex, projects::ProjectRegistry& registry,
                                                             const Uuid& id,
                                                             const project_appearance::InferredAppearance& appearance) {
    std::optional<PendingInferredIcon> pending;
    projects::Project* project = find_project_mut(registry, id);
    // An unknown id returns before anything is staged, so there is nothing to settle.
    if (project == nullptr) {
        return pending;
    }
    if (appearance.icon_path && appearance.icon_relative) {
        auto staged = appearance_store::stage_for_slot(tolvex.data_dir().project_dir(id),
                                                       appearance_store::IconSlot::Inferred, *appearance.icon_path);
        if (!staged) {
            // A failed copy is only logged, whereas refresh_project returns it as an error. The
            // colour and the inferred mark below are still applied.
            try_log_infra_via(tolvex.log_sender(), logs::LogLevel::Warn,
                              "[appearance] icon copy failed for project " + id.to_string() +
                                  " (source=" + lossy_path(*appearance.icon_path) + "): " + staged.error().display());
        } else {
            // The old record is captured here, before the next statement replaces it, so
            // settle_inferred_icon can restore it.
            pending = PendingInferredIcon{id, std::move(*staged), project->inferred_icon};
            project->inferred_icon = projects::InferredIcon{*appearance.icon_relative, pending->staged.sha256};
        }
    }
    // Finding no colour leaves an earlier one in place.
    if (appearance.color_hex) {
        project->inferred_color = appearance.color_hex;
    }
    project->appearance_inferred = true;
    return pending;
}

Result<void, AppError> settle_inferred_icon(Tolvex& tolvex, std::optional<PendingInferredIcon> pending, bool saved) {
    // No pending icon means the change staged none, and callers may pass that straight through.
    if (!pending) {
        return {};
    }
    if (!saved) {
        appearance_store::discard_staged(pending->staged);
        // Success here means only that the cleanup was done; the caller still holds the save's
        // error and has to report it.
        return {};
    }
    if (auto committed = appearance_store::commit_staged(pending->staged); !committed) {
        // The slot still shows the icon before: so does the registry again.
        (void)change_registry(tolvex, [&](projects::ProjectRegistry& next) -> Result<void, AppError> {
            // Looked up again because this is a new copy of the registry; a project that has since
            // gone is skipped.
            if (projects::Project* project = find_project_mut(next, pending->id)) {
                project->inferred_icon = pending->before;
            }
            return {};
        });
        return Err(AppError::appearance(std::move(committed).error()));
    }
    return {};
}

ServiceResolver installed_service_resolver(const Tolvex& tolvex) {
    std::shared_ptr<services::ServiceManager> manager = tolvex.service_manager();
    // The lambda owns a share of the manager, so the resolver stays usable independently of the
    // tolvex reference it was made from.
    return [manager](const services::ServiceSpec& spec) { return manager->resolve_installed(spec); };
}

rt::Awaitable<std::map<std::string, std::vector<std::string>>> services_used_by_projects(const Tolvex& tolvex) {
    // Kept as a local in the coroutine frame because the overload below takes the resolver by
    // reference and uses it across its own waits.
    const ServiceResolver resolve = installed_service_resolver(tolvex);
    auto used = co_await services_used_by_projects(tolvex, resolve);
    co_return used;
}

rt::Awaitable<std::map<std::string, std::vector<std::string>>>
services_used_by_projects(const Tolvex& tolvex, const ServiceResolver& resolve) {
    const std::vector<ProjectLinks> resolved = co_await resolve_project_links(tolvex, resolve);
    co_return services_used_by_projects(tolvex, resolved);
}

rt::Awaitable<std::vector<ProjectLinks>> resolve_project_links(const Tolvex& tolvex, const ServiceResolver& resolve) {
    // Copied first: resolving awaits.
    std::vector<std::tuple<Uuid, std::string, std::vector<services::ServiceSpec>>> specs;
    for (const auto& project : tolvex.projects().projects) {
        // Projects whose services are unset are left out. One with an empty list is kept and
        // yields an entry without links.
        if (project.settings.services) {
            specs.emplace_back(project.id, project.name, *project.settings.services);
        }
    }
    std::vector<ProjectLinks> out;
    out.reserve(specs.size());
    for (auto& [id, name, project_specs] : specs) {
        ProjectLinks project{id, std::move(name), {}};
        for (auto& spec : project_specs) {
            // spec is passed by reference and must stay intact until the wait ends, so it is moved
            // into the result only afterwards. Links are resolved one at a time, which keeps them
            // in the project's order.
            auto ref = co_await resolve(spec);
            project.links.emplace_back(std::move(spec), std::move(ref));
        }
        out.push_back(std::move(project));
    }
    co_return out;
}

std::map<std::string, std::vector<std::string>> services_used_by_projects(const Tolvex& tolvex,
                                                                          const std::vector<ProjectLinks>& resolved) {
    const std::shared_ptr<ReportedServiceLinks> reported = tolvex.parts().reported_service_links;
    std::vector<std::pair<std::string, std::vector<services::ServiceRef>>> refs_by_project;
    for (const auto& project : resolved) {
        std::vector<services::ServiceRef> refs;
        for (const auto& [spec, ref] : project.links) {
            // A link that did not resolve adds no reference, but the project's other links still
            // count.
            if (ref) {
                refs.push_back(*ref);
                continue;
            }
            std::string spec_text = spec.display();
            // The set of reported pairs is shared, so the lock covers both the insertion and the
            // log call. It is taken only for unresolved links and released at the end of each
            // iteration.
            const std::lock_guard lock(reported->mutex);
            // emplace reports true only for a new pair. A project "shop" with an unresolved
            // "redis" is logged on the first call and stays silent on later ones. The pair uses
            // the name, so projects sharing a name share the warning.
            if (reported->pairs.emplace(project.name, spec_text).second) {
                try_log_infra_via(tolvex.log_sender(), logs::LogLevel::Warn,
                                  "[tolvex-services] services_used_by_projects: project '" + project.name +
                                      "' references service spec '" + spec_text + "' that did not resolve (" +
                                      ref.error() + "); attribution skipped");
            }
        }
        // Added even when refs is empty, so each resolved project is passed on in its original
        // order.
        refs_by_project.emplace_back(project.name, std::move(refs));
    }
    return daemon::services_used_by_projects(refs_by_project);
}

} // namespace tolvex::app
