#include "cli/commands/login_agent.hpp"

#include "core/base/text.hpp"
#include "core/process/child.hpp"

#include <chrono>

namespace tolvex::commands::login_agent {

State state() {
    process::ChildCommand command;
    command.program = "systemctl";
    command.args = {"--user", "is-enabled", std::string(kUnit)};
    command.env = process::inherited_environment();
    command.stderr_mode = process::ChildOutput::Null;
    process::RunLimits limits;
    limits.max_output_bytes = 4096;
    limits.time_limit = std::chrono::seconds(10);
    auto ran = process::run_to_completion_blocking(std::move(command), limits);
    if (!ran) {
        return State::Unavailable;
    }
    if (ran->status.code == 0) {
        return State::Enabled;
    }
    // Anything else it says (the unit is not found, no user manager to ask)
    // means no agent can be enabled here.
    return trim(ran->stdout_text) == "disabled" ? State::Disabled : State::Unavailable;
}

} // namespace tolvex::commands::login_agent
