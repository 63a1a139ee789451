#pragma once

// The rule for stack names: a name must be addressable by a selector, so it
// may not start with a kind word and a colon, may not look like a unit id,
// and may not repeat another stack's name in any letter case.

#include "core/base/result.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tolvex::stacks {

class StackNameError {
public:
    enum class Kind { Empty, Duplicate, KindPrefix, BareKindWord, UnitIdShaped };

    static StackNameError empty() { return StackNameError(Kind::Empty, {}, {}, {}); }
    static StackNameError duplicate(std::string name) { return StackNameError(Kind::Duplicate, std::move(name), {}, {}); }
    static StackNameError kind_prefix(std::string name, std::string kind_word, std::string suggestion) {
        return StackNameError(Kind::KindPrefix, std::move(name), std::move(kind_word), std::move(suggestion));
    }
    static StackNameError bare_kind_word(std::string name, std::string kind_word) {
        return StackNameError(Kind::BareKindWord, std::move(name), std::move(kind_word), {});
    }
    static StackNameError unit_id_shaped(std::string name) {
        return StackNameError(Kind::UnitIdShaped, std::move(name), {}, {});
    }

    Kind kind() const { return kind_; }
    // The user's message.
    std::string display() const;

private:
    StackNameError(Kind kind, std::string name, std::string kind_word, std::string suggestion)
        : kind_(kind), name_(std::move(name)), kind_word_(std::move(kind_word)), suggestion_(std::move(suggestion)) {}
    Kind kind_;
    std::string name_;
    std::string kind_word_;
    std::string suggestion_;
};

// The accepted name (trimmed of white space, case kept), or why it is
// refused. `existing` are the names it must not repeat ignoring case.
Result<std::string, StackNameError> validate_stack_name(std::string_view proposed,
                                                        std::span<const std::string> existing);

} // namespace tolvex::stacks
