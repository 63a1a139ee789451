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
// own or pass for another entry, and a message is cut at kMaxMessageBytes.
//
// Each person but root (a member, however many uids it speaks from, or
// everyone outside the group together: people.hpp) writes within two
// shares of the log, each
// kCallerShareBytes refilled evenly over kCallerSharePeriod: one for the
// entries of requests that changed the system (note_change), one for the
// rest. No caller can push the others' entries, or its own earlier ones, out
// of the log by rotating it, whatever it asks for (one alone would take most
// of a day to write the file full). An entry of a request that changed
// nothing, beyond its share, is held back until its request ends, and one
// entry for that caller says so; when the request changes the system after
// all, its held entries are its changes' entries, and otherwise they are
// left out and counted per method, with the times of the first and the
// last. Once that share has room again (for its largest entry and this one)
// one entry says how many of which were left out, and when. The entries of
// changes beyond their share are counted by what they say (their level and
// text, cut at kMaxCountedTextBytes; past kMaxCountedTexts different ones,
// by method), with the same times, so what root did for whom stays on
// record as "N x <entry>": as soon as the share has room for it, one entry
// gives the counts, and until then later changes are counted too. Entries
// written for no caller (the helper's own) are never left out.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "helper/people.hpp"
#include "helper/system.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::helper {

enum class LogLevel { Debug, Info, Notice, Error, Fault };

// The request a thread logs for (HelperLog::CallerScope).
struct LogScopeState;

// "debug", "info", "notice", "error", "fault".
std::string_view log_level_name(LogLevel level);

class HelperLog {
public:
    static constexpr std::uintmax_t kRotateBytes = 5 * 1024 * 1024;
    static constexpr std::size_t kMaxExportLines = 500;
    // An export's lines together: with the escapes of their JSON string (at
    // most one more byte for each) they fit one reply packet at the socket's
    // default buffer size (about 208 KiB).
    static constexpr std::size_t kMaxExportBytes = 64 * 1024;
    static constexpr std::size_t kMaxMessageBytes = 8 * 1024;
    static constexpr std::size_t kCallerShareBytes = 256 * 1024;
    static constexpr std::int64_t kCallerSharePeriodMillis = 60 * 60 * 1000;
    static constexpr std::size_t kMaxCountedTexts = 16;
    static constexpr std::size_t kMaxCountedTextBytes = 256;

    // `now_millis` gives the entry times (the wall clock by default; tests
    // fix it).
    explicit HelperLog(const SystemPaths& paths, std::function<std::int64_t()> now_millis = {});

    // Whose share an entry is written within: a member's (its uid), or
    // nothing for the one share of everyone outside the group.
    using ShareKey = std::optional<std::uint32_t>;

    // The entries this thread logs while a scope lives are written for
    // `person` (they carry the member's uid, root's, or an outsider's own)
    // within its share, and are those of one request (each connection is
    // served on a thread of its own), counted under `method` when left out.
    class CallerScope {
    public:
        explicit CallerScope(const Person& person, std::string_view method = "request");
        ~CallerScope();
        CallerScope(const CallerScope&) = delete;
        CallerScope& operator=(const CallerScope&) = delete;

    private:
        std::unique_ptr<LogScopeState> state_;
        LogScopeState* previous_;
    };

    // Says that the request of this thread's scope changed the system (a
    // file written or removed, an owner changed, a rebuild run, a port
    // handed out): its entries, before and after, are written within the
    // share of changes, and counted by what they say past it. Nothing
    // outside a scope.
    static void note_change();

    void log(LogLevel level, std::string_view message);
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void error(std::string_view message) { log(LogLevel::Error, message); }

    const std::filesystem::path& file() const noexcept { return file_; }

    // The entries strictly later than `since_iso` (compared at the
    // millisecond precision of "ts"), oldest first, from the rotated file and
    // then the current one, at most kMaxExportLines and kMaxExportBytes (each
    // message cut at kMaxMessageBytes, as an older log may hold longer ones),
    // joined by "\n" with none after the last; with `only_uid`, only the
    // entries written for that uid.
    // An unreadable since gives "". Lines that are not such an entry are
    // passed over; a missing file holds none. Fails with the OS error of a
    // log file that exists but cannot be read.
    Result<std::string, IoError> export_since(std::string_view since_iso,
                                              std::optional<std::uint32_t> only_uid = std::nullopt);

private:
    // What is left of a caller's share, and when it was counted; what of
    // the caller's was left out since it was last said.
    struct Share {
        double bytes = static_cast<double>(kCallerShareBytes);
        double change_bytes = static_cast<double>(kCallerShareBytes);
        std::int64_t counted_at = 0;
        bool told = false;
        std::map<std::string, std::uint64_t, std::less<>> left_out;
        std::int64_t first_left_out = 0;
        std::int64_t last_left_out = 0;
        // Entries of requests that changed the system, past the share: by
        // what they say, and by method past kMaxCountedTexts of them.
        std::map<std::string, std::uint64_t, std::less<>> counted_changes;
        std::map<std::string, std::uint64_t, std::less<>> counted_other_changes;
        std::int64_t first_counted_change = 0;
        std::int64_t last_counted_change = 0;
        // The most the entry that gives those counts takes.
        std::size_t counted_bytes_at_most = 0;
    };

    // Appends `line`, rotating the file first when it is full. Under mutex_.
    void append(const std::string& line);
    // The share `key`, refilled up to `now`. Under mutex_.
    Share& share_of(ShareKey key, std::int64_t now);
    // The share's owner as its entries name it.
    static std::string share_name(ShareKey key);
    // Writes, for each caller whose share has room for it again, the entry
    // that says what of the caller's was left out. Under mutex_.
    void tell_left_out(std::int64_t now);
    // Writes, when the share `key` has room for it, the entry that gives the
    // counts of its entries of changes. Under mutex_.
    void tell_counted_changes(ShareKey key, std::int64_t now);
    // Counts an entry of a change of `method` that says `text`, logged at
    // `at`. Under mutex_.
    static void count_change(Share& share, std::string_view method, const std::string& text, std::int64_t at);
    // An entry `line` of a change of `method` that says `text`, logged at
    // `at`: written within the share of changes, counted past it or while
    // counts wait to be said. Under mutex_.
    void write_change(Share& share, std::string_view method, const std::string& line, const std::string& text,
                      std::int64_t at);
    // A held entry whose request changed the system after all.
    void write_held(ShareKey key, std::string_view method, const std::string& line, const std::string& text,
                    std::int64_t at);
    // A held entry of `method`, logged at `at`, left out for good.
    void leave_out(ShareKey key, std::string_view method, std::int64_t at);
    // What a count of an entry of `level` and `message` goes by.
    static std::string counted_text(LogLevel level, std::string_view message);
    // An entry of `level` and `message` for `uid`, as one line.
    static std::string entry_line(std::int64_t now, LogLevel level, std::string_view message,
                                  std::optional<std::uint32_t> uid);

    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::function<std::int64_t()> now_millis_;
    std::mutex mutex_;
    std::map<ShareKey, Share> shares_;
};

} // namespace tolvex::helper
