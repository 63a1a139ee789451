#pragma once

// How everything that can go wrong while a project's dev server is being
// launched becomes a unit failure: a missing program is BinaryMissing with
// advice that fits the program, a taken port is PortInUse naming its holder,
// and every other error keeps its own text.

#include "core/frameworks/package_manager.hpp"
#include "core/process/port_probe.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/executor.hpp"
#include "core/toolchain/resolve_types.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvex::app {
class AppError;
} // namespace tolvex::app

namespace tolvex::projects::failure_mapping {

// Whether the project has a node_modules (what installing its dependencies
// creates).
bool has_node_modules(const std::filesystem::path& project_dir);

// What to try for `program` missing from a project without node_modules:
// install the project's dependencies with `install_pm`.
units::Remediation install_dependencies_instruction(std::string_view program, frameworks::PackageManager install_pm);

// One "Retry" action for `unit`.
std::vector<units::Remediation> remediations_for(const units::UnitId& unit);

// The advice for a program that tool resolution found nowhere: for a package
// manager an instruction to install it where the login shell finds it (for
// yarn and pnpm also the install action and Retry around it); for any other
// program, an instruction to install the project's dependencies with
// `install_pm` when the project has no node_modules, else to add the package.
std::vector<units::Remediation> remediations_for_unresolved(const toolchain::Unresolved& record,
                                                           frameworks::PackageManager install_pm,
                                                           const units::UnitId& unit);

// A program that tool resolution found nowhere (a launch retries once after
// a fresh login-shell capture on this error).
bool is_tool_not_found(const app::AppError& error);

// Where a taken port's holder is looked up.
struct PortProbe {
    rt::BlockingPool* pool = nullptr;
    process::LsofOptions lsof{};
};

// The failure of one launch error (consumed). Never fails; a port whose
// holder cannot be named still gives PortInUse, without a holder.
rt::Awaitable<units::UnitFailure> map_app_error(units::UnitId unit, app::AppError error, PortProbe probe);

// PortInUse {role, port} with the probed holder, when the probe names one.
rt::Awaitable<units::FailureKind> port_in_use_kind(std::string role, std::uint16_t port, PortProbe probe);

} // namespace tolvex::projects::failure_mapping
