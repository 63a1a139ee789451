/*
 * Weighs two kinds of evidence and returns at the first that settles the dialect: declared
 * versions, then files on disk, so the disk is not asked once a declaration answers.
 */
#include "core/toolchain/yarn_dialect.hpp"

#include "core/frameworks/lockfile.hpp"
#include "core/toolchain/version.hpp"

#include <system_error>

namespace tolvex::toolchain {

namespace fs = std::filesystem;

std::optional<bool> yarn_dialect_known(const Declarations& declarations, const fs::path& project_dir,
                                       const std::optional<fs::path>& home) {
    for (const Declaration* d : declarations.all()) {
        std::optional<std::string> version;
        if (const auto* named = d->spec.as<DeclaredSpec::Named>(); named && named->manager == PackageManager::Yarn) {
            version = named->version;
        } else if (const auto* release = d->spec.as<DeclaredSpec::ReleaseFile>()) {
            version = release->version;
        }
        if (version) {
            // A range that admits both dialects gives none, so the loop goes on to the next
            // declaration.
            if (const auto berry = is_berry_requirement(*version)) {
                return berry;
            }
        }
    }
    for (const auto& root : search_roots(project_dir, home)) {
        std::error_code ec;
        if (fs::exists(fs::status(root / ".yarnrc.yml", ec))) {
            return true;
        }
        if (fs::exists(fs::status(root / "yarn.lock", ec))) {
            // The nearest yarn.lock ends the search; farther roots are not asked, even for a
            // .yarnrc.yml.
            return frameworks::is_yarn_berry(root);
        }
    }
    return std::nullopt;
}

} // namespace tolvex::toolchain
