#pragma once

// The helper's own log: one JSON line {"ts","level","message","uid"} per
// entry ("uid" is the caller the entry was written for, absent for none),
// appended to var/log/tolvex/helper.jsonl below the system root (directory
// 0700, root's). At 5 MiB the file is renamed to helper.jsonl.1 (replacing
// the older one) and a new one begun. The daemon reads the entries back
// through fetchHelperLogs, so these texts are also what it shows.
//
// Thread-safe: connections log concurrently; one mutex orders the appends.
// Logging never fails a caller: a line that cannot be written is dropped.
// Every control character of a message is written as an escape
// (escape_controls), so an argument a caller sent cannot start a line of its
// own or pass for another entry.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "helper/system.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::helper {

enum class LogLevel { Debug, Info, Notice, Error, Fault };

// "debug", "info", "notice", "error", "fault".
std::string_view log_level_name(LogLevel level);

class HelperLog {
public:
    static constexpr std::uintmax_t kRotateBytes = 5 * 1024 * 1024;
    static constexpr std::size_t kMaxExportLines = 500;

    // `now_millis` gives the entry times (the wall clock by default; tests
    // fix it).
    explicit HelperLog(const SystemPaths& paths, std::function<std::int64_t()> now_millis = {});

    // The entries this thread logs while a scope lives carry `uid` (each
    // connection is served on a thread of its own).
    class CallerScope {
    public:
        explicit CallerScope(std::optional<std::uint32_t> uid);
        ~CallerScope();
        CallerScope(const CallerScope&) = delete;
        CallerScope& operator=(const CallerScope&) = delete;

    private:
        std::optional<std::uint32_t> previous_;
    };

    void log(LogLevel level, std::string_view message);
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void error(std::string_view message) { log(LogLevel::Error, message); }

    const std::filesystem::path& file() const noexcept { return file_; }

    // The entries strictly later than `since_iso` (compared at the
    // millisecond precision of "ts"), oldest first, from the rotated file and
    // then the current one, at most kMaxExportLines, joined by "\n" with none
    // after the last; with `only_uid`, only the entries written for that uid.
    // An unreadable since gives "". Lines that are not such an entry are
    // passed over; a missing file holds none. Fails with the OS error of a
    // log file that exists but cannot be read.
    Result<std::string, IoError> export_since(std::string_view since_iso,
                                              std::optional<std::uint32_t> only_uid = std::nullopt);

private:
    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::function<std::int64_t()> now_millis_;
    std::mutex mutex_;
};

} // namespace tolvex::helper
