/*
 * Checks a text against the syntax of one DNS label and words the reason when it does not fit.
 */
#include "core/settings/validation.hpp"

namespace tolvex::validation {

std::string DnsLabelError::display() const {
    switch (kind_) {
    case Kind::Empty: return "must not be empty";
    case Kind::TooLong: return "must be at most 63 characters (got " + std::to_string(length_) + ")";
    case Kind::InvalidCharacters: return "must contain only lowercase letters, digits, and hyphens";
    case Kind::EdgeHyphen: return "must not start or end with a hyphen";
    }
    return {};
}

Result<void, DnsLabelError> validate_dns_label(std::string_view label) {
    if (label.empty()) {
        return Err(DnsLabelError::empty());
    }
    for (const char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) {
            return Err(DnsLabelError::invalid_characters());
        }
    }
    if (label.size() > 63) {
        // Counted in bytes, which equal characters here because the loop above has admitted ASCII
        // alone; 64 letters give "(got 64)".
        return Err(DnsLabelError::too_long(label.size()));
    }
    // front and back need a non-empty label, which the first test ensures. A lone "-" fails here.
    if (label.front() == '-' || label.back() == '-') {
        return Err(DnsLabelError::edge_hyphen());
    }
    return {};
}

} // namespace tolvex::validation
