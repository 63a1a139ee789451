#pragma once

// Values written as text in tests: a JSON document, an RFC 3339 time. Text
// that does not parse fails the test and yields the empty value.

#include "core/base/json.hpp"
#include "core/base/time.hpp"

#include <chrono>
#include <string_view>

namespace tolvex::test {

json::Value json_of(std::string_view text);

UtcTime utc_of(std::string_view text);

// A calendar date.
constexpr std::chrono::year_month_day date_of(int y, unsigned m, unsigned d) {
    return std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

} // namespace tolvex::test
