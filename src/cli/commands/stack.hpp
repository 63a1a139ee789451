#pragma once

// `tolvex stack ...`: lists stacks, shows one as a tree, creates manual
// stacks, adds and removes members, starts, stops and restarts a stack,
// re-derives or ejects a derived one, deletes and renames. Every subcommand
// is a short run of daemon requests followed by one printed result; the
// command keeps no state and touches no file.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/runtime/executor.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::stack {

// What adding one member came to: the label shown (the unit's name, or the
// selector as typed when it did not resolve), the error text of a failure,
// and whether the unit was a member already (nothing was changed).
struct AddOutcome {
    std::string label;
    std::optional<std::string> error;
    bool already_member = false;
};

// JSON {"added": [labels], "already_members": [labels] (only when there are
// any), "failed": [{"error", "member"}], "stack"} without a line break at
// the end; text one "ok Added ...", "ok ... is already a member of ..." or
// "failed ... -- ..." line per outcome.
std::string render_add_outcomes(std::string_view stack_name, std::span<const AddOutcome> outcomes, bool json);


rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::StackCommand command,
                                              bool json);

} // namespace tolvex::commands::stack
