#pragma once

// The process ledger: a durable list of the process groups the daemon's
// children run in, `running-pgids.json` in the data directory, so that
// groups which outlive a crashed daemon are found and killed by the next one.
//
// Every child runs in a group of its own whose id is its pid. Pids are
// reused, so an entry also carries the start time of the process it names,
// and a group is only signalled while its pid still belongs to a process with
// that start time (or, at boot, for entries without a start time, while the
// pid's command line still begins with the recorded program).
//
// The file: one compact JSON array, one object per entry in ascending pid
// order, keys pid, program, label, start_time_us (null when unknown). Reading
// accepts each entry as such an object (other keys skipped) or as an array of
// the four values; any error makes the whole file unusable.
//
// The ledger is best effort: no operation fails, a write that fails only
// means that a crash would leave a group unreaped. A pid read from the file
// is only ever signalled when it lies in 2..INT32_MAX and is neither the
// daemon's own pid nor its own process group.

#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::json {
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::process_ledger {

struct LedgerEntry {
    // The child's pid, also its process-group id.
    std::uint32_t pid = 0;
    // The program that was run (its path, converted lossily to UTF-8).
    std::string program;
    // A short human-readable name of the child.
    std::string label;
    // The process's start time in microseconds since the Unix epoch, as the
    // kernel reported it when the entry was made; absent when unknown.
    std::optional<std::uint64_t> start_time_us;

    // True only when the entry has a start time and the kernel reports a
    // process with this pid and the same start time now.
    bool is_still_the_recorded_process() const;

    friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

Result<LedgerEntry, json::DecodeError> decode_json(const json::Value& value, json::Tag<LedgerEntry>);

// Whether a pid taken from a file may be signalled at all: 2..INT32_MAX,
// not our own pid, not our own process group.
bool is_signalable_pid(std::uint64_t pid);

// The entries of a ledger file's text; an error for anything but a valid
// array of entries. A pid given twice: the later entry wins.
Result<std::map<std::uint32_t, LedgerEntry>, json::DecodeError> parse_ledger(std::string_view text);

// The ledger in memory and its file. Shared (std::shared_ptr) by everything
// that spawns children; thread-safe. Operations hold one mutex for short,
// non-suspending sections.
class ProcessLedger {
public:
    // Reads `path` (running-pgids.json). A missing, unreadable or malformed
    // file gives an empty ledger, silently. The ledger keeps the path and
    // rewrites the file on every later record and forget.
    static std::shared_ptr<ProcessLedger> load(std::filesystem::path path);

    // Reads the pid's start time and stores an entry for it (replacing one of
    // the same pid), then rewrites the file.
    void record(std::uint32_t pid, const std::filesystem::path& program, std::string label);

    // Removes the pid's entry and rewrites the file; a pid without an entry
    // changes nothing and leaves the file alone.
    void forget(std::uint32_t pid);

    // Empties the map and deletes the file (a failure to delete is ignored).
    void clear();

    // SIGKILL to every recorded group whose leader still has the recorded
    // start time; entries without one, and pids that fail the guards, are
    // never signalled. The ledger itself is not changed.
    void kill_all_now() const;

    // A copy of the entries.
    std::map<std::uint32_t, LedgerEntry> entries() const;
    const std::filesystem::path& path() const noexcept { return path_; }

    // The file content for `entries`; none when it cannot be serialised.
    static std::optional<std::string> snapshot_bytes(const std::map<std::uint32_t, LedgerEntry>& entries);

    // Writes `content` to the ledger path with the atomic write; a failure is
    // ignored. Nothing happens without content.
    void write(const std::optional<std::string>& content) const;

    // The boot clean-up, on the file an earlier daemon left (`path`), before
    // any child is started: every entry still naming its recorded process (by
    // start time, or by a `ps` command line that begins with the program when
    // no start time was recorded) gets SIGTERM to its group; after at most 50
    // checks 100 ms apart (fewer once every leader is gone) each such group
    // gets SIGKILL, unless its pid meanwhile names a different process. One
    // "[daemon] Reaped ..." entry is offered to `log_tx` (dropped when the
    // channel is full). The file is deleted in every case. Runs `ps` as a
    // child; sleeps on `clock`.
    static rt::Awaitable<void> reap_orphans(std::filesystem::path path, rt::Sender<logs::LogEntry> log_tx,
                                            const rt::Clock& clock);

    explicit ProcessLedger(std::filesystem::path path, std::map<std::uint32_t, LedgerEntry> entries = {})
        : path_(std::move(path)), entries_(std::move(entries)) {}

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, LedgerEntry> entries_;
};

// Whether the command line `ps` reported (already trimmed) names `program`:
// it begins with the program, followed by the end or white space. An empty
// program matches nothing.
bool command_line_matches(std::string_view command_line, std::string_view program);

} // namespace tolvex::process_ledger
