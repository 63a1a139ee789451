/*
 * Works out the web page that holds a dependency's release notes. The repository and then the
 * homepage in the installed package's own package.json are searched for a GitHub owner and
 * repository; if one is found the link leads to its releases, otherwise to the package's version
 * list on npm. The link is built from text alone, without a network request, so the page may not
 * exist.
 */
#include "core/dependencies/changelog.hpp"

#include "core/base/text.hpp"
#include "core/dependencies/manager.hpp"
#include "core/dependencies/validation.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/semver/semver.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tolvex::dependencies {

namespace {

// An installed package's manifest is read up to this size.
constexpr std::size_t kMaxInstalledManifestBytes = 4 * 1024 * 1024;

} // namespace

std::optional<std::pair<std::string, std::string>> parse_owner_repo(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    // The fragment has to go before the suffix is tested: "owner/repo.git#main" first becomes
    // "owner/repo.git" and then "owner/repo".
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        text = text.substr(0, hash);
    }
    while (text.ends_with(".git")) {
        text.remove_suffix(4);
    }
    const auto first = text.find('/');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view owner = text.substr(0, first);
    std::string_view repo = text.substr(first + 1);
    // Deeper path segments are dropped, so "owner/repo/tree/main" still gives owner and repo. In
    // "owner//x" the second segment is empty, which the check below refuses.
    if (const auto second = repo.find('/'); second != std::string_view::npos) {
        repo = repo.substr(0, second);
    }
    if (owner.empty() || repo.empty()) {
        return std::nullopt;
    }
    return std::pair{std::string(owner), std::string(repo)};
}

std::optional<std::pair<std::string, std::string>> parse_github_string(std::string_view raw) {
    const std::string_view text = trim(raw);
    const std::string host(kCodeHostName);
    const std::array<std::string, 9> prefixes{
        "github:",
        "git@" + host + ":",
        "https://" + host + "/",
        "http://" + host + "/",
        "git+https://" + host + "/",
        "git+http://" + host + "/",
        "git://" + host + "/",
        "git+ssh://git@" + host + "/",
        "ssh://git@" + host + "/",
    };
    // The first matching prefix decides. When no owner and repository follow it the result is
    // empty, and the shorthand below is not tried.
    for (const auto& prefix : prefixes) {
        if (text.starts_with(prefix)) {
            return parse_owner_repo(text.substr(prefix.size()));
        }
    }
    // What still looks like an address here belongs to a form not listed above and must not reach
    // the shorthand rule: "git@example:owner/repo" has exactly one slash and would give the owner
    // "git@example:owner".
    if (text.find("://") != std::string_view::npos || text.find('@') != std::string_view::npos ||
        text.starts_with("git")) {
        return std::nullopt;
    }
    // The bare "owner/repo" shorthand needs exactly one slash, so "owner/repo/" gives nothing.
    if (std::count(text.begin(), text.end(), '/') == 1) {
        return parse_owner_repo(text);
    }
    return std::nullopt;
}

// A missing, oversized or malformed manifest gives empty signals and not an error, which leads the
// caller to the npm page. `package` becomes part of a path, so the caller validates it first.
RepoSignals read_installed_repo_signals(const std::filesystem::path& project_dir, std::string_view package) {
    RepoSignals signals;
    const auto bytes = bounded_read::read_file_capped(
        project_dir / "node_modules" / std::string(package) / "package.json", kMaxInstalledManifestBytes);
    // Two layers are checked: the read may fail, or succeed without yielding any content.
    if (!bytes || !*bytes) {
        return signals;
    }
    // With exceptions turned off, invalid JSON comes back as a discarded value instead of being
    // thrown.
    const auto doc = nlohmann::json::parse(**bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return signals;
    }
    if (const auto it = doc.find("repository"); it != doc.end()) {
        if (it->is_string()) {
            signals.repository = it->get<std::string>();
        } else if (it->is_object()) {
            if (const auto url = it->find("url"); url != it->end() && url->is_string()) {
                signals.repository = url->get<std::string>();
            }
        }
    }
    if (const auto it = doc.find("homepage"); it != doc.end() && it->is_string()) {
        signals.homepage = it->get<std::string>();
    }
    return signals;
}

std::string resolve_changelog_url(const std::optional<std::string>& repository,
                                  const std::optional<std::string>& homepage, std::string_view package,
                                  std::string_view target_version) {
    std::optional<std::pair<std::string, std::string>> owner_repo;
    if (repository) {
        owner_repo = parse_github_string(*repository);
    }
    // The homepage counts only when the repository is absent or not recognised. A homepage that
    // ends in "#readme" still works, since parse_owner_repo cuts the fragment.
    if (!owner_repo && homepage) {
        owner_repo = parse_github_string(*homepage);
    }
    if (!owner_repo) {
        return std::string(kNpmWebsiteBase) + "/package/" + std::string(package) + "?activeTab=versions";
    }
    const std::string base = std::string(kCodeHostBase) + "/" + owner_repo->first + "/" + owner_repo->second;
    // Only a full version gets a tag link: "1.2.3" ends in "/releases/tag/v1.2.3", while a tag
    // name such as "latest" gets the list of releases.
    if (semver::Version::parse(target_version)) {
        return base + "/releases/tag/v" + std::string(target_version);
    }
    return base + "/releases";
}

Result<std::string, DependencyError> DependencyManager::dependency_changelog_url(const std::filesystem::path& project_dir,
                                                                                 std::string_view package,
                                                                                 std::string_view target_version) const {
    TRY(validate_package_name(package));
    const RepoSignals signals = read_installed_repo_signals(project_dir, package);
    std::string url = resolve_changelog_url(signals.repository, signals.homepage, package, target_version);
    // Worked out from the finished URL, for the log line only. The tag form is tested first
    // because it contains "/releases" as well.
    const char* description = url.find("/releases/tag/") != std::string::npos ? "github tag"
                              : url.find("/releases") != std::string::npos    ? "github releases"
                                                                              : "npm versions";
    log(logs::LogLevel::Debug, "changelog '" + std::string(package) + "@" + std::string(target_version) +
                                   "' resolved to " + url + " (" + description + ")");
    return url;
}

} // namespace tolvex::dependencies
