#pragma once

// The process ledger: a durable list of the process groups the daemon's
// children run in, `running-pgids.json` in the data directory, so that
// groups which outlive a crashed daemon are found and killed by the next one.
//
// Every child runs in a group of its own whose id is its pid. Pids are
// reused, so an entry also carries the start time of the process it names,
// and a group is only signalled while its pid still belongs to a process with
// that start time (or, at boot, for entries without a start time, while the
// pid's command line still begins with the recorded program). The start
// time compared is the kernel's, in clock ticks since boot, which setting
// the wall clock does not move; files written before it was kept carry only
// the start time in microseconds since the epoch, which is compared instead.
//
// The file: one compact JSON array, one object per entry in ascending pid
// order, keys pid, program, label, start_time_us (null when unknown) and
// start_ticks (null when unknown). Reading accepts each entry as such an
// object (other keys skipped, start_ticks may be absent) or as an array of
// the four or five values; any error makes the whole file unusable.
//
// The file is written on the blocking pool, never on the calling thread:
// every write puts the newest state of the ledger on disk, and writes that
// a newer one already covered are skipped, so the file always ends up
// holding the last state whatever order the pool runs them in.
//
// The ledger is best effort: no operation fails, a write that fails only
// means that a crash would leave a group unreaped. A pid read from the file
// is only ever signalled when it passes platform::is_usable_pid.

#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/blocking_fwd.hpp"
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
    // The process's start time in clock ticks since boot; absent when
    // unknown (and in files written before it was kept).
    std::optional<std::uint64_t> start_ticks;

    // True only when the entry has a start time and the kernel reports a
    // process with this pid and the same start time now: the ticks when the
    // entry has them, otherwise the time since the epoch.
    bool is_still_the_recorded_process() const;

    // Whether the process group the entry recorded still runs: its leader
    // is the recorded process, or the leader has ended while processes of
    // its group remain (a dev server whose package manager died). A group
    // id that still has members is never given to a new process, so those
    // are what is left of the group recorded.
    bool group_still_runs() const;

    friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

Result<LedgerEntry, json::DecodeError> decode_json(const json::Value& value, json::Tag<LedgerEntry>);

// The entries of a ledger file's text; an error for anything but a valid
// array of entries. A pid given twice: the later entry wins.
Result<std::map<std::uint32_t, LedgerEntry>, json::DecodeError> parse_ledger(std::string_view text);

// The ledger in memory and its file. Shared (std::shared_ptr) by everything
// that spawns children; thread-safe. The map is guarded by one mutex held
// for short, non-suspending sections; the file is written on `pool`, which
// must outlive every write (a write in flight holds the ledger).
class ProcessLedger : public std::enable_shared_from_this<ProcessLedger> {
public:
    // Reads `path` (running-pgids.json). A missing, unreadable or malformed
    // file gives an empty ledger, silently. The ledger keeps the path and
    // rewrites the file on `pool` after every later change.
    static std::shared_ptr<ProcessLedger> load(std::filesystem::path path, rt::BlockingPool& pool);

    // Reads the pid's start time and stores an entry for it (replacing one of
    // the same pid); completes once the file holding it is written.
    rt::Awaitable<void> record(std::uint32_t pid, const std::filesystem::path& program, std::string label);

    // Removes the pid's entry and completes once the file without it is
    // written; a pid without an entry changes nothing and leaves the file
    // alone.
    rt::Awaitable<void> forget(std::uint32_t pid);
    // The same without waiting: the file is rewritten in the background
    // (for destructors, which cannot wait).
    void forget_detached(std::uint32_t pid);

    // Empties the map; completes once the file is deleted (a failure to
    // delete is ignored).
    rt::Awaitable<void> clear();
    // Removes every entry whose group no longer runs (group_still_runs) and
    // completes once the file holds the others, or is deleted when none is
    // left: what still runs stays for the next daemon's boot to reap.
    rt::Awaitable<void> forget_ended();

    // SIGKILL to every recorded group whose leader still has the recorded
    // start time; entries without one, and pids that fail the guards, are
    // never signalled. The ledger itself is not changed.
    void kill_all_now() const;

    // A copy of the entries.
    std::map<std::uint32_t, LedgerEntry> entries() const;
    const std::filesystem::path& path() const noexcept { return path_; }

    // The file content for `entries`; none when it cannot be serialised.
    static std::optional<std::string> snapshot_bytes(const std::map<std::uint32_t, LedgerEntry>& entries);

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

    // reap_orphans in its two halves, for a caller that must let go of the
    // data directory between them: the SIGTERM to every group the file at
    // `path` still names (the file is left as it is), then the wait, the
    // SIGKILL and the one log entry for the groups signalled.
    struct SignalledGroup {
        std::uint32_t pid = 0;
        // The leader's start ticks when it was signalled, to tell a reused pid.
        std::optional<std::uint64_t> start_ticks;
        std::string text;
    };
    static rt::Awaitable<std::vector<SignalledGroup>> signal_orphans(std::filesystem::path path);
    static rt::Awaitable<void> finish_reaping(std::vector<SignalledGroup> signalled,
                                              rt::Sender<logs::LogEntry> log_tx, const rt::Clock& clock);

    ProcessLedger(std::filesystem::path path, rt::BlockingPool& pool,
                  std::map<std::uint32_t, LedgerEntry> entries = {})
        : path_(std::move(path)), pool_(&pool), entries_(std::move(entries)) {}

private:
    // One write of the newest state on the pool: without waiting, or
    // completing once the file holds a state at least as new as the one at
    // the time of the call.
    void write_in_background();
    rt::Awaitable<void> write_and_wait();
    // On a pool thread: puts the newest state on disk unless a state at
    // least as new is there already.
    void write_newest();

    std::filesystem::path path_;
    rt::BlockingPool* pool_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, LedgerEntry> entries_;
    // Counts the changes; the file holds the state of `written_version_`.
    std::uint64_t version_ = 0;
    // The last change was a clear: the file is to be deleted, not written.
    bool cleared_ = false;
    // Held by the pool thread that writes the file (never by an io thread).
    std::mutex write_mutex_;
    std::uint64_t written_version_ = 0;
};

// Whether the command line `ps` reported (already trimmed) names `program`:
// it begins with the program, followed by the end or white space. An empty
// program matches nothing.
bool command_line_matches(std::string_view command_line, std::string_view program);

} // namespace tolvex::process_ledger
