#pragma once

// Which executable runs a tool (node, npm, npx, corepack, a package manager,
// Wrangler, any command-line tool) for a project, searched in a fixed
// order: the runtime's own programs, the project's node_modules/.bin, the
// user's PATH without this system's shims, the runtime's global bin
// directory, a yarn release the project commits, then tools this system
// installed itself. A failure lists every place searched.

#include "core/base/result.hpp"
#include "core/environment/store.hpp"
#include "core/path_env/path_env.hpp"
#include "core/process/exec.hpp"
#include "core/toolchain/declared.hpp"
#include "core/toolchain/resolve_types.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::toolchain {

// A tool name and an exact version (compared as text) that a context
// prefers over other copies.
struct PreferredManaged {
    std::string tool;
    std::string version;
    friend bool operator==(const PreferredManaged&, const PreferredManaged&) = default;
};

// What resolution needs for one project. Borrows the project directory, the
// runtime and the environment, which must outlive it.
class ToolContext {
public:
    // PATH from the environment without the data directory's shims and bin;
    // the declarations read for the project; tools_root =
    // <data_dir>/tools/node; no preference.
    ToolContext(const std::filesystem::path& project_dir, const environment::ResolvedEnvironment& env,
                const exec::InstalledNode& node, const std::filesystem::path& data_dir);

    // The context with `preferred` set, replacing an earlier preference.
    ToolContext preferring(PreferredManaged preferred) &&;

    // `program` is a bare name or a path.
    Result<ToolResolution, Unresolved> resolve(std::string_view program) const;

    // The managed install of `program` at exactly `version`, or the highest
    // version when none is asked for (whatever its generation, for yarn too).
    std::optional<ToolResolution> managed_install(std::string_view program,
                                                  const std::optional<std::string>& version) const;

    // The environment a resolved tool runs with, composed as every child's
    // is (the daemon variables the environment holds, without the exec
    // nesting counter): PATH starts with the runtime's bin directory, then
    // the tool's own directory (when it runs without leading arguments),
    // then the rest of the login PATH; NODE_EXTRA_CA_CERTS from the active
    // certificate bundle.
    std::map<std::string, std::string> child_env(const std::optional<ToolResolution>& resolution) const;

    const std::filesystem::path& project_dir() const { return *project_dir_; }
    // The project's Node.js runtime.
    const exec::InstalledNode& node() const { return *node_; }
    const path_env::PathList& path() const { return path_; }
    const std::filesystem::path& tools_root() const { return tools_root_; }
    const Declarations& declarations() const { return declarations_; }
    const std::optional<PreferredManaged>& preferred() const { return preferred_; }

private:
    std::filesystem::path runtime_bin() const { return node_->path / "bin"; }

    // managed_install; when no version is asked for and `yarn_berry` is
    // given, only the versions of that yarn generation (2 and later for
    // Berry, 1 and earlier for classic) count.
    std::optional<ToolResolution> managed_search(std::string_view program, const std::optional<std::string>& version,
                                                 std::optional<bool> yarn_berry) const;

    const std::filesystem::path* project_dir_;
    const exec::InstalledNode* node_;
    const environment::ResolvedEnvironment* env_;
    path_env::PathList path_;
    std::filesystem::path tools_root_;
    Declarations declarations_;
    std::optional<PreferredManaged> preferred_;
};

// `path` without the entries naming <data_dir>/shims and <data_dir>/bin.
path_env::PathList scrub_shims(path_env::PathList path, const std::filesystem::path& data_dir);

// The entry names of `dir` in listing order, without names that begin with
// "." or are not UTF-8; empty when it cannot be listed.
std::vector<std::string> read_dir_names(const std::filesystem::path& dir);

} // namespace tolvex::toolchain
