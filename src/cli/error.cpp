/*
 * Joins one ready-to-type alternative per matched candidate with " or ", and spots a silent exit
 * by the type of the error, not by its empty text.
 */
#include "cli/error.hpp"

#include <fmt/format.h>

namespace tolvex::error {

bool is_silent_exit(const AnyError& error) {
    return error.as<SilentExit>() != nullptr;
}

// The reference points into `candidate`, so it must not outlive it.
const std::string& alternative_of(const units::Candidate& candidate) {
    return candidate.selector ? *candidate.selector : candidate.short_id;
}

std::string AmbiguousSelector::display() const {
    std::string alternatives;
    for (const auto& c : candidates) {
        if (!alternatives.empty()) {
            alternatives += " or ";
        }
        alternatives += alternative_of(c);
    }
    return fmt::format("\"{}\" matches {} {}s — try {}", selector, candidates.size(), noun, alternatives);
}

} // namespace tolvex::error
