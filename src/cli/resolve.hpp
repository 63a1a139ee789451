#pragma once

// Resolving the selector a user typed against a list fetched from the
// daemon, with the messages that tell the user what to type instead. The
// matching itself is units::resolve_with; this adds the per-family
// messages, the project default and stack member resolution.
//
// Everything is synchronous over the caller's lists; results point into
// them, so the lists must outlive the results.

#include "core/base/error.hpp"
#include "core/daemon/listing.hpp"
#include "core/projects/registry.hpp"
#include "core/stacks/info.hpp"
#include "core/units/selector.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::resolve {

// One stack or project named by `text`. `require_full_name` switches off
// name-prefix matching (for commands that remove or delete). Errors: the
// selector's parse error, AmbiguousSelector (noun "stack"/"project"), or a
// not-found message naming `tolvex stack list` / `tolvex project list`.
Result<const stacks::StackSummary*, AnyError> resolve_one_with(std::string_view text,
                                                               std::span<const stacks::StackSummary> items,
                                                               bool require_full_name);
Result<const projects::Project*, AnyError> resolve_one_with(std::string_view text,
                                                            std::span<const projects::Project> items,
                                                            bool require_full_name);

// One of `units` (never requiring the full name); messages use `noun` and
// name `tolvex status`.
Result<const daemon::ListedUnit*, AnyError> resolve_unit_among(std::string_view text, std::string_view noun,
                                                               std::span<const daemon::ListedUnit* const> units);

// The projects, services and stacks of a listing, in listing order.
std::vector<const daemon::ListedUnit*> drivable_roster(std::span<const daemon::ListedUnit> listing);

// Each member text resolved among the drivable units of `listing` (noun
// "member"), as lower-case hyphenated ids in the order of the texts; the
// first error ends it.
Result<std::vector<std::string>, AnyError> resolve_member_ids(std::span<const std::string> members,
                                                              std::span<const daemon::ListedUnit> listing);

struct ProjectDefault {
    const units::Candidate* chosen = nullptr;
    // Selectors of the other candidates (their own, else "{kind}:{name}").
    std::vector<std::string> others;
};

// A bare name that equals exactly one project candidate's name (case
// folded) picks that project among the candidates of an ambiguity; none
// when the selector has a kind word or no single project has the name.
std::optional<ProjectDefault> project_default(const units::UnitSelector& selector,
                                              std::span<const units::Candidate> candidates);

// "note: Treating {name} as a project. For the other(s), use {a} or {b}."
// (the "note:" yellow, the name bold), without a line break.
std::string project_default_note(std::string_view name, std::span<const std::string> others);

} // namespace tolvex::resolve
