#pragma once

// How a project's dev server is run: its custom command, its manifest's dev
// script through the package manager, or its framework's own command; and
// the process configuration of the first two.

#include "core/frameworks/dev/framework.hpp"
#include "core/pm/pm.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::settings {
struct AppSettings;
} // namespace tolvex::settings

namespace tolvex::frameworks {

// The readiness pattern of a package script or a custom command, which may
// run any of the dev servers.
inline constexpr std::string_view kScriptReadyPattern =
    "(Ready|Updated and ready) on|ready in|Local:|listening on|started server on";

// What the start pipeline answers when the plan is InvalidCustom.
inline constexpr std::string_view kInvalidCustomMessage = "invalid custom dev command";

struct DevCommandChoice {
    enum class Kind { Custom, DevScript, InvalidCustom, FrameworkDefault };
    Kind kind = Kind::FrameworkDefault;
    // Custom only: the command exactly as set.
    std::string command;

    static DevCommandChoice custom(std::string command) { return {Kind::Custom, std::move(command)}; }
    static DevCommandChoice dev_script() { return {Kind::DevScript, {}}; }
    static DevCommandChoice invalid_custom() { return {Kind::InvalidCustom, {}}; }
    static DevCommandChoice framework_default() { return {Kind::FrameworkDefault, {}}; }

    friend bool operator==(const DevCommandChoice&, const DevCommandChoice&) = default;
};

// A custom command with at least one word wins (a blank one is
// InvalidCustom); then a manifest with a "dev" script; then the framework.
DevCommandChoice choose_dev_command(const projects::ProjectSettings& settings, const PackageJson* manifest);

// The process of a DevScript or Custom choice (any other kind is a caller's
// error and gives Other). DevScript runs the manager's dev script with
// `extra_args` after it ("--" first for npm and bun); Custom splits the
// command at white space, without quoting or a shell, and ignores
// `extra_args`. PORT and HOST are set; readiness waits 90 seconds.
Result<process::ProcessConfig, FrameworkError>
build_script_config(const toolchain::ToolContext& tools, PackageManager pm, std::uint16_t port,
                    std::string_view ready_pattern, const DevCommandChoice& choice,
                    const std::vector<std::string>& extra_args, bool https, bool network);

struct DevCommandPlan {
    pm::ResolvedPm pm;
    std::optional<PackageJson> package_json;
    DevCommandChoice choice;

    // Reads the manifest, chooses the command and the package manager.
    // Never fails. Blocking file I/O.
    static DevCommandPlan for_project(const std::filesystem::path& dir, const projects::ProjectSettings& settings,
                                      std::string_view name, const settings::AppSettings& app,
                                      const std::optional<std::filesystem::path>& home);

    friend bool operator==(const DevCommandPlan&, const DevCommandPlan&) = default;
};

} // namespace tolvex::frameworks
