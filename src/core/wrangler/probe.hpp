#pragma once

// A project's own Wrangler: the wrangler package in the node_modules of the
// project directory or of one of its seven nearest ancestors.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::wrangler::probe {

// The part of a package.json that is read.
struct InstalledPackage {
    std::optional<std::string> version;
};

struct ProjectWrangler {
    // As written in its package.json (not trimmed).
    std::string version;
    // The directory whose node_modules holds it.
    std::filesystem::path root;
    friend bool operator==(const ProjectWrangler&, const ProjectWrangler&) = default;
};

// `<dir>/node_modules/wrangler/package.json`
std::filesystem::path manifest_in(const std::filesystem::path& dir);

// Looks at the project directory and its seven nearest ancestors for the
// first whose wrangler manifest is a regular file (links followed), and reads
// only that one. None when there is none, or when it is larger than 4 MiB, is
// not a JSON object of the right shape, or its version is missing or blank.
// Whether the launcher exists is the caller's concern. Blocking file I/O.
std::optional<ProjectWrangler> project_wrangler(const std::filesystem::path& project_dir);
std::optional<std::string> project_wrangler_version(const std::filesystem::path& project_dir);

} // namespace tolvex::wrangler::probe
