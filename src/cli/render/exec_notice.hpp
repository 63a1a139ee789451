#pragma once

// The texts a tool passthrough shows when it cannot run a tool the way the
// project asks: a short notice on standard error when it runs something
// else instead, and the headline and remedy of the failure when it finds
// nothing to run. Nothing here decides what runs.

#include "core/process/exec_plan.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::render::exec_notice {

// "  ⚠  {headline}", then each detail line (at most two are shown) dimmed
// after five blanks, then five blanks, a dim "Fix:" and the fix command in
// bold. Every line ends with a line break.
std::string notice(std::string_view headline, const std::vector<std::string>& details, std::string_view fix);

// The notice for a plan that runs something other than what the project
// asked for; none when the plan runs exactly that.
std::optional<std::string> exec_notice(const exec::ExecPlan& plan, std::string_view program);

// The headline sentence and the remedy line of a stepped-aside failure to
// find the program.
std::pair<std::string, std::string> passthrough_remedy(const exec::StepAsideReason& reason, std::string_view program);

// The words that name the tier a version request came from (0 to 4).
std::string_view tier_text(std::uint8_t tier);

} // namespace tolvex::render::exec_notice
