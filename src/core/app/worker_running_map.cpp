#include "core/app/derived_stacks.hpp"

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/projects/registry.hpp"
#include "core/wrangler/project_reader.hpp"

#include <sys/stat.h>

#include <optional>

namespace tolvex::app {

namespace {

// The file's modification time; none when it cannot be read or lies before
// the epoch.
std::optional<projects::MtimeStamp> worker_config_stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    return projects::MtimeStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Brings the project's recorded Worker name up to date with its
// configuration file.
void refresh_worker_name(projects::Project& project, const projects::WranglerConfigReader& reader) {
    const auto file = reader.find_config_file(project.path);
    if (!file) {
        project.wrangler_name.reset();
        project.wrangler_config_mtime.reset();
        return;
    }
    const auto stamp = worker_config_stamp(*file);
    if (stamp && project.wrangler_config_mtime && *stamp == *project.wrangler_config_mtime) {
        return;
    }
    if (!stamp && !project.wrangler_config_mtime) {
        project.wrangler_name.reset();
        return;
    }
    auto [name, read_stamp] = projects::compute_wrangler_name_and_mtime(project.framework_id, project.path, reader);
    project.wrangler_name = std::move(name);
    project.wrangler_config_mtime = read_stamp;
}

} // namespace

std::map<std::string, bool> cloudflare_worker_running_map(Tolvex& tolvex) {
    constexpr std::string_view worker_framework = "cloudflare-worker";
    const wrangler::WranglerFileReader reader;
    auto& roster = tolvex.projects_mut().projects;
    for (auto& project : roster) {
        if (project.framework_id == worker_framework) {
            refresh_worker_name(project, reader);
        }
    }
    const RunningProjects& running = tolvex.parts().running;
    std::map<std::string, bool> out;
    for (const auto& project : roster) {
        if (project.framework_id == worker_framework && project.wrangler_name) {
            out[*project.wrangler_name] = running.contains(project.id);
        }
    }
    return out;
}

} // namespace tolvex::app
