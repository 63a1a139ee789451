#pragma once

// UtcTime: an instant in UTC with nanosecond resolution, and its RFC 3339 text.
//
// Writing (`to_rfc3339`): "2024-05-01T10:20:30Z"; a fraction only when the
// nanoseconds are not 0, with the fewest of 3, 6 or 9 digits that hold it
// exactly ("...30.500Z", "...30.000001Z", "...30.000000001Z").
//
// Reading (`parse_rfc3339`): "YYYY-MM-DDTHH:MM:SS[.f...](Z|+HH:MM|-HH:MM)",
// with "T", "t" or a blank between date and time and "Z" or "z" for UTC; the
// offset is applied and the instant kept in UTC (the offset itself is not
// kept). Fields are checked strictly: month 1-12, day within its month
// (leap years included), hour 0-23, minute 0-59, second 0-59 (a leap second
// 60 is rejected: the instant it names cannot be held), offset hours 0-23.
// The fraction has at least one digit; digits beyond the ninth are dropped.
//
// Range: the instants a signed 64-bit count of nanoseconds since 1970 can hold
// (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z). Texts
// outside it are an error, never a wrapped value.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

// Why a text is not an RFC 3339 date-time (or a value is out of range).
class TimeError {
public:
    enum class Kind {
        // The text ended before the date-time was complete.
        PrematureEnd,
        // A character other than the one the grammar expects at that place.
        InvalidCharacter,
        // A field outside its range (month 13, February 30, hour 24, ...).
        FieldOutOfRange,
        // A valid date-time that lies outside the representable range.
        OutOfRange,
        // Characters after the offset.
        TrailingInput,
    };

    static TimeError premature_end();
    static TimeError invalid_character(std::size_t position, std::string_view expected);
    static TimeError field_out_of_range(std::string_view field);
    static TimeError out_of_range();
    static TimeError trailing_input(std::size_t position);

    Kind kind() const { return kind_; }

    // "premature end of input"
    // "invalid character at 5: expected a digit"   (positions count from 1)
    // "month out of range"
    // "date-time out of the supported range (1677 to 2262)"
    // "trailing input at 21"
    std::string display() const;

    friend bool operator==(const TimeError&, const TimeError&) = default;

private:
    TimeError() = default;

    Kind kind_ = Kind::PrematureEnd;
    std::size_t position_ = 0;
    std::string detail_;
};

class UtcTime {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::sys_time<Duration>;

    // The Unix epoch, 1970-01-01T00:00:00Z.
    constexpr UtcTime() noexcept = default;
    constexpr explicit UtcTime(TimePoint tp) noexcept : tp_(tp) {}

    // The system clock's current time. Code whose timing tests must control
    // takes the time from the runtime's injectable clock instead.
    static UtcTime now() noexcept;

    static constexpr UtcTime from_unix_nanos(std::int64_t nanos) noexcept {
        return UtcTime(TimePoint(Duration(nanos)));
    }
    // Fails with OutOfRange when the instant cannot be held; `nanos` above
    // 999999999 carries into the seconds.
    static Result<UtcTime, TimeError> from_unix_seconds(std::int64_t seconds,
                                                        std::uint32_t nanos = 0);
    static Result<UtcTime, TimeError> from_unix_millis(std::int64_t millis);

    // Reads RFC 3339 text with any offset (see the top of this file).
    static Result<UtcTime, TimeError> parse_rfc3339(std::string_view text);

    constexpr TimePoint time_point() const noexcept { return tp_; }

    // Whole seconds / milliseconds since the epoch, rounded towards the past
    // (so 1969-12-31T23:59:59.5Z is -1 second).
    std::int64_t unix_seconds() const noexcept;
    std::int64_t unix_millis() const noexcept;
    constexpr std::int64_t unix_nanos() const noexcept { return tp_.time_since_epoch().count(); }
    // Nanoseconds past unix_seconds(), 0 to 999999999.
    std::uint32_t subsec_nanos() const noexcept;

    // "2024-05-01T10:20:30.5Z" style, see the top of this file.
    std::string to_rfc3339() const;
    // The same with the offset written numerically: "2024-05-01T10:20:30.500+00:00".
    std::string to_rfc3339_numeric_offset() const;
    // The compact form "20240501T102030Z" (whole seconds, fraction dropped)
    // used in file names.
    std::string to_basic_seconds() const;

    // Arithmetic that would leave the representable range gives nullopt.
    std::optional<UtcTime> checked_add(Duration d) const noexcept;
    std::optional<UtcTime> checked_sub(Duration d) const noexcept;

    // Unchecked arithmetic for the ordinary case of small offsets from real
    // times (timeouts, retry delays); leaving the range is a programmer error.
    template <class Rep, class Period>
    constexpr UtcTime operator+(std::chrono::duration<Rep, Period> d) const noexcept {
        return UtcTime(tp_ + std::chrono::duration_cast<Duration>(d));
    }
    template <class Rep, class Period>
    constexpr UtcTime operator-(std::chrono::duration<Rep, Period> d) const noexcept {
        return UtcTime(tp_ - std::chrono::duration_cast<Duration>(d));
    }
    template <class Rep, class Period>
    constexpr UtcTime& operator+=(std::chrono::duration<Rep, Period> d) noexcept {
        tp_ += std::chrono::duration_cast<Duration>(d);
        return *this;
    }
    template <class Rep, class Period>
    constexpr UtcTime& operator-=(std::chrono::duration<Rep, Period> d) noexcept {
        tp_ -= std::chrono::duration_cast<Duration>(d);
        return *this;
    }
    // The signed distance a - b.
    friend constexpr Duration operator-(UtcTime a, UtcTime b) noexcept { return a.tp_ - b.tp_; }

    friend constexpr bool operator==(UtcTime, UtcTime) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(UtcTime a, UtcTime b) noexcept {
        return a.tp_ <=> b.tp_;
    }

private:
    TimePoint tp_{};
};

// A UtcTime in a JSON record: the RFC 3339 text, read with any offset (a
// text that does not parse fails with the date parser's message, any other
// value with "invalid type: ..., expected a string") and written as
// to_rfc3339 gives it.
Result<UtcTime, json::DecodeError> decode_json(const json::Value& value, json::Tag<UtcTime>);

template <json::JsonType J>
J to_json(const UtcTime& t) {
    return J(t.to_rfc3339());
}

} // namespace tolvex

// fmt::format("{}", t) writes to_rfc3339().
template <>
struct fmt::formatter<tolvex::UtcTime> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvex::UtcTime& t, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(t.to_rfc3339(), ctx);
    }
};
