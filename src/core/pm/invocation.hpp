#pragma once

// How a project's package manager is run: the choice (with why it was made)
// and the executable resolved for it, or where it was looked for in vain;
// and the bun program that reads the project's binary bun lockfile, when it
// has one.

#include "core/pm/pm.hpp"
#include "core/toolchain/resolve_types.hpp"

#include <filesystem>
#include <optional>
#include <variant>

namespace tolvex::pm {

struct PmInvocation {
    ResolvedPm resolved;
    std::variant<toolchain::ToolResolution, toolchain::Unresolved> tool;
    std::optional<std::filesystem::path> bun_lockfile_reader;

    const toolchain::ToolResolution* resolution() const { return std::get_if<toolchain::ToolResolution>(&tool); }
};

} // namespace tolvex::pm
