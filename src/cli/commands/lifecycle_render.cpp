/*
 * Builds the text blocks of the lifecycle commands as plain strings, so the callers decide where
 * they go. render_infra_step_results walks the steps of a report and hands a failed one to
 * render_unit_failure_line, which adds an excerpt of the output found by output_tail_of and ends
 * with render_what_to_try. render_degraded_steps is a separate pass that joins the ok steps with a
 * unit listing. None of the functions keeps state between calls, and each block ends its own
 * lines, so blocks can be appended to one another.
 */
#include "cli/commands/lifecycle_render.hpp"

#include "cli/render/style.hpp"
#include "core/helper_bridge/group_standing.hpp"
#include "core/units/failure_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace tolvex::commands::lifecycle_render {

using render::dim;
using render::green;
using render::red;

// The check for an output_tail member happens at compile time for each alternative, so a new
// failure kind takes part just by having a std::string member of that name. The pointer refers
// into `kind` and is valid only as long as that object is.
const std::string* output_tail_of(const units::FailureKind& kind) {
    return std::visit(
        [](const auto& k) -> const std::string* {
            if constexpr (requires { k.output_tail; }) {
                return &k.output_tail;
            } else {
                return nullptr;
            }
        },
        kind.variant());
}

namespace {

// Takes off one line end at most. "\r\n" has to be tested first, or the '\r' would stay behind and
// reach the terminal.
std::string_view drop_line_end(std::string_view line) {
    if (line.ends_with("\r\n")) {
        line.remove_suffix(2);
    } else if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    return line;
}

std::string_view trim_leading_space(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
                             line.front() == '\n' || line.front() == '\f' || line.front() == '\v')) {
        line.remove_prefix(1);
    }
    return line;
}

} // namespace

std::string render_what_to_try(const std::vector<units::Remediation>& remediations) {
    if (remediations.empty()) {
        return {};
    }
    std::string out = "  what to try:\n";
    std::size_t number = 0;
    for (const auto& remediation : remediations) {
        ++number;
        const std::string text = remediation.render_cli();
        // `rest` and the lines cut from it are views into `text`, so `text` has to stay alive and
        // unchanged for the whole loop.
        std::string_view rest = text;
        bool first = true;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            // The cut keeps the '\n' so that drop_line_end can see a whole "\r\n". With "a\r\nb"
            // the first round takes "a\r\n" and prints "a", the second finds no '\n', prints "b"
            // and empties `rest`.
            const auto line = drop_line_end(end == std::string_view::npos ? rest : rest.substr(0, end + 1));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (first) {
                out += fmt::format("    {}. {}\n", number, line);
                first = false;
            } else {
                out += fmt::format("       {}\n", dim(trim_leading_space(line)));
            }
        }
    }
    return out;
}

std::string render_unit_failure_line(std::string_view label, const units::UnitFailure* given,
                                     const std::optional<std::string>& message, bool last_output) {
    // The daemon judges by its own groups; what this session can do about
    // it, by the session's.
    std::optional<units::UnitFailure> fitted;
    if (given != nullptr && helper_bridge::is_daemon_without_group(*given)) {
        fitted = helper_bridge::for_this_session(*given);
    }
    // Points either into `fitted` or at the caller's record, so `fitted` has to live until the
    // last use of `failure`.
    const units::UnitFailure* failure = fitted ? &*fitted : given;
    const std::string headline =
        failure != nullptr ? failure->user_message : message.value_or("failed to start");
    std::string out = fmt::format("{} {} {} {}\n", red("failed"), label, dim("--"), red(headline));
    if (failure == nullptr) {
        return out;
    }
    if (const auto* tail = last_output ? output_tail_of(failure->kind) : nullptr) {
        const auto lines = units::output_excerpt(*tail);
        // The heading waits for the excerpt, so a failure whose output gives no lines prints no
        // empty "last output" block.
        if (!lines.empty()) {
            out += "  last output:\n";
            for (const auto line : lines) {
                out += fmt::format("    {}\n", dim(line));
            }
        }
    }
    out += render_what_to_try(failure->remediations);
    return out;
}

std::string render_infra_step_results(std::span<const tolvex::daemon::UnitStepResult> steps, std::string_view ok_word) {
    std::string out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        if (step.not_installed) {
            out += fmt::format("  {} {} {} {}\n", render::yellow("not installed"), step.label, dim("--"),
                               step.message.value_or("it comes with the system install"));
            // Steps in a row that give the same instruction give it once,
            // after the last of them.
            const auto remediations = step.failure ? step.failure->remediations : std::vector<units::Remediation>{};
            // Only the direct neighbour is compared. For three steps not installed with
            // remediations X, X and Y, the first prints none, the second prints X because Y
            // follows, and the third prints Y.
            const bool same_next = i + 1 < steps.size() && steps[i + 1].not_installed && steps[i + 1].failure &&
                                   steps[i + 1].failure->remediations == remediations;
            if (!same_next) {
                out += render_what_to_try(remediations);
            }
        } else if (step.ok) {
            out += fmt::format("  {} {}\n", green(step.already_running ? "already running" : ok_word), step.label);
        } else {
            out += render_unit_failure_line(step.label, step.failure ? &*step.failure : nullptr, step.message);
        }
    }
    return out;
}

std::string render_degraded_steps(std::span<const tolvex::daemon::UnitStepResult> steps,
                                  std::span<const tolvex::daemon::ListedUnit> listing) {
    std::string out;
    for (const auto& step : steps) {
        // A failed step already has its own block in render_infra_step_results, so only the ok
        // ones are looked up here.
        if (!step.ok) {
            continue;
        }
        const auto row = std::ranges::find_if(listing, [&](const auto& r) { return r.unit.id == step.unit_id; });
        if (row == listing.end()) {
            continue;
        }
        const auto* degraded = row->unit.health.get_if<units::Health::Degraded>();
        if (degraded == nullptr) {
            continue;
        }
        for (const auto& signal : degraded->signals) {
            // Other degradation signals are passed over. A unit with two signals of this kind gets
            // two lines, in the order of its signals.
            if (const auto* apply = signal.get_if<units::DegradationSignal::ConfigApplyFailed>()) {
                out += fmt::format("  {} {} {} {}\n", render::yellow("degraded"), step.label, dim("--"), apply->reason);
            }
        }
    }
    return out;
}

} // namespace tolvex::commands::lifecycle_render
