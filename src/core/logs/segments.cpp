#include "core/logs/segments.hpp"

#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "segment.";
constexpr std::string_view kSuffix = ".jsonl";

bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// "%Y%m%dT%H%M%S" + optional ".d{1,9}" (when allowed) + "Z", all of `s`.
std::optional<UtcTime> parse_compact(std::string_view s, bool allow_fraction) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(s, 0, 4, &year) || !read_digits(s, 4, 2, &month) ||
        !read_digits(s, 6, 2, &day) || s.size() < 9 || s[8] != 'T' ||
        !read_digits(s, 9, 2, &hour) || !read_digits(s, 11, 2, &minute) ||
        !read_digits(s, 13, 2, &second)) {
        return std::nullopt;
    }
    std::size_t pos = 15;
    std::int64_t nanos = 0;
    if (allow_fraction && pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits < 9) {
            nanos = nanos * 10 + (s[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    auto t = UtcTime::from_unix_seconds(days * 86400 + hour * 3600 + minute * 60 + second,
                                        static_cast<std::uint32_t>(nanos));
    if (!t) return std::nullopt;
    return *t;
}

} // namespace

std::string segment_filename(UtcTime t) {
    // The whole-second text of to_basic_seconds without its "Z", then the
    // milliseconds.
    std::string seconds = t.to_basic_seconds();
    seconds.pop_back();
    return fmt::format("{}{}.{:03}Z{}", kPrefix, seconds, t.subsec_nanos() / 1'000'000, kSuffix);
}

std::optional<UtcTime> parse_segment_filename(std::string_view name) {
    if (name.size() < 14 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    return parse_compact(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()),
                         true);
}

std::optional<UtcTime> parse_compact_seconds(std::string_view text) {
    return parse_compact(text, false);
}

Result<std::vector<fs::path>, IoError> list_segments_descending(const fs::path& unit_dir) {
    struct stat st {};
    if (::stat(unit_dir.c_str(), &st) != 0) {
        return std::vector<fs::path>{};
    }
    std::error_code ec;
    struct Found {
        UtcTime time;
        fs::path path;
    };
    std::vector<Found> found;
    fs::directory_iterator it(unit_dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        if (auto t = parse_segment_filename(name)) {
            found.push_back({*t, it->path()});
        }
    }
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.time > b.time; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.path));
    return out;
}

namespace {

// rename(2) that refuses to replace an existing target. Falls back to
// link + unlink on file systems without RENAME_NOREPLACE.
int rename_noreplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

} // namespace

Result<void, IoError> rename_current_to_segment(const fs::path& unit_dir, UtcTime* ts) {
    const fs::path from = unit_dir / "current.jsonl";
    // A clock stepped back, or two rotations in one millisecond, may find the
    // name taken: never overwrite a segment, move on by a millisecond.
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        const fs::path to = unit_dir / segment_filename(*ts);
        if (rename_noreplace(from.c_str(), to.c_str()) == 0) {
            return {};
        }
        const int err = errno;
        if (err == ENOENT) {
            std::error_code ec;
            if (!fs::exists(from, ec)) return {};
            return Err(IoError::from_errno(err));
        }
        if (err != EEXIST) {
            return Err(IoError::from_errno(err));
        }
        *ts = *ts + std::chrono::milliseconds(1);
    }
    return Err(IoError::from_errno(EEXIST));
}

} // namespace tolvex::logs
