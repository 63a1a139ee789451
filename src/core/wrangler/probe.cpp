/*
 * Climbs from a directory towards the root until a wrangler manifest turns up, then parses that
 * one file for its version. project_wrangler does the walk and returns the version with the
 * directory it was found in; project_wrangler_version runs the same walk and keeps only the
 * version. Failures come back as none, so a caller cannot tell a missing manifest from an unusable
 * one.
 */
#include "core/wrangler/probe.hpp"

#include "core/base/json.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/runtime/runtime_thread.hpp"
#include "core/semver/semver.hpp"

#include <sys/stat.h>

namespace tolvex::wrangler::probe {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxManifestSize = 4194304;
// The project directory and its seven nearest ancestors.
constexpr int kDirsToSearch = 8;

Result<InstalledPackage, json::DecodeError> read_package(const json::Value& value) {
    static const auto record =
        json::Record<InstalledPackage>("InstalledPackage").optional("version", &InstalledPackage::version);
    return record.read(value);
}

// A directory or a dangling link fails here, so the search goes on to the parent.
bool regular_file_at(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

fs::path manifest_in(const fs::path& dir) {
    return dir / "node_modules" / "wrangler" / "package.json";
}

std::optional<ProjectWrangler> project_wrangler(const fs::path& project_dir) {
    rt::blocking_step("look for a project's own Wrangler");
    fs::path dir = project_dir;
    for (int i = 0; i < kDirsToSearch; ++i) {
        const fs::path manifest = manifest_in(dir);
        if (regular_file_at(manifest)) {
            // Only the nearest manifest counts, even when it is unusable.
            auto bytes = bounded_read::read_file_capped(manifest, kMaxManifestSize);
            if (!bytes || !*bytes) {
                return std::nullopt;
            }
            auto value = json::parse(**bytes);
            if (!value) {
                return std::nullopt;
            }
            auto package = read_package(*value);
            // Trimmed only for this test: the version returned keeps its blanks.
            if (!package || !package->version || semver::trim_js_space(*package->version).empty()) {
                return std::nullopt;
            }
            return ProjectWrangler{std::move(*package->version), dir};
        }
        // The parent of / is / itself, which the second test catches. Only the path's text is
        // climbed: a relative app/web is tried, then app, and there it stops.
        if (!dir.has_parent_path() || dir.parent_path() == dir) {
            break;
        }
        dir = dir.parent_path();
    }
    return std::nullopt;
}

std::optional<std::string> project_wrangler_version(const fs::path& project_dir) {
    auto found = project_wrangler(project_dir);
    if (!found) {
        return std::nullopt;
    }
    return std::move(found->version);
}

} // namespace tolvex::wrangler::probe
