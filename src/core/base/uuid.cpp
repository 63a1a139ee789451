#include "core/base/uuid.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tolvex {

// ---- errors ---------------------------------------------------------------

UuidError UuidError::invalid_character(std::string found, std::size_t position) {
    UuidError e;
    e.kind_ = Kind::InvalidCharacter;
    e.found_char_ = std::move(found);
    e.a_ = position;
    return e;
}

UuidError UuidError::invalid_length(std::size_t found) {
    UuidError e;
    e.kind_ = Kind::InvalidLength;
    e.found_ = found;
    return e;
}

UuidError UuidError::invalid_group_count(std::size_t found) {
    UuidError e;
    e.kind_ = Kind::InvalidGroupCount;
    e.found_ = found;
    return e;
}

UuidError UuidError::invalid_group_length(std::size_t group, std::size_t expected,
                                          std::size_t found) {
    UuidError e;
    e.kind_ = Kind::InvalidGroupLength;
    e.a_ = group;
    e.expected_ = expected;
    e.found_ = found;
    return e;
}

UuidError UuidError::unclosed_brace() {
    UuidError e;
    e.kind_ = Kind::UnclosedBrace;
    return e;
}

std::string UuidError::display() const {
    switch (kind_) {
    case Kind::InvalidCharacter:
        return fmt::format("invalid character: expected a hexadecimal digit or `-`, found `{}` at {}",
                           found_char_, a_);
    case Kind::InvalidLength:
        return fmt::format("invalid length: expected 32 hexadecimal digits, found {}", found_);
    case Kind::InvalidGroupCount:
        return fmt::format("invalid group count: expected 5 groups, found {}", found_);
    case Kind::InvalidGroupLength:
        return fmt::format("invalid group length in group {}: expected {} digits, found {}", a_,
                           expected_, found_);
    case Kind::UnclosedBrace:
        return "missing closing `}`";
    }
    std::abort();
}

// ---- parsing --------------------------------------------------------------

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

// The character starting at byte `at` of `text`, escaped for a message.
UuidError bad_character(std::string_view text, std::size_t at) {
    std::size_t len = valid_utf8_prefix_length(text.substr(at, 4));
    std::string_view ch;
    if (len == 0) {
        ch = text.substr(at, 1); // an invalid byte: shown as U+FFFD
    } else {
        // The first whole character of the valid prefix.
        const auto b = static_cast<unsigned char>(text[at]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        ch = text.substr(at, n);
    }
    std::string escaped;
    append_debug_escaped(escaped, ch);
    return UuidError::invalid_character(std::move(escaped), at + 1);
}

void put_digit(Uuid::Bytes& b, std::size_t nibble, int v) {
    if (nibble % 2 == 0) {
        b[nibble / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
        b[nibble / 2] = static_cast<std::uint8_t>(b[nibble / 2] | v);
    }
}

// Reads the hyphen-free or hyphenated body that starts at byte `offset` of the
// whole input (for positions in messages). `hyphenated_only`: the braced and
// URN forms wrap only the hyphenated form.
Result<Uuid, UuidError> parse_body(std::string_view whole, std::size_t offset,
                                   bool hyphenated_only) {
    const std::string_view body = whole.substr(offset);

    // Every character must be a digit or a hyphen before group shapes are judged,
    // so that "found `g`" is reported rather than a confusing length.
    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '-') {
            ++hyphens;
        } else if (detail::uuid_hex_value(body[i]) < 0) {
            return Err(bad_character(whole, offset + i));
        }
    }

    Uuid::Bytes b{};
    if (hyphens == 0 && !hyphenated_only) {
        if (body.size() != 32) return Err(UuidError::invalid_length(body.size()));
        for (std::size_t i = 0; i < 32; ++i) put_digit(b, i, detail::uuid_hex_value(body[i]));
        return Uuid(b);
    }

    if (hyphens != 4) return Err(UuidError::invalid_group_count(hyphens + 1));
    std::size_t pos = 0;
    std::size_t nibble = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        const std::size_t end = g < 4 ? body.find('-', pos) : body.size();
        const std::size_t len = end - pos;
        if (len != kGroupLengths[g]) {
            return Err(UuidError::invalid_group_length(g + 1, kGroupLengths[g], len));
        }
        for (std::size_t i = pos; i < end; ++i) put_digit(b, nibble++, detail::uuid_hex_value(body[i]));
        pos = end + 1;
    }
    return Uuid(b);
}

} // namespace

Result<Uuid, UuidError> Uuid::parse(std::string_view text) {
    if (text.starts_with(kUrnPrefix)) {
        return parse_body(text, kUrnPrefix.size(), true);
    }
    if (text.starts_with('{')) {
        if (text.size() < 2 || !text.ends_with('}')) return Err(UuidError::unclosed_brace());
        return parse_body(text.substr(0, text.size() - 1), 1, true);
    }
    return parse_body(text, 0, false);
}

// ---- text -----------------------------------------------------------------

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHexDigits[bytes_[i] >> 4];
        out += kHexDigits[bytes_[i] & 0xF];
    }
    return out;
}

std::string Uuid::simple() const {
    std::string out;
    out.reserve(32);
    for (std::uint8_t byte : bytes_) {
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0xF];
    }
    return out;
}

// ---- generation -----------------------------------------------------------

namespace {

// Fills `out` from the kernel CSPRNG. getrandom without flags blocks only
// until the pool is first initialised at boot; a failure other than EINTR
// means ids could no longer be unique, which nothing can recover from.
void fill_from_kernel(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Kernel random bytes fetched a block at a time: one system call serves
// many ids instead of one each. Every thread has its own block, so drawing
// takes no lock. Bytes are handed out once and wiped when taken.
//
// After a fork the child holds a copy of the forking thread's block (the
// only thread it has); the fork handler throws that copy away so that parent
// and child never hand out the same bytes.
struct RandomBlock {
    static constexpr std::size_t kSize = 1024;
    unsigned char bytes[kSize];
    std::size_t used = kSize;

    void discard() {
        std::memset(bytes, 0, kSize);
        used = kSize;
    }
};

thread_local RandomBlock t_random;

void discard_after_fork() { t_random.discard(); }

void fill_random(void* out, std::size_t size) {
    static const bool registered = [] {
        if (::pthread_atfork(nullptr, nullptr, discard_after_fork) != 0) std::abort();
        return true;
    }();
    (void)registered;
    auto* p = static_cast<unsigned char*>(out);
    RandomBlock& block = t_random;
    while (size > 0) {
        if (block.used == RandomBlock::kSize) {
            fill_from_kernel(block.bytes, RandomBlock::kSize);
            block.used = 0;
        }
        const std::size_t take = std::min(size, RandomBlock::kSize - block.used);
        std::memcpy(p, block.bytes + block.used, take);
        std::memset(block.bytes + block.used, 0, take);
        block.used += take;
        p += take;
        size -= take;
    }
}

void set_version_and_variant(Uuid::Bytes& b, int version) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | (version << 4));
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant 10xx
}

} // namespace

Uuid Uuid::new_v4() {
    Bytes b;
    fill_random(b.data(), b.size());
    set_version_and_variant(b, 4);
    return Uuid(b);
}

Uuid Uuid::new_v5(const Uuid& namespace_id, std::string_view name) {
    boost::uuids::uuid ns;
    std::memcpy(ns.data, namespace_id.bytes_.data(), 16);
    const boost::uuids::name_generator_sha1 gen(ns);
    const boost::uuids::uuid u = gen(name.data(), name.size());
    Bytes b;
    std::memcpy(b.data(), u.data, 16);
    return Uuid(b);
}

Uuid UuidV7Generator::next(std::uint64_t unix_millis) {
    constexpr std::uint64_t kMillisMask = (std::uint64_t{1} << 48) - 1;
    constexpr std::uint64_t kCounterBits = 42;
    constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << kCounterBits;

    std::uint64_t random[2];
    fill_random(random, sizeof random);

    unix_millis &= kMillisMask;
    if (!started_ || unix_millis > last_millis_) {
        last_millis_ = unix_millis;
        // Start below 2^41 so that at least 2^41 ids fit into this millisecond.
        counter_ = random[0] & ((kCounterLimit >> 1) - 1);
        started_ = true;
    } else {
        // Same millisecond, or the clock stepped back: keep the previous
        // millisecond and count up, so ids stay strictly increasing.
        ++counter_;
        if (counter_ >= kCounterLimit) {
            last_millis_ = (last_millis_ + 1) & kMillisMask;
            counter_ = random[0] & ((kCounterLimit >> 1) - 1);
        }
    }

    Uuid::Bytes b{};
    for (std::size_t i = 0; i < 6; ++i) {
        b[i] = static_cast<std::uint8_t>(last_millis_ >> (40 - 8 * i));
    }
    const std::uint64_t rand_a = counter_ >> 30;           // top 12 counter bits
    const std::uint64_t counter_low = counter_ & ((std::uint64_t{1} << 30) - 1);
    b[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
    b[7] = static_cast<std::uint8_t>(rand_a);
    // rand_b: 2 variant bits, 30 counter bits, 32 random bits.
    b[8] = static_cast<std::uint8_t>(0x80 | (counter_low >> 24));
    b[9] = static_cast<std::uint8_t>(counter_low >> 16);
    b[10] = static_cast<std::uint8_t>(counter_low >> 8);
    b[11] = static_cast<std::uint8_t>(counter_low);
    const auto tail = static_cast<std::uint32_t>(random[1]);
    b[12] = static_cast<std::uint8_t>(tail >> 24);
    b[13] = static_cast<std::uint8_t>(tail >> 16);
    b[14] = static_cast<std::uint8_t>(tail >> 8);
    b[15] = static_cast<std::uint8_t>(tail);
    return Uuid(b);
}

Uuid Uuid::new_v7() {
    static std::mutex mutex;
    static UuidV7Generator generator;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const std::scoped_lock lock(mutex);
    // A clock before 1970 counts as the epoch; the generator keeps order anyway.
    return generator.next(millis < 0 ? 0 : static_cast<std::uint64_t>(millis));
}

} // namespace tolvex

std::size_t std::hash<tolvex::Uuid>::operator()(const tolvex::Uuid& id) const noexcept {
    std::uint64_t high;
    std::uint64_t low;
    std::memcpy(&high, id.bytes().data(), 8);
    std::memcpy(&low, id.bytes().data() + 8, 8);
    // Random and SHA-1 ids are already well mixed; v7 ids share their leading
    // timestamp, so both halves take part.
    return static_cast<std::size_t>(high * 0x9E3779B97F4A7C15ULL ^ low);
}
