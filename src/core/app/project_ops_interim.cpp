// The registry operations the running projects need, until the application
// object's registry operations land with their own module.

#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"

#include <sys/stat.h>

namespace tolvex::app {

// Follows symbolic links, so for a linked projects.json it is the target's time that counts. Any
// stat failure gives no time.
std::optional<UtcTime> file_modification_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
    // type. Example: 2 s and 5 ns give 2000000005.
    return UtcTime::from_unix_nanos(std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
}

const projects::Project* get_project(const Tolvex& tolvex, const Uuid& id) { return tolvex.projects().get(id); }

projects::Project* get_project_mut(Tolvex& tolvex, const Uuid& id) { return tolvex.projects_mut().get_mut(id); }

Result<void, AppError> persist_registry(Tolvex& tolvex) {
    auto saved = tolvex.projects().save(tolvex.data_dir().projects_path());
    if (!saved) {
        // Only the error's text is carried over, and returning here leaves the remembered
        // modification time untouched.
        return Err(AppError::project(AnyError::message(saved.error().display())));
    }
    update_registry_mtime(tolvex);
    return {};
}

void update_registry_mtime(Tolvex& tolvex) {
    tolvex.parts().projects_mtime = file_modification_time(tolvex.data_dir().projects_path());
}

void record_last_ran(Tolvex& tolvex, const Uuid& id) {
    projects::Project* project = get_project_mut(tolvex, id);
    if (project == nullptr) {
        // An unknown id returns before anything is written.
        return;
    }
    project->settings.last_ran_at = UtcTime::now();
    (void)persist_registry(tolvex);
    update_registry_mtime(tolvex);
}

} // namespace tolvex::app
