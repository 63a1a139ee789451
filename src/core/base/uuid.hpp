#pragma once

// Uuid: a 128-bit identifier as 16 bytes in network order.
//
// Text forms read by `parse` (hexadecimal digits of either case):
//   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8          (36 characters)
//   simple      67e5504410b1426f9247bb680e5fe0c8              (32 characters)
//   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}        (38 characters)
//   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8 (45 characters)
// Written back only as lower-case text: `to_string()` (hyphenated) or
// `simple()`.
//
// Ordering is the lexicographic order of the 16 bytes, which equals the order
// of the lower-case hyphenated texts.
//
// Generators: `new_v4` (random), `new_v5` (SHA-1 of namespace and name),
// `new_v7` (Unix milliseconds + random, strictly increasing within the
// process). All generators are thread-safe. Randomness comes from the
// kernel's CSPRNG (getrandom), fetched a block at a time per thread and
// thrown away in a forked child; if that fails the process aborts, since an
// id that is not random would silently break uniqueness.

#include "core/base/result.hpp"

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvex {

// Why a text is not a UUID. A plain value; `display()` is the parser's message
// that callers embed in their own texts ("invalid UUID for {}: {}").
class UuidError {
public:
    enum class Kind {
        // A character that is neither a hexadecimal digit nor a hyphen where
        // one of those was expected (also a misplaced `{`, `}` or prefix text).
        InvalidCharacter,
        // Hyphen-free text that is not 32 digits long (also the empty text).
        InvalidLength,
        // Hyphenated text that does not have exactly 5 groups.
        InvalidGroupCount,
        // A group of the hyphenated form with the wrong number of digits.
        InvalidGroupLength,
        // A text that starts with `{` but does not end with `}`.
        UnclosedBrace,
    };

    static UuidError invalid_character(std::string found, std::size_t position);
    static UuidError invalid_length(std::size_t found);
    static UuidError invalid_group_count(std::size_t found);
    static UuidError invalid_group_length(std::size_t group, std::size_t expected,
                                          std::size_t found);
    static UuidError unclosed_brace();

    Kind kind() const { return kind_; }

    // "invalid character: expected a hexadecimal digit or `-`, found `x` at 5"
    // "invalid length: expected 32 hexadecimal digits, found 31"
    // "invalid group count: expected 5 groups, found 4"
    // "invalid group length in group 2: expected 4 digits, found 5"
    // "missing closing `}`"
    // Positions and group numbers count from 1.
    std::string display() const;

    friend bool operator==(const UuidError&, const UuidError&) = default;

private:
    UuidError() = default;

    Kind kind_ = Kind::InvalidCharacter;
    std::string found_char_; // InvalidCharacter: the offending character, escaped
    std::size_t a_ = 0;      // position, length, count or group number
    std::size_t expected_ = 0;
    std::size_t found_ = 0;
};

namespace detail {
constexpr int uuid_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace detail

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero bytes).
    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    static constexpr Uuid nil() noexcept { return Uuid(); }

    // From two big-endian halves: from_u64_pair(0x67e5504410b1426f, 0x9247bb680e5fe0c8).
    static constexpr Uuid from_u64_pair(std::uint64_t high, std::uint64_t low) noexcept {
        Bytes b{};
        for (int i = 0; i < 8; ++i) {
            b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
            b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
        }
        return Uuid(b);
    }

    // A fixed id written in the source as hyphenated text; a malformed literal
    // does not compile.
    static consteval Uuid from_literal(const char (&text)[37]) {
        Bytes b{};
        std::size_t out = 0;
        for (std::size_t i = 0; i < 36; ++i) {
            const char c = text[i];
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (c != '-') throw "hyphen expected"; // compile-time error
                continue;
            }
            const int v = detail::uuid_hex_value(c);
            if (v < 0) throw "hexadecimal digit expected"; // compile-time error
            if (out % 2 == 0) {
                b[out / 2] = static_cast<std::uint8_t>(v << 4);
            } else {
                b[out / 2] = static_cast<std::uint8_t>(b[out / 2] | v);
            }
            ++out;
        }
        return Uuid(b);
    }

    // Reads any of the four text forms above; anything else is an error.
    static Result<Uuid, UuidError> parse(std::string_view text);

    // A random (version 4) UUID.
    static Uuid new_v4();

    // The name-based (version 5, SHA-1) UUID of `name` in `namespace_id`.
    // Deterministic: the same inputs always give the same id.
    static Uuid new_v5(const Uuid& namespace_id, std::string_view name);

    // A time-ordered (version 7) UUID from the system clock. Ids made by one
    // process are strictly increasing, also when many are made within one
    // millisecond or the clock stands still or steps back.
    static Uuid new_v7();

    // The standard name-space ids for name-based UUIDs.
    static constexpr Uuid namespace_dns();
    static constexpr Uuid namespace_url();

    constexpr const Bytes& bytes() const noexcept { return bytes_; }
    constexpr bool is_nil() const noexcept { return *this == Uuid(); }

    // The version number from the high nibble of byte 6 (4 for new_v4, ...).
    constexpr int version() const noexcept { return bytes_[6] >> 4; }

    // 36 lower-case characters: 8-4-4-4-12 hexadecimal digits.
    std::string to_string() const;
    // 32 lower-case hexadecimal digits.
    std::string simple() const;

    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const Uuid&, const Uuid&) noexcept = default;

private:
    Bytes bytes_{};
};

constexpr Uuid Uuid::namespace_dns() {
    return from_literal("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}
constexpr Uuid Uuid::namespace_url() {
    return from_literal("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

// The generator behind Uuid::new_v7, exposed so that its ordering can be
// checked with a clock that tests control. Not thread-safe by itself
// (Uuid::new_v7 serialises access to its process-wide instance).
//
// Layout: 48-bit Unix milliseconds, version 7, then a 42-bit counter spread
// over rand_a (12 bits) and the top 30 bits of rand_b, then 32 random bits.
// At each new millisecond the counter restarts at a random value below 2^41,
// which leaves room for at least 2^41 ids before the counter overflows; an id
// made in the same or an earlier millisecond than the previous one reuses the
// previous millisecond and increments the counter. A counter overflow moves
// on to the next millisecond.
class UuidV7Generator {
public:
    // `unix_millis`: the current time in milliseconds since the Unix epoch
    // (values beyond 48 bits are truncated to 48 bits).
    Uuid next(std::uint64_t unix_millis);

private:
    std::uint64_t last_millis_ = 0;
    std::uint64_t counter_ = 0;
    bool started_ = false;
};

} // namespace tolvex

template <>
struct std::hash<tolvex::Uuid> {
    std::size_t operator()(const tolvex::Uuid& id) const noexcept;
};

// fmt::format("{}", id) writes the lower-case hyphenated text.
template <>
struct fmt::formatter<tolvex::Uuid> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvex::Uuid& id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};
