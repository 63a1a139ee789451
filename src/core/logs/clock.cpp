#include "core/logs/clock.hpp"

namespace tolvex::logs {

std::chrono::year_month_day LocalDateTime::date() const {
    const auto local = utc.time_point() + utc_offset;
    return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local));
}

UtcTime now_utc(const rt::Clock& clock) { return clock.utc_now(); }

LocalDateTime now_local(const rt::Clock& clock) {
    const UtcTime t = clock.utc_now();
    return LocalDateTime{t, clock.utc_offset_at(t)};
}

std::chrono::year_month_day local_date_at(const rt::Clock& clock, UtcTime t) {
    return LocalDateTime{t, clock.utc_offset_at(t)}.date();
}

} // namespace tolvex::logs
