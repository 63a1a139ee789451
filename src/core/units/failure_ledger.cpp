/*
 * Turns ledger entries into single lines of JSON text and back. Writing fills an ordered object
 * and prints it compactly; reading parses the text first, then hands the parsed value to the
 * record decoder, so both kinds of failure come back as one error type.
 */
#include "core/units/failure_ledger.hpp"

namespace tolvex::units {

Result<LedgerEntry, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<LedgerEntry>) {
    static const auto record = json::Record<LedgerEntry>("LedgerEntry")
                                   .required("unit_id", &LedgerEntry::unit_id)
                                   .required("failure", &LedgerEntry::failure);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const LedgerEntry& entry) {
    J out = J::object();
    out["unit_id"] = json::write<J>(entry.unit_id);
    out["failure"] = json::write<J>(entry.failure);
    return out;
}

template json::Value to_json<json::Value>(const LedgerEntry&);
template json::OrderedValue to_json<json::OrderedValue>(const LedgerEntry&);

std::string to_ledger_line(const LedgerEntry& entry) {
    // OrderedValue keeps insertion order, so unit_id is printed before failure.
    return json::to_compact(to_json<json::OrderedValue>(entry));
}

Result<LedgerEntry, json::DecodeError> parse_ledger_line(std::string_view line) {
    // Duplicates must be refused while parsing, since decode_json receives a value, not the text.
    auto value = json::parse(line, {json::Duplicates::Reject});
    if (!value) {
        return Err(json::DecodeError::from_parse_error(value.error()));
    }
    return json::read<LedgerEntry>(*value);
}

} // namespace tolvex::units
