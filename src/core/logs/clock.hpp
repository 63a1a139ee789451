#pragma once

// The time source of the logging code: the runtime's injectable Clock, read
// the way logs need it. Everything that names or rotates log files takes the
// time from here, so tests fix it with a FakeClock (and its fixed UTC offset)
// instead of waiting for midnight.

#include "core/base/time.hpp"
#include "core/runtime/clock.hpp"

#include <chrono>

namespace tolvex::logs {

// An instant with the local UTC offset in force at it.
struct LocalDateTime {
    UtcTime utc;
    std::chrono::seconds utc_offset{0};

    // The local calendar date.
    std::chrono::year_month_day date() const;
};

// The current UTC instant.
UtcTime now_utc(const rt::Clock& clock);

// The current instant with its local offset.
LocalDateTime now_local(const rt::Clock& clock);

// The local calendar date of `t` under the clock's time zone.
std::chrono::year_month_day local_date_at(const rt::Clock& clock, UtcTime t);

} // namespace tolvex::logs
