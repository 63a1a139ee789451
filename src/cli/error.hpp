#pragma once

// The error values the command line itself defines, beside the errors of the
// modules it calls (all carried as AnyError).

#include "core/base/error.hpp"
#include "core/units/selector.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::error {

// A failure that has already been reported to the user (an ambiguity table,
// a failure block, a JSON error object): the process exits with status 1 and
// prints nothing more. Its text is empty.
struct SilentExit {
    std::string display() const { return {}; }
    std::string debug() const { return "SilentExit"; }
};

// An error whose text the command line laid out over several lines itself:
// a headline over a remedy, a list of what exists. The error report keeps
// its line breaks, which it shows as escapes in every other error's text
// (an error is one line of Tolvex's words, and a name or a daemon's message
// in it must not start a line that reads as output of its own). Whoever
// builds one puts each piece of text from outside through
// terminal::within_line or terminal::field.
struct LaidOut {
    std::string text;
    std::optional<AnyError> inner;

    std::string display() const { return text; }
    const AnyError* cause() const { return inner ? &*inner : nullptr; }
};

inline AnyError laid_out(std::string text) { return AnyError(LaidOut{std::move(text), std::nullopt}); }

// True when the top-level error of the chain is a SilentExit.
bool is_silent_exit(const AnyError& error);

// A selector that matched several items. The run sequence turns it into a
// candidate table (standard error) or a JSON object (standard output under
// --json) and then exits silently with status 1.
struct AmbiguousSelector {
    // Exactly as typed, kind word included.
    std::string selector;
    // "unit", "stack", "project" or "member".
    std::string_view noun;
    std::vector<units::Candidate> candidates;

    // "\"{selector}\" matches {n} {noun}s — try {alt} or {alt}", where each
    // alternative is the candidate's selector, else its short id.
    std::string display() const;
};

// A candidate's ready-to-type alternative: its selector, else its short id.
const std::string& alternative_of(const units::Candidate& candidate);

} // namespace tolvex::error
