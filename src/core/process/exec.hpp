#pragma once

// Running a tool in place of the command-line process: what will be run
// (ExecConfig), how it can fail (ExecError), the environment of a managed
// Node.js runtime (build_exec_env_from), and the exec itself
// (exec_replace). Planning what to run is exec_plan.hpp.
//

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/node/error.hpp"
#include "core/node/records.hpp"
#include "core/node/version.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::exec {

using EnvMap = std::map<std::string, std::string>;

// The Node.js runtime manager's values, as exec uses them.
using node::InstalledNode;
using node::kNewestInstalledTier;
using node::NodeError;
using node::NodeResolution;
using node::UnsatisfiedPin;

// ---- exec ----

// What will be run.
struct ExecConfig {
    // The program found on PATH, in PATH order (empty when none was found).
    std::vector<std::filesystem::path> candidates;
    // Argument zero: the program as typed, not the resolved path.
    std::string argv0;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    // The complete environment; nothing else is inherited.
    EnvMap env;
};

class ExecError {
public:
    enum class Kind : std::uint8_t {
        Node,
        VersionNotInstalled,
        CommandNotFound,
        ExecFailed,
        Settings,
        Project,
        ExecLoopDetected,
    };

    static ExecError node(NodeError source);
    static ExecError version_not_installed(std::string version);
    static ExecError command_not_found(std::string command);
    static ExecError exec_failed(IoError source);
    // The settings document's error (displayed through its own text).
    static ExecError settings(AnyError source);
    // The project registry's error (displayed through its own text).
    static ExecError project(AnyError source);
    static ExecError exec_loop_detected();

    Kind kind() const noexcept { return kind_; }
    const std::string& version() const noexcept { return text_; }
    const std::string& command() const noexcept { return text_; }
    const IoError* io_source() const noexcept { return io_ ? &*io_ : nullptr; }

    // "node error: {}", "Node.js {v} is not installed. Run `tolvex node
    // install {v}` first.", "`{}` was not found on PATH.", "exec failed: {}",
    // "settings error: {}", "project error: {}", and the exec-loop text.
    std::string display() const;
    // The wrapped error of Node, ExecFailed, Settings and Project.
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }
    // "Node { source: ... }", "VersionNotInstalled { version: \"20\" }", ...,
    // "ExecLoopDetected".
    std::string debug() const;

private:
    explicit ExecError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string text_;
    std::optional<IoError> io_;
    std::optional<AnyError> cause_;
};

// The depth at which a nested call is refused.
inline constexpr std::uint32_t kExecLoopDepth = 32;

// The runtime's variables: PATH = the runtime's `bin` first, then the
// entries of `path_value` without that directory (an absent or empty PATH
// adds nothing); NODE_EXTRA_CA_CERTS = the bundle's path when given.
EnvMap build_node_env_from(const InstalledNode& installed, const std::optional<std::string>& path_value,
                           const std::optional<std::filesystem::path>& extra_ca);

// A copy of `base` with the runtime's variables (from `base`'s PATH) set.
EnvMap build_exec_env_from(const InstalledNode& installed, const EnvMap& base,
                           const std::optional<std::filesystem::path>& extra_ca);

// Replaces the current process with the program: for each candidate in
// order, change to `cwd` and exec it with argument zero `argv0`, then
// `args`, and exactly `env` (signal mask emptied and SIGPIPE back at its
// default first, as any child of this system gets them). Does not return on
// success. CommandNotFound without candidates; a candidate refused for
// permission passes to the next; any other failure ends the attempts:
// ExecFailed with the last error.
ExecError exec_replace(ExecConfig config);

} // namespace tolvex::exec
