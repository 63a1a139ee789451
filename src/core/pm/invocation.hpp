#pragma once

// How a project's package manager is run: the choice (with why it was made)
// and the executable resolved for it, or where it was looked for in vain.

#include "core/pm/pm.hpp"
#include "core/toolchain/resolve_types.hpp"

#include <variant>

namespace tolvex::pm {

struct PmInvocation {
    ResolvedPm resolved;
    std::variant<toolchain::ToolResolution, toolchain::Unresolved> tool;

    const toolchain::ToolResolution* resolution() const { return std::get_if<toolchain::ToolResolution>(&tool); }
};

} // namespace tolvex::pm
