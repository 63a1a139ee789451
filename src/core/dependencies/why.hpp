#pragma once

// Why a package is installed: the chains of packages from the project (or
// a workspace root) down to it, read from the package manager's own "why"
// output.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/dependencies/error.hpp"


#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::dependencies {

struct DepNode {
    std::string name;
    std::optional<std::string> version;
    bool is_dev = false;
    bool is_optional = false;
    bool is_root = false;

    friend bool operator==(const DepNode&, const DepNode&) = default;
};

struct DepPath {
    // From the root (first) to the package asked about (last).
    std::vector<DepNode> nodes;

    friend bool operator==(const DepPath&, const DepPath&) = default;
};

struct DependencyWhy {
    std::string package;
    std::optional<std::string> installed_version;
    std::vector<DepPath> paths;

    friend bool operator==(const DependencyWhy&, const DependencyWhy&) = default;
};

// Absent versions are written as null.
template <json::JsonType J>
J to_json(const DepNode& node);
template <json::JsonType J>
J to_json(const DepPath& path);
template <json::JsonType J>
J to_json(const DependencyWhy& why);

// A path holds the root and at most this many packages below it.
inline constexpr std::size_t kMaxWhyDepth = 256;

// npm's JSON tree for the package; Json when the output is not JSON.
Result<std::vector<DepPath>, DependencyError> parse_npm_why(std::string_view output, std::string_view package);
// pnpm's JSON array of roots; Json when the output is not a JSON array.
Result<std::vector<DepPath>, DependencyError> parse_pnpm_why(std::string_view output, std::string_view package);
// yarn's line-per-object stream: each informative reason is a one-node path.
std::vector<DepPath> parse_yarn_why(std::string_view output);

} // namespace tolvex::dependencies
