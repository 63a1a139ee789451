/*
 * Turns a proposed stack name into the form to store or a refusal, and a refusal into the sentence
 * the user reads. The checks run in a fixed order on the trimmed name (empty, kind prefix, id
 * shape, duplicate), and the first that matches decides the error. Each refusal carries only the
 * strings that its message prints.
 */
#include "core/stacks/name.hpp"

#include "core/base/text.hpp"
#include "core/base/uuid.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

namespace tolvex::stacks {

std::string StackNameError::display() const {
    switch (kind_) {
    case Kind::Empty: return "a stack needs a name";
    case Kind::Duplicate: return fmt::format("\"{}\" is already the name of another stack", name_);
    case Kind::KindPrefix:
        return fmt::format("\"{}\" starts with \"{}:\", which selects a kind — a stack named this could never be "
                           "addressed by name. Try \"{}\".",
                           name_, kind_word_, suggestion_);
    case Kind::BareKindWord:
        return fmt::format("\"{}\" is just the kind word \"{}\" and a colon, which selects nothing — a stack named "
                           "this could never be addressed by name.",
                           name_, kind_word_);
    case Kind::UnitIdShaped:
        return fmt::format("\"{}\" is shaped like a unit id, which is always read as one — a stack named this could "
                           "never be addressed by name.",
                           name_);
    }
    // Reached only when kind_ holds no listed enumerator; without a default label, compilers can
    // warn about a kind that has no message.
    return {};
}

Result<std::string, StackNameError> validate_stack_name(std::string_view proposed,
                                                        std::span<const std::string> existing) {
    const std::string_view name = trim(proposed);
    if (name.empty()) {
        return Err(StackNameError::empty());
    }
    // A selector splits at its first colon only after a kind word.
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        if (const auto word = units::parse_kind_word(name.substr(0, colon))) {
            const std::string kind_word(units::kind_word_text(*word));
            const std::string_view rest = name.substr(colon + 1);
            if (rest.empty()) {
                return Err(StackNameError::bare_kind_word(std::string(name), kind_word));
            }
            // The name was trimmed, so a rest that is not empty holds more than white space and
            // the suggestion always has text: for a kind word K, "K: api" suggests "api".
            return Err(StackNameError::kind_prefix(std::string(name), kind_word, std::string(trim(rest))));
        }
    }
    if (Uuid::parse(name)) {
        return Err(StackNameError::unit_id_shaped(std::string(name)));
    }
    // Both sides are lowered for the comparison alone. A caller that renames a stack must leave
    // its current name out of `existing`, or keeping that name is refused as a duplicate.
    const std::string lowered = units::unicode_lowercase(name);
    for (const auto& other : existing) {
        if (units::unicode_lowercase(other) == lowered) {
            return Err(StackNameError::duplicate(std::string(name)));
        }
    }
    return std::string(name);
}

} // namespace tolvex::stacks
