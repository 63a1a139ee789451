/*
 * Converts between instants, held as a signed 64-bit count of nanoseconds since the Unix epoch,
 * and numbers or date text. On the way in, a cursor reads the text strictly left to right, the
 * fields are joined into seconds and nanoseconds, and one overflow-checked helper makes the count.
 * On the way out, floor division splits the count into days, time of day and fraction, which the
 * writers format in UTC. Input that cannot be represented comes back as an error value or an empty
 * optional, never as a wrapped count.
 */
#include "core/base/time.hpp"

#include "core/base/json.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tolvex {

namespace chr = std::chrono;

// ---- errors ---------------------------------------------------------------

TimeError TimeError::premature_end() {
    TimeError e;
    e.kind_ = Kind::PrematureEnd;
    return e;
}

// `position` is one-based: the parser passes its zero-based index plus one, so a wrong first
// character is reported at 1.
TimeError TimeError::invalid_character(std::size_t position, std::string_view expected) {
    TimeError e;
    e.kind_ = Kind::InvalidCharacter;
    e.position_ = position;
    e.detail_ = std::string(expected);
    return e;
}

TimeError TimeError::field_out_of_range(std::string_view field) {
    TimeError e;
    e.kind_ = Kind::FieldOutOfRange;
    e.detail_ = std::string(field);
    return e;
}

TimeError TimeError::out_of_range() {
    TimeError e;
    e.kind_ = Kind::OutOfRange;
    return e;
}

TimeError TimeError::trailing_input(std::size_t position) {
    TimeError e;
    e.kind_ = Kind::TrailingInput;
    e.position_ = position;
    return e;
}

std::string TimeError::display() const {
    switch (kind_) {
    case Kind::PrematureEnd:
        return "premature end of input";
    case Kind::InvalidCharacter:
        return fmt::format("invalid character at {}: expected {}", position_, detail_);
    case Kind::FieldOutOfRange:
        return fmt::format("{} out of range", detail_);
    case Kind::OutOfRange:
        return "date-time out of the supported range (1677 to 2262)";
    case Kind::TrailingInput:
        return fmt::format("trailing input at {}", position_);
    }
    // Every kind handled above returns, so this is reached only if `kind_` holds some other value.
    std::abort();
}

// ---- construction ---------------------------------------------------------

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// seconds * 10^9 + nanos (0 <= nanos < 2^32) without leaving the 64-bit range.
std::optional<std::int64_t> checked_nanos(std::int64_t seconds, std::int64_t nanos) {
    // Fold whole seconds of `nanos` in first, and for negative seconds borrow
    // one second, so that the earliest instants (whose product alone would
    // fall below the range) are still reached.
    if (__builtin_add_overflow(seconds, nanos / kNanosPerSecond, &seconds)) return std::nullopt;
    // Must follow the fold above, which still needs the whole value: 4294967295 has given 4 to the
    // seconds and leaves 294967295 here.
    nanos %= kNanosPerSecond;
    // Example: the lowest count, -9223372036854775808, arrives as -9223372037 s and 145224192 ns.
    // Borrowing makes it -9223372036 s and -854775808 ns, so the product fits and the sum lands
    // exactly on the limit.
    if (seconds < 0 && nanos > 0) {
        seconds += 1;
        nanos -= kNanosPerSecond;
    }
    std::int64_t total;
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total)) return std::nullopt;
    if (__builtin_add_overflow(total, nanos, &total)) return std::nullopt;
    return total;
}

} // namespace

UtcTime UtcTime::now() noexcept {
    return UtcTime(chr::time_point_cast<Duration>(chr::system_clock::now()));
}

Result<UtcTime, TimeError> UtcTime::from_unix_seconds(std::int64_t seconds, std::uint32_t nanos) {
    // `nanos` may be a second or more: 1 s with 1500000000 ns is the instant 2.5 s. It is widened
    // to a signed type because the borrow in checked_nanos can make it negative.
    const auto total = checked_nanos(seconds, static_cast<std::int64_t>(nanos));
    if (!total) return Err(TimeError::out_of_range());
    return from_unix_nanos(*total);
}

Result<UtcTime, TimeError> UtcTime::from_unix_millis(std::int64_t millis) {
    std::int64_t total;
    // The largest value that fits is 9223372036854 ms; one more overflows the nanosecond count.
    if (__builtin_mul_overflow(millis, std::int64_t{1'000'000}, &total)) {
        return Err(TimeError::out_of_range());
    }
    return from_unix_nanos(total);
}

// ---- parsing --------------------------------------------------------------

namespace {

// A forward-only cursor over the caller's text, which it views and does not copy. The checked
// reads leave the cursor on the character that failed, so the error can name its place.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Exactly `count` decimal digits as a number.
    Result<int, TimeError> digits(std::size_t count) {
        // Signs and blanks are refused like any other non-digit. The callers ask for two or four
        // digits; ten could overflow the int.
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos_ >= text_.size()) return Err(TimeError::premature_end());
            const char c = text_[pos_];
            if (c < '0' || c > '9') return Err(TimeError::invalid_character(pos_ + 1, "a digit"));
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return value;
    }

    // One character out of `allowed`; returns which one.
    Result<char, TimeError> one_of(std::string_view allowed, std::string_view expected) {
        // Testing for the end first makes cut-off text a premature end and not an invalid
        // character, and keeps the index below in bounds.
        if (pos_ >= text_.size()) return Err(TimeError::premature_end());
        const char c = text_[pos_];
        if (allowed.find(c) == std::string_view::npos) {
            return Err(TimeError::invalid_character(pos_ + 1, expected));
        }
        ++pos_;
        return c;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // No bounds check here: call at_end first.
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }
    std::size_t position() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// The shape of the whole text is read before the date and time ranges are checked, so "2024-13-01"
// fails as a premature end, not as a bad month. Offset fields are the exception: they are checked
// as soon as both are read.
Result<UtcTime, TimeError> UtcTime::parse_rfc3339(std::string_view text) {
    Reader r(text);
    const int year = TRY(r.digits(4));
    TRY(r.one_of("-", "`-`"));
    const int month = TRY(r.digits(2));
    TRY(r.one_of("-", "`-`"));
    const int day = TRY(r.digits(2));
    // Lower-case "t" and a blank are accepted as well, though the error names just `T`.
    TRY(r.one_of("Tt ", "`T`"));
    const int hour = TRY(r.digits(2));
    TRY(r.one_of(":", "`:`"));
    const int minute = TRY(r.digits(2));
    TRY(r.one_of(":", "`:`"));
    const int second = TRY(r.digits(2));

    std::int64_t nanos = 0;
    if (!r.at_end() && r.peek() == '.') {
        r.advance();
        std::size_t count = 0;
        while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
            // Digits past the ninth are below one nanosecond: dropped.
            if (count < 9) nanos = nanos * 10 + (r.peek() - '0');
            // Counts dropped digits too, so that the padding below is skipped for fractions longer
            // than nine digits.
            ++count;
            r.advance();
        }
        if (count == 0) {
            if (r.at_end()) return Err(TimeError::premature_end());
            return Err(TimeError::invalid_character(r.position() + 1, "a digit"));
        }
        // Scales a short fraction to nanoseconds: ".5" reads as 5 with one digit, and eight more
        // zeros make 500000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }

    int offset_seconds = 0;
    // The zone is required: a time that stops after its seconds fails here as a premature end.
    const char zone = TRY(r.one_of("Zz+-", "`Z` or a UTC offset"));
    if (zone == '+' || zone == '-') {
        const int offset_hours = TRY(r.digits(2));
        TRY(r.one_of(":", "`:`"));
        const int offset_minutes = TRY(r.digits(2));
        if (offset_hours > 23) return Err(TimeError::field_out_of_range("offset hour"));
        if (offset_minutes > 59) return Err(TimeError::field_out_of_range("offset minute"));
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800.
        offset_seconds = (offset_hours * 60 + offset_minutes) * 60;
        if (zone == '-') offset_seconds = -offset_seconds;
    }
    if (!r.at_end()) return Err(TimeError::trailing_input(r.position() + 1));

    // Checked apart from the date, whose ok() is false for a bad month too and would blame the
    // day.
    if (month < 1 || month > 12) return Err(TimeError::field_out_of_range("month"));
    const chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                   chr::day(static_cast<unsigned>(day))};
    // Knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
    if (!date.ok()) return Err(TimeError::field_out_of_range("day"));
    if (hour > 23) return Err(TimeError::field_out_of_range("hour"));
    if (minute > 59) return Err(TimeError::field_out_of_range("minute"));
    // A leap second (60) names an instant the nanosecond count cannot hold
    // apart from the next second; refusing it is safer than guessing.
    if (second > 59) return Err(TimeError::field_out_of_range("second"));

    // Years 0000-9999 give day counts far inside 64 bits; only the final
    // nanosecond count can overflow.
    const std::int64_t days = chr::sys_days(date).time_since_epoch().count();
    // The offset is subtracted because local time runs ahead of UTC by it:
    // 1970-01-01T00:00:00+01:00 is -3600. The fraction stays apart and counts forward, so
    // 1969-12-31T23:59:59.5Z is -1 s plus 500000000 ns, which is -500000000 ns in all.
    const std::int64_t seconds =
        days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
    const auto total = checked_nanos(seconds, nanos);
    if (!total) return Err(TimeError::out_of_range());
    return from_unix_nanos(*total);
}

// ---- accessors and writing ------------------------------------------------

// Whole units and remainder by floor division, in plain integers: the chrono
// floor functions convert their result back to nanoseconds, which overflows
// for the earliest representable instants.
namespace {
// Holds whole * unit + rest == value.
struct Split {
    std::int64_t whole;
    std::int64_t rest; // 0 <= rest < unit
};
// `unit` must be positive. C++ division rounds toward zero, so a negative remainder is moved up by
// one unit: -1 split by 1000000000 gives 0 and -1 first, then -1 and 999999999.
constexpr Split floor_split(std::int64_t value, std::int64_t unit) {
    std::int64_t whole = value / unit;
    std::int64_t rest = value % unit;
    if (rest < 0) {
        whole -= 1;
        rest += unit;
    }
    return {whole, rest};
}
} // namespace

// Rounds toward the past, which pairs it with subsec_nanos: half a second before the epoch is -1
// here and 500000000 there, and from_unix_seconds turns the two back into the same instant.
std::int64_t UtcTime::unix_seconds() const noexcept {
    return floor_split(unix_nanos(), kNanosPerSecond).whole;
}

// Also rounds toward the past, so the earliest instants give -9223372036855, a value
// from_unix_millis rejects as out of range.
std::int64_t UtcTime::unix_millis() const noexcept {
    return floor_split(unix_nanos(), 1'000'000).whole;
}

std::uint32_t UtcTime::subsec_nanos() const noexcept {
    return static_cast<std::uint32_t>(floor_split(unix_nanos(), kNanosPerSecond).rest);
}

namespace {

struct Civil {
    int year;
    unsigned month, day;
    long hour, minute, second;
    std::uint32_t nanos;
};

// Splitting twice by floor keeps the time of day counting up from midnight before 1970 too: -1 ns
// becomes second -1 with 999999999 ns, then day -1 with 86399 s, which is
// 1969-12-31T23:59:59.999999999.
Civil civil(UtcTime::TimePoint tp) {
    const Split seconds = floor_split(tp.time_since_epoch().count(), kNanosPerSecond);
    const Split days = floor_split(seconds.whole, 86400);
    const chr::year_month_day date{chr::sys_days(chr::days(days.whole))};
    return Civil{static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), static_cast<long>(days.rest / 3600),
                 static_cast<long>(days.rest / 60 % 60), static_cast<long>(days.rest % 60),
                 static_cast<std::uint32_t>(seconds.rest)};
}

// `zone` is appended as given and shifts nothing; the fields are UTC, so it has to be a spelling
// of offset zero.
std::string rfc3339(UtcTime::TimePoint tp, std::string_view zone) {
    const Civil c = civil(tp);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                  c.hour, c.minute, c.second);
    // The fraction takes the shortest of three, six or nine digits that loses nothing, and is left
    // out when zero: 500000000 gives ".500", 1500000 gives ".001500".
    if (c.nanos != 0) {
        if (c.nanos % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", c.nanos / 1'000'000);
        } else if (c.nanos % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", c.nanos / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", c.nanos);
        }
    }
    out += zone;
    return out;
}

} // namespace

std::string UtcTime::to_rfc3339() const { return rfc3339(tp_, "Z"); }

std::string UtcTime::to_rfc3339_numeric_offset() const { return rfc3339(tp_, "+00:00"); }

// The fraction is dropped, not rounded, so instants within the same second give the same text.
std::string UtcTime::to_basic_seconds() const {
    const Civil c = civil(tp_);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

std::optional<UtcTime> UtcTime::checked_add(Duration d) const noexcept {
    std::int64_t total;
    if (__builtin_add_overflow(unix_nanos(), d.count(), &total)) return std::nullopt;
    return from_unix_nanos(total);
}

// Subtracts directly instead of adding -d, since negating the lowest duration would itself
// overflow.
std::optional<UtcTime> UtcTime::checked_sub(Duration d) const noexcept {
    std::int64_t total;
    if (__builtin_sub_overflow(unix_nanos(), d.count(), &total)) return std::nullopt;
    return from_unix_nanos(total);
}

// A value that read_string refuses keeps its own decode error; text that is no valid date-time is
// reported with the parser's message.
Result<UtcTime, json::DecodeError> decode_json(const json::Value& value, json::Tag<UtcTime>) {
    auto text = json::read_string(value);
    if (!text) {
        return Err(std::move(text).error());
    }
    auto t = UtcTime::parse_rfc3339(*text);
    if (!t) {
        return Err(json::DecodeError::custom(t.error().display()));
    }
    return *t;
}

} // namespace tolvex
