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
// selector as typed when it did not resolve) and the error text of a failure.
struct AddOutcome {
    std::string label;
    std::optional<std::string> error;
};

// JSON {"added": [labels], "failed": [{"error", "member"}], "stack"} without
// a line break at the end; text one "ok Added ..." or "failed ... -- ..."
// line per outcome.
std::string render_add_outcomes(std::string_view stack_name, std::span<const AddOutcome> outcomes, bool json);


rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::StackCommand command,
                                              bool json);

} // namespace tolvex::commands::stack
