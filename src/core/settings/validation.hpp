#pragma once

// Checks of user-supplied names that must fit an outside syntax.

#include "core/base/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::validation {

// Why a text cannot be one label of a DNS name.
class DnsLabelError {
public:
    enum class Kind {
        Empty,             // "must not be empty"
        TooLong,           // "must be at most 63 characters (got {length})"
        InvalidCharacters, // "must contain only lowercase letters, digits, and hyphens"
        EdgeHyphen,        // "must not start or end with a hyphen"
    };

    static DnsLabelError empty() { return DnsLabelError(Kind::Empty, 0); }
    static DnsLabelError too_long(std::size_t length) { return DnsLabelError(Kind::TooLong, length); }
    static DnsLabelError invalid_characters() { return DnsLabelError(Kind::InvalidCharacters, 0); }
    static DnsLabelError edge_hyphen() { return DnsLabelError(Kind::EdgeHyphen, 0); }

    Kind kind() const { return kind_; }
    // The label's length in bytes, for TooLong.
    std::size_t length() const { return length_; }
    std::string display() const;

    friend bool operator==(const DnsLabelError&, const DnsLabelError&) = default;

private:
    DnsLabelError(Kind kind, std::size_t length) : kind_(kind), length_(length) {}
    Kind kind_;
    std::size_t length_;
};

// Succeeds when `label` is 1 to 63 bytes of "a"-"z", "0"-"9" and "-", not
// beginning or ending with "-". The characters are checked over the whole
// label before the length, so a long label with an upper-case letter is an
// InvalidCharacters error.
Result<void, DnsLabelError> validate_dns_label(std::string_view label);

} // namespace tolvex::validation
