#pragma once

// The line format of the failure ledger (units/failures.jsonl).

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/id.hpp"

#include <string>
#include <string_view>

namespace tolvex::units {

// One line of the failure ledger (units/failures.jsonl): the unit and the
// failure the registry recorded for it. The ledger file itself belongs to
// the registry's persistence; the line's JSON form lives here because it is
// written and read together with the record.
struct LedgerEntry {
    UnitId unit_id;
    UnitFailure failure;

    friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// {"unit_id", "failure"}, both required; also the array [unit_id, failure]
// ("struct LedgerEntry with 2 elements").
Result<LedgerEntry, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<LedgerEntry>);
template <json::JsonType J>
J to_json(const LedgerEntry& entry);

// The entry as one compact line of JSON in declaration order, without the
// line feed the ledger appends.
std::string to_ledger_line(const LedgerEntry& entry);

// Reads one ledger line straight from its text: a key repeated in any object
// of the line fails it ("duplicate field `id`"), as does text that is not
// JSON (the parser's message with line and column).
Result<LedgerEntry, json::DecodeError> parse_ledger_line(std::string_view line);

} // namespace tolvex::units
