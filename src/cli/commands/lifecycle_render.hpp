#pragma once

// Text blocks shared by the lifecycle commands (up, down, start, infra,
// status): one failed unit as a headline with its last output and what to
// try, and the step lists of the environment-wide reports.

#include "core/daemon/listing.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/remediation.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::commands::lifecycle_render {

// The output text a failure of this kind carries (a crash, a readiness
// timeout, an init or install failure, an exit before ready); none for the
// other kinds.
const std::string* output_tail_of(const units::FailureKind& kind);

// "  what to try:\n" and the remediations numbered from 1: the first line of
// each rendering as "    {n}. {line}\n", further lines without their leading
// white space as "       {line}\n", dimmed. An empty rendering takes its
// number and prints nothing. Empty when there are no remediations.
std::string render_what_to_try(const std::vector<units::Remediation>& remediations);

// "failed {label} -- {headline}\n" (the word and the headline red, "--" dim):
// the headline is the failure's user message, else `message`, else "failed to
// start". Then, with `last_output`, the last three lines of the output the
// failure carries under "  last output:\n" as "    {line}\n" dimmed; then
// render_what_to_try of the failure's remediations.
std::string render_unit_failure_line(std::string_view label, const units::UnitFailure* failure,
                                     const std::optional<std::string>& message, bool last_output = true);

// Each step in order: an ok one as "  {ok_word} {label}\n" (the word green;
// "already running" instead for a unit the request found running),
// a not-installed one as "  not installed {label} -- {message}\n" (the words
// yellow) with its what to try (given once after a row of steps that share
// it), a failed one as render_unit_failure_line.
std::string render_infra_step_results(std::span<const ::tolvex::daemon::UnitStepResult> steps, std::string_view ok_word);

// For each ok step whose unit `listing` shows degraded with a sentence (a
// configuration the proxy could not take whole, a listener it left out):
// "  degraded {label} -- {sentence}\n" (the word yellow). Empty when none is.
std::string render_degraded_steps(std::span<const ::tolvex::daemon::UnitStepResult> steps,
                                  std::span<const ::tolvex::daemon::ListedUnit> listing);

} // namespace tolvex::commands::lifecycle_render
