#pragma once

// Where a dependency's release notes are: the release page of the target
// version (or the releases list) on the code-hosting service when the
// installed package names a repository there, else the package's versions
// page on the npm website. Only addresses are formed; neither site is
// contacted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex::dependencies {

inline constexpr std::string_view kCodeHostBase = "https://github.com";
inline constexpr std::string_view kCodeHostName = "github.com";
inline constexpr std::string_view kNpmWebsiteBase = "https://www.npmjs.com";

struct RepoSignals {
    std::optional<std::string> repository;
    std::optional<std::string> homepage;
};

// The repository ("repository" as a string, or its "url") and "homepage" of
// node_modules/{package}/package.json; neither when the file is missing or
// unreadable. The name must have been validated.
RepoSignals read_installed_repo_signals(const std::filesystem::path& project_dir, std::string_view package);

std::string resolve_changelog_url(const std::optional<std::string>& repository,
                                  const std::optional<std::string>& homepage, std::string_view package,
                                  std::string_view target_version);

// (owner, repository) of a reference to the code-hosting service.
std::optional<std::pair<std::string, std::string>> parse_github_string(std::string_view text);
std::optional<std::pair<std::string, std::string>> parse_owner_repo(std::string_view text);

} // namespace tolvex::dependencies
