#pragma once

// What resolving a tool yields: the executable with its leading arguments
// and where it came from, or every place that was searched in vain.

#include "core/toolchain/declared.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::toolchain {

enum class ToolSource {
    // node, npm, npx or corepack of the project's runtime.
    ManagedNode,
    // Another program in the runtime's bin directory (a global install).
    ManagedNodeGlobal,
    // The project's node_modules/.bin.
    ProjectBin,
    // A directory of the user's PATH.
    UserPath,
    // A tool this system installed under tools/node.
    ManagedInstall,
    // A yarn release the project commits and names in .yarnrc.yml.
    YarnRelease,
    // The caller gave a path rather than a bare name.
    Explicit,
};

struct ToolResolution {
    std::filesystem::path path;
    // Leading arguments before the caller's own: empty, or the script when
    // `path` is the runtime's node.
    std::vector<std::string> args;
    ToolSource source = ToolSource::ManagedNode;

    // The program and `args` followed by `extra`.
    std::pair<std::filesystem::path, std::vector<std::string>> argv(std::vector<std::string> extra) const;

    friend bool operator==(const ToolResolution&, const ToolResolution&) = default;
};

struct SearchedPlace {
    // A directory (or, for an explicit path and a missing yarn release, the
    // file itself) with the source it would have produced.
    struct Dir {
        std::filesystem::path path;
        ToolSource source = ToolSource::ManagedNode;
        friend bool operator==(const Dir&, const Dir&) = default;
    };
    // The user's PATH as a whole.
    struct UserPath {
        std::size_t entries = 0;
        friend bool operator==(const UserPath&, const UserPath&) = default;
    };
    std::variant<Dir, UserPath> value;

    // The path, or "your PATH (N entries)" ("1 entry").
    std::string display() const;

    friend bool operator==(const SearchedPlace&, const SearchedPlace&) = default;
};

struct Unresolved {
    std::string program;
    std::filesystem::path project_dir;
    std::vector<SearchedPlace> searched;
    // Where the tool would normally be.
    std::filesystem::path fallback;
    // The declaration that names this program, for remediations.
    std::optional<Declaration> declared;

    // "nowhere", "a", "a and b", "a, b, and c".
    std::string describe_searched() const;

    friend bool operator==(const Unresolved&, const Unresolved&) = default;
};

} // namespace tolvex::toolchain
