#pragma once

// The contract of one kind of dev server: how it is recognised in a project
// directory and how its own dev command is built. The ten implementations
// hold no state; FrameworkRegistry (registry.hpp) keeps them in order.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/frameworks/detection.hpp"
#include "core/frameworks/manifest.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/process/types.hpp"
#include "core/toolchain/resolve_types.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::projects {
struct ProjectSettings;
} // namespace tolvex::projects

namespace tolvex::toolchain {
class ToolContext;
} // namespace tolvex::toolchain

namespace tolvex::frameworks {

// A tool the system, not the project, installs and runs for a framework.
struct VendoredToolSpec {
    // The npm package.
    std::string package;
    std::optional<std::string> display_name;

    // display_name, else the package with its first character upper-cased
    // and the rest unchanged ("wrangler" -> "Wrangler"; "" -> "").
    std::string display_name_or_titlecased() const;

    friend bool operator==(const VendoredToolSpec&, const VendoredToolSpec&) = default;
};

// Why a dev-server command could not be built.
class FrameworkError {
public:
    struct ConfigNotFound {
        std::filesystem::path path;
        friend bool operator==(const ConfigNotFound&, const ConfigNotFound&) = default;
    };
    struct Other {
        std::string message;
        friend bool operator==(const Other&, const Other&) = default;
    };
    struct Io {
        // An IoError.
        AnyError source;
    };
    // The program was found nowhere; `install_pm` would install the
    // project's dependencies (a start retries after a fresh login-shell
    // capture on this error).
    struct ToolNotFound {
        toolchain::Unresolved unresolved;
        PackageManager install_pm = PackageManager::Npm;
        friend bool operator==(const ToolNotFound&, const ToolNotFound&) = default;
    };
    using Variant = std::variant<ConfigNotFound, Other, Io, ToolNotFound>;

    template <class V>
        requires(!std::is_same_v<std::remove_cvref_t<V>, FrameworkError>) && std::is_constructible_v<Variant, V&&>
    FrameworkError(V&& v) : value(std::forward<V>(v)) {}

    Variant value;

    // "config not found in: {path}", "{message}", "IO error: {source}",
    // "couldn't find {program}".
    std::string display() const;
    // The I/O error of Io; nullptr otherwise.
    const AnyError* cause() const;
    // "ToolNotFound { unresolved: ..., install_pm: Npm }" and the like.
    std::string debug() const;

};

// A dev server's kind. Implementations carry no state; every operation may
// be called from any thread.
class Framework {
public:
    virtual ~Framework() = default;

    // The stable identifier stored in projects ("nextjs").
    virtual std::string_view id() const = 0;
    // Shown to people ("Next.js").
    virtual std::string_view display_name() const = 0;
    virtual std::uint16_t default_port() const = 0;
    // A regular expression whose match in a line of output means ready.
    virtual std::string_view ready_pattern() const = 0;
    // Asks the dev server for `port`; default: --port N.
    virtual std::vector<std::string> port_args(std::uint16_t port) const;
    // Binds the dev server to loopback; default: --host 127.0.0.1.
    virtual std::vector<std::string> host_args() const;
    // None when this framework does not recognise the directory. Never fails.
    virtual std::optional<DetectionResult> detect(const std::filesystem::path& dir,
                                                  const PackageJson* manifest) const = 0;
    // The framework's own dev command. `network`: listen on all interfaces.
    virtual Result<process::ProcessConfig, FrameworkError>
    build_dev_command(const toolchain::ToolContext& tools, PackageManager pm, std::uint16_t port,
                      const projects::ProjectSettings& settings, const PackageJson* manifest,
                      const std::optional<std::filesystem::path>& wrangler_dir, bool network) const = 0;
    // The tool the system installs for this framework; default: none.
    virtual std::optional<VendoredToolSpec> vendored_tool() const;
};

// The name a detected project is given when its manifest names none: the
// directory's last component (lossy UTF-8), "unnamed" when it has none.
std::string project_name_for(const std::filesystem::path& dir, const PackageJson* manifest);

// "0.0.0.0" with the network flag, else "127.0.0.1".
std::string_view bind_address(bool network);

} // namespace tolvex::frameworks
