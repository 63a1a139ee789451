/*
 * Names a project's package manager from the lockfile in its directory, and tells a Berry
 * yarn.lock from a classic one by its opening bytes.
 */
#include "core/frameworks/lockfile.hpp"

#include "core/persistence/bounded_read.hpp"

#include <array>
#include <system_error>

namespace tolvex::frameworks {

namespace {

// A Berry lockfile opens with its metadata block; this much is read to find it.
constexpr std::size_t kYarnBerrySniffBytes = 8192;

} // namespace

std::optional<DetectedLockfile> detect_lockfile_with_name(const std::filesystem::path& project_dir) {
    // The order decides when several lie side by side: with both bun.lock and package-lock.json
    // the answer is Bun.
    static constexpr std::array<DetectedLockfile, 5> kLockfiles = {{
        {PackageManager::Pnpm, "pnpm-lock.yaml"},
        {PackageManager::Bun, "bun.lockb"},
        {PackageManager::Bun, "bun.lock"},
        {PackageManager::Yarn, "yarn.lock"},
        {PackageManager::Npm, "package-lock.json"},
    }};
    for (const auto& lockfile : kLockfiles) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::status(project_dir / lockfile.name, ec))) {
            return lockfile;
        }
    }
    return std::nullopt;
}

bool is_yarn_berry(const std::filesystem::path& dir) {
    auto head = bounded_read::read_prefix_capped(dir / "yarn.lock", kYarnBerrySniffBytes);
    return head && is_yarn_berry_text(*head);
}

bool is_yarn_berry_text(std::string_view text) {
    // Cut here as well, so a text read whole and one read as a prefix get the same answer; a
    // marker past the limit counts in neither.
    return text.substr(0, kYarnBerrySniffBytes).find("__metadata:") != std::string_view::npos;
}

} // namespace tolvex::frameworks
