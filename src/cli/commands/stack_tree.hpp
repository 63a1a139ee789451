#pragma once

// The text views of stacks: one stack as a dependency tree, the stacks
// table, the one-word status of a stack, and the indexes built from a unit
// listing that say which stacks each unit belongs to (the project command
// uses that one too). Only list_units, render_tree and stack_membership_index
// ask the daemon; the rest are pure functions over records already fetched.

#include "core/base/error.hpp"
#include "core/daemon/listing.hpp"
#include "core/runtime/executor.hpp"
#include "core/stacks/info.hpp"
#include "core/units/edge.hpp"
#include "core/units/id.hpp"

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::stack {

// Unit id -> names of the stacks listing it as a member, byte-sorted, once each.
using MembershipIndex = std::map<units::UnitId, std::vector<std::string>>;
// Unit id -> display name, for every listed unit.
using NamesIndex = std::map<units::UnitId, std::string>;
// Project unit id -> its effective URL (only non-empty ones).
using UrlIndex = std::map<units::UnitId, std::string>;
// Member id -> its own non-membership edges as (kind, target), in its order.
using EdgesIndex = std::map<units::UnitId, std::vector<std::pair<units::EdgeKind, units::UnitId>>>;

MembershipIndex member_to_stacks(std::span<const ::tolvex::daemon::ListedUnit> listing);
NamesIndex names_index(std::span<const ::tolvex::daemon::ListedUnit> listing);
// Each project's address as the daemon lists it; none where it lists none.
UrlIndex url_index(std::span<const ::tolvex::daemon::ListedUnit> listing);
// The same by project id.
std::map<Uuid, std::string> project_addresses(std::span<const ::tolvex::daemon::ListedUnit> listing);
EdgesIndex edges_index(const stacks::StackInfo& info, std::span<const ::tolvex::daemon::ListedUnit> listing);

// "● failed" red, "● degraded" yellow, "● running" green, "● partial"
// yellow or "● stopped" dim, the first that applies in that order.
std::string agg_label(const stacks::StackAggregate& aggregate);

// The tree of one stack: header, the diverged warning, members sorted by
// name (then id) with their edges, and the closure units shown nowhere else.
// Every line ends with a line break.
std::string render_stack_tree(const stacks::StackInfo& info, const MembershipIndex& membership,
                              const NamesIndex& names, const UrlIndex& urls, const EdgesIndex& edges);

// The stacks table (NAME, STATUS, ORIGIN, MEMBERS) or the dim empty-list
// sentence, with a line break at the end.
std::string render_stacks_table(std::span<const stacks::StackSummary> summaries);
void print_stacks_table(std::span<const stacks::StackSummary> summaries);

// `get_stack_info` and `list_units`, then render_stack_tree.
rt::Awaitable<Result<std::string, AnyError>> render_tree(::tolvex::daemon::DaemonClient& client,
                                                         units::UnitId stack_id);

// The daemon's `list_units`.
rt::Awaitable<Result<std::vector<::tolvex::daemon::ListedUnit>, AnyError>> list_units(
    ::tolvex::daemon::DaemonClient& client);
// `list_units`, then member_to_stacks.
rt::Awaitable<Result<MembershipIndex, AnyError>> stack_membership_index(::tolvex::daemon::DaemonClient& client);

} // namespace tolvex::commands::stack
