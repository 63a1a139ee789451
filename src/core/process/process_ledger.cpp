/*
 * Keeps a table of child process groups, keyed by pid, and mirrors it to a JSON file so that a
 * later session can find and end groups left running. Changes are made in memory under mutex_ and
 * raise version_; a job on the blocking pool then writes the newest state. At boot, reap_orphans
 * reads the file back, sends SIGTERM to groups it can still identify, waits for their leaders,
 * sends SIGKILL and removes the file. Since the system reuses pids, an entry is matched by its
 * start time, or by its command line when no start time was stored.
 */
#include "core/process/process_ledger.hpp"

#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"
#include "core/platform/proc_info.hpp"
#include "core/process/child.hpp"
#include "core/runtime/blocking.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace tolvex::process_ledger {

namespace asio = boost::asio;

// Start ticks decide alone when they were recorded; the microsecond time is read only without
// them. An entry with neither gives false, because a live pid by itself may belong to a newer
// process.
bool LedgerEntry::is_still_the_recorded_process() const {
    if (start_ticks) {
        auto now = platform::process_start_ticks(pid);
        return now && *now == *start_ticks;
    }
    if (start_time_us) {
        auto now = platform::process_start_time_us(pid);
        return now && *now == *start_time_us;
    }
    return false;
}

namespace {

// Signal 0 delivers nothing and only asks whether the group has a member that may be signalled.
// Both halves matter: a running process under this pid must be identified by its start time
// instead.
bool leader_ended_and_group_remains(std::uint32_t pid) {
    // A leader that is a zombie has ended as well: its group goes on
    // through the others.
    return !platform::process_is_running(static_cast<pid_t>(pid)) && ::killpg(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace

bool LedgerEntry::group_still_runs() const {
    return is_still_the_recorded_process() || leader_ended_and_group_remains(pid);
}

// The two start times are optional because the platform may not have supplied them when the entry
// was recorded.
Result<LedgerEntry, json::DecodeError> decode_json(const json::Value& value, json::Tag<LedgerEntry>) {
    static const auto record = json::Record<LedgerEntry>("LedgerEntry")
                                   .required("pid", &LedgerEntry::pid)
                                   .required("program", &LedgerEntry::program)
                                   .required("label", &LedgerEntry::label)
                                   .optional("start_time_us", &LedgerEntry::start_time_us)
                                   .optional("start_ticks", &LedgerEntry::start_ticks);
    return record.read(value);
}

// One entry that fails to decode fails the whole list. If a pid appears twice, the later entry
// replaces the earlier.
Result<std::map<std::uint32_t, LedgerEntry>, json::DecodeError> parse_ledger(std::string_view text) {
    auto parsed = json::parse(text, {json::Duplicates::Reject});
    if (!parsed) {
        return Err(json::DecodeError::from_parse_error(parsed.error()));
    }
    auto list = json::read<std::vector<LedgerEntry>>(*parsed);
    if (!list) {
        return Err(std::move(list).error());
    }
    std::map<std::uint32_t, LedgerEntry> out;
    for (auto& entry : *list) {
        const std::uint32_t pid = entry.pid;
        out.insert_or_assign(pid, std::move(entry));
    }
    return out;
}

// The prefix must end at a word boundary. For the program "/bin/node", the line "/bin/node app.js"
// matches, while "/bin/nodejs" does not, since the next character is "j". An empty program matches
// nothing, as it would otherwise be a prefix of any line.
bool command_line_matches(std::string_view command_line, std::string_view program) {
    if (program.empty() || command_line.substr(0, program.size()) != program) {
        return false;
    }
    if (command_line.size() == program.size()) {
        return true;
    }
    const char next = command_line[program.size()];
    return next == ' ' || next == '\t';
}

// ---- ProcessLedger ----

std::shared_ptr<ProcessLedger> ProcessLedger::load(std::filesystem::path path, rt::BlockingPool& pool) {
    std::map<std::uint32_t, LedgerEntry> entries;
    // A ledger file that cannot be read or parsed gives an empty table, not an error.
    if (auto text = read_whole_file(path)) {
        if (auto parsed = parse_ledger(*text)) {
            entries = std::move(*parsed);
        }
    }
    return std::make_shared<ProcessLedger>(std::move(path), pool, std::move(entries));
}

// Returns after the write attempt, so a caller that holds the child back until then has the entry
// handed to the disk before the program runs. An older entry under a reused pid is replaced.
rt::Awaitable<void> ProcessLedger::record(std::uint32_t pid, const std::filesystem::path& program,
                                          std::string label) {
    LedgerEntry entry{pid, lossy_path(program), std::move(label), platform::process_start_time_us(pid),
                      platform::process_start_ticks(pid)};
    {
        // The lock's scope closes before the co_await: a coroutine may resume on another thread,
        // and a std::mutex must be released by the thread that took it.
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(pid, std::move(entry));
        ++version_;
        cleared_ = false;
    }
    co_await write_and_wait();
}

rt::Awaitable<void> ProcessLedger::forget(std::uint32_t pid) {
    {
        std::lock_guard lock(mutex_);
        // An unknown pid changes nothing, so no write is queued.
        if (entries_.erase(pid) == 0) {
            co_return;
        }
        ++version_;
        cleared_ = false;
    }
    co_await write_and_wait();
}

// For callers that cannot await, such as a destructor: the table changes at once and the file
// follows later.
void ProcessLedger::forget_detached(std::uint32_t pid) {
    {
        std::lock_guard lock(mutex_);
        if (entries_.erase(pid) == 0) {
            return;
        }
        ++version_;
        cleared_ = false;
    }
    write_in_background();
}

rt::Awaitable<void> ProcessLedger::clear() {
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        ++version_;
        // Makes the next write delete the file. Forgetting the last entry instead leaves a file
        // holding an empty list.
        cleared_ = true;
    }
    co_await write_and_wait();
}

// The process checks run on the blocking pool against a copy, so the lock is not held while the
// system is queried. The copy is captured by reference, which holds because this coroutine's frame
// stays alive until the job has finished.
rt::Awaitable<void> ProcessLedger::forget_ended() {
    const auto now = entries();
    auto find_ended = [&now] {
        std::vector<std::uint32_t> out;
        for (const auto& [pid, entry] : now) {
            if (!entry.group_still_runs()) {
                out.push_back(pid);
            }
        }
        return out;
    };
    const std::vector<std::uint32_t> ended = co_await rt::run_blocking(*pool_, std::move(find_ended));
    {
        std::lock_guard lock(mutex_);
        for (const std::uint32_t pid : ended) {
            entries_.erase(pid);
        }
        ++version_;
        cleared_ = entries_.empty();
    }
    co_await write_and_wait();
}

void ProcessLedger::write_in_background() {
    // The job owns a shared_ptr to the ledger, which therefore outlives its last owner until the
    // write is done.
    asio::post(*pool_, [self = shared_from_this()] { self->write_newest(); });
}

rt::Awaitable<void> ProcessLedger::write_and_wait() {
    auto job = [self = shared_from_this()] { self->write_newest(); };
    co_await rt::run_blocking(*pool_, std::move(job));
}

// write_mutex_ lets one writer at a time reach the file and guards written_version_; mutex_ is
// held just long enough to copy the state, so table changes do not wait for the disk.
void ProcessLedger::write_newest() {
    std::lock_guard writing(write_mutex_);
    std::uint64_t version = 0;
    bool remove = false;
    std::optional<std::string> content;
    {
        std::lock_guard lock(mutex_);
        // Jobs may run late or out of order. If versions 5, 6 and 7 are queued and the first job
        // starts after all three changes, it writes 7 and the other two return here.
        if (version_ <= written_version_) {
            return; // a write of this state or a newer one is done
        }
        version = version_;
        remove = cleared_;
        if (!remove) {
            content = snapshot_bytes(entries_);
        }
    }
    if (remove) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    } else if (content) {
        // Best effort: a failed write only costs the clean-up after a crash.
        (void)persistence::atomic_write_to_target(path_, *content);
    }
    // Advances even after a failed write, so the next attempt comes with the next change.
    written_version_ = version;
}

std::map<std::uint32_t, LedgerEntry> ProcessLedger::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// Works on a copy, without waiting for the groups to end; the entries stay recorded. The pid is
// checked first because killpg with 0 would signal the caller's own group.
void ProcessLedger::kill_all_now() const {
    auto copy = entries();
    for (const auto& [pid, entry] : copy) {
        if (!platform::is_usable_pid(pid) || !entry.group_still_runs()) {
            continue;
        }
        ::killpg(static_cast<pid_t>(pid), SIGKILL);
    }
}

std::optional<std::string> ProcessLedger::snapshot_bytes(const std::map<std::uint32_t, LedgerEntry>& entries) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& [pid, entry] : entries) {
        json::OrderedValue item = json::OrderedValue::object();
        item["pid"] = entry.pid;
        item["program"] = entry.program;
        item["label"] = entry.label;
        // A missing start time is written as null, so each item has the same five keys.
        item["start_time_us"] = entry.start_time_us ? json::OrderedValue(*entry.start_time_us)
                                                    : json::OrderedValue(nullptr);
        item["start_ticks"] =
            entry.start_ticks ? json::OrderedValue(*entry.start_ticks) : json::OrderedValue(nullptr);
        list.push_back(std::move(item));
    }
    return json::to_compact(list);
}

// ---- boot reaping ----

namespace {

// Whether `ps` shows a command line for the pid that names `program`.
rt::Awaitable<bool> ps_shows_program(std::uint32_t pid, std::string program) {
    // If ps gives no output to read, the answer is no, and the group is left alone.
    auto output = co_await process::ps_column(pid, "command");
    if (!output) {
        co_return false;
    }
    std::string text = lossy_utf8(*output);
    co_return command_line_matches(trim(text), program);
}

} // namespace

// The file is removed last, so an interrupted boot leaves the entries for the next one. The clock
// must outlive this coroutine, which holds it by reference.
rt::Awaitable<void> ProcessLedger::reap_orphans(std::filesystem::path path, rt::Sender<logs::LogEntry> log_tx,
                                                const rt::Clock& clock) {
    auto signalled = co_await signal_orphans(path);
    co_await finish_reaping(std::move(signalled), std::move(log_tx), clock);
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

rt::Awaitable<std::vector<ProcessLedger::SignalledGroup>> ProcessLedger::signal_orphans(std::filesystem::path path) {
    std::vector<LedgerEntry> entries;
    if (auto text = read_whole_file(path)) {
        if (auto parsed = parse_ledger(*text)) {
            for (auto& [pid, entry] : *parsed) {
                entries.push_back(std::move(entry));
            }
        }
    }

    std::vector<SignalledGroup> reaped;
    for (const auto& entry : entries) {
        if (!platform::is_usable_pid(entry.pid)) {
            continue;
        }
        bool matches = false;
        // With a stored start time, identity rests on that check. Without one, ps is asked, but
        // only if the leader is still running or its group is gone.
        if (entry.start_time_us) {
            matches = entry.group_still_runs();
        } else {
            matches = leader_ended_and_group_remains(entry.pid) || co_await ps_shows_program(entry.pid, entry.program);
        }
        if (!matches) {
            continue;
        }
        // Read before SIGTERM, while the leader can still be looked up, so that finish_reaping can
        // recognise a reused pid.
        auto started = platform::process_start_ticks(entry.pid);
        ::killpg(static_cast<pid_t>(entry.pid), SIGTERM);
        reaped.push_back({entry.pid, started, fmt::format("{} (pid {})", entry.label, entry.pid)});
    }
    co_return reaped;
}

rt::Awaitable<void> ProcessLedger::finish_reaping(std::vector<SignalledGroup> reaped,
                                                  rt::Sender<logs::LogEntry> log_tx, const rt::Clock& clock) {
    if (reaped.empty()) {
        co_return;
    }
    // Polls up to 50 times, 100 ms apart, giving the leaders about 5 seconds to exit, and stops
    // early once none is running. Only leaders are watched; remaining group members get the
    // SIGKILL below.
    for (int check = 0; check < 50; ++check) {
        bool any_alive = false;
        for (const auto& r : reaped) {
            if (platform::process_is_running(static_cast<pid_t>(r.pid))) {
                any_alive = true;
                break;
            }
        }
        if (!any_alive) {
            break;
        }
        co_await clock.sleep_for(std::chrono::milliseconds(100));
    }
    for (const auto& r : reaped) {
        // The group outlives its leader only through stragglers, which
        // keep the id from being reused; but a pid that now names a
        // different process may lead a different group.
        auto now = platform::process_start_ticks(r.pid);
        // No readable start ticks means the leader is gone, and the group is still signalled.
        // Ticks that differ from those read before SIGTERM mean the pid has a new owner, which is
        // skipped.
        if (now && now != r.start_ticks) {
            continue;
        }
        ::killpg(static_cast<pid_t>(r.pid), SIGKILL);
    }
    std::string names;
    for (const auto& r : reaped) {
        if (!names.empty()) {
            names += ", ";
        }
        names += r.text;
    }
    (void)log_tx.try_send(logs::LogEntry::infra(
        logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
        fmt::format("[daemon] Reaped {} orphaned process group(s) from a previous session: {}",
                    reaped.size(), names)));
}

} // namespace tolvex::process_ledger
