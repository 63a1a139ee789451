#pragma once

// The environment a child program starts with. No child inherits the
// daemon's environment: it gets the daemon's own variables without the exec
// nesting counter, with PATH taken from the user's login shell, and for
// Node.js programs the runtime's and the tool's directories first and the
// active certificate bundle.

#include "core/environment/records.hpp"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::environment {

// The exec nesting counter; never handed to a child.
inline constexpr std::string_view kExecDepthVar = "TOLVEX_EXEC_DEPTH";

// One child's variables, by name in ascending byte order; a plain value
// that its caller may extend before the child starts.
class ChildEnv {
public:
    ChildEnv() = default;
    explicit ChildEnv(VarMap vars) : vars_(std::move(vars)) {}

    // The general child environment: the effective PATH rendered unexpanded.
    static ChildEnv from_resolved(const ResolvedEnvironment& env);

    // For a program run with the Node.js runtime installed in
    // `node_install_dir`: its bin directory first, then `tool_dir` when
    // given, then the rest of the effective PATH (each directory once), and
    // NODE_EXTRA_CA_CERTS when a bundle is given.
    static ChildEnv for_node(const ResolvedEnvironment& env, const std::filesystem::path& node_install_dir,
                             const std::optional<std::filesystem::path>& tool_dir,
                             const std::optional<std::filesystem::path>& ca_bundle);

    // for_node with the certificate bundle active at this moment.
    static ChildEnv for_node_with_active_ca(const ResolvedEnvironment& env,
                                            const std::filesystem::path& node_install_dir,
                                            const std::optional<std::filesystem::path>& tool_dir);

    // Inserts or replaces one variable.
    ChildEnv& set(std::string_view name, std::string value);

    // The HOME of this map (the daemon's own, not the captured one).
    std::optional<std::string> home() const;

    // Removes each listed variable that is present.
    ChildEnv without(std::initializer_list<std::string_view> names) &&;

    const VarMap& vars() const& { return vars_; }
    VarMap into_vars() && { return std::move(vars_); }

private:
    VarMap vars_;
};

// The one composition rule: the daemon's own variables, without the exec
// nesting counter, with PATH set to `path_text`.
ChildEnv compose_with_path(const ResolvedEnvironment& env, std::string path_text);

} // namespace tolvex::environment
