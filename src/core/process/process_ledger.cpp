#include "core/process/process_ledger.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"
#include "core/platform/proc_info.hpp"
#include "core/process/child.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace tolvex::process_ledger {

namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return buf.str();
}

bool same_start_time(std::uint32_t pid, std::uint64_t recorded) {
    auto now = platform::process_start_time_us(pid);
    return now && *now == recorded;
}

} // namespace

bool LedgerEntry::is_still_the_recorded_process() const {
    return start_time_us && same_start_time(pid, *start_time_us);
}

Result<LedgerEntry, json::DecodeError> decode_json(const json::Value& value, json::Tag<LedgerEntry>) {
    static const auto record = json::Record<LedgerEntry>("LedgerEntry")
                                   .required("pid", &LedgerEntry::pid)
                                   .required("program", &LedgerEntry::program)
                                   .required("label", &LedgerEntry::label)
                                   .optional("start_time_us", &LedgerEntry::start_time_us);
    return record.read(value);
}

bool is_signalable_pid(std::uint64_t pid) {
    if (pid < 2 || pid > static_cast<std::uint64_t>(INT32_MAX)) {
        return false;
    }
    const auto p = static_cast<pid_t>(pid);
    return p != ::getpid() && p != ::getpgrp();
}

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

std::shared_ptr<ProcessLedger> ProcessLedger::load(std::filesystem::path path) {
    std::map<std::uint32_t, LedgerEntry> entries;
    if (auto text = read_whole_file(path)) {
        if (auto parsed = parse_ledger(*text)) {
            entries = std::move(*parsed);
        }
    }
    return std::make_shared<ProcessLedger>(std::move(path), std::move(entries));
}

void ProcessLedger::record(std::uint32_t pid, const std::filesystem::path& program, std::string label) {
    LedgerEntry entry{pid, lossy_path(program), std::move(label), platform::process_start_time_us(pid)};
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(pid, std::move(entry));
    write(snapshot_bytes(entries_));
}

void ProcessLedger::forget(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    if (entries_.erase(pid) == 0) {
        return;
    }
    write(snapshot_bytes(entries_));
}

void ProcessLedger::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

std::map<std::uint32_t, LedgerEntry> ProcessLedger::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void ProcessLedger::kill_all_now() const {
    auto copy = entries();
    for (const auto& [pid, entry] : copy) {
        if (!is_signalable_pid(pid) || !entry.is_still_the_recorded_process()) {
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
        item["start_time_us"] = entry.start_time_us ? json::OrderedValue(*entry.start_time_us)
                                                    : json::OrderedValue(nullptr);
        list.push_back(std::move(item));
    }
    return json::to_compact(list);
}

void ProcessLedger::write(const std::optional<std::string>& content) const {
    if (!content) {
        return;
    }
    // Best effort: a failed write only costs the clean-up after a crash.
    (void)persistence::atomic_write_to_target(path_, *content);
}

// ---- boot reaping ----

namespace {

// Whether `ps` shows a command line for the pid that names `program`.
rt::Awaitable<bool> ps_shows_program(std::uint32_t pid, std::string program) {
    process::ChildCommand ps;
    ps.program = "ps";
    ps.args = {"-o", "command=", "-p", std::to_string(pid)};
    ps.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    auto run = co_await process::run_to_completion(std::move(ps));
    if (!run || run->status.code != 0) {
        co_return false;
    }
    std::string text = lossy_utf8(run->stdout_text);
    co_return command_line_matches(trim(text), program);
}

struct Remembered {
    std::uint32_t pid;
    // The leader's start time when it was signalled, to tell a reused pid.
    std::optional<std::uint64_t> start_time_us;
    std::string text;
};

} // namespace

rt::Awaitable<void> ProcessLedger::reap_orphans(std::filesystem::path path, rt::Sender<logs::LogEntry> log_tx,
                                                const rt::Clock& clock) {
    std::vector<LedgerEntry> entries;
    if (auto text = read_whole_file(path)) {
        if (auto parsed = parse_ledger(*text)) {
            for (auto& [pid, entry] : *parsed) {
                entries.push_back(std::move(entry));
            }
        }
    }

    std::vector<Remembered> reaped;
    for (const auto& entry : entries) {
        if (!is_signalable_pid(entry.pid)) {
            continue;
        }
        bool matches = false;
        if (entry.start_time_us) {
            matches = entry.is_still_the_recorded_process();
        } else {
            matches = co_await ps_shows_program(entry.pid, entry.program);
        }
        if (!matches) {
            continue;
        }
        auto started = platform::process_start_time_us(entry.pid);
        ::killpg(static_cast<pid_t>(entry.pid), SIGTERM);
        reaped.push_back({entry.pid, started, fmt::format("{} (pid {})", entry.label, entry.pid)});
    }

    if (!reaped.empty()) {
        for (int check = 0; check < 50; ++check) {
            bool any_alive = false;
            for (const auto& r : reaped) {
                if (::kill(static_cast<pid_t>(r.pid), 0) == 0) {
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
            auto now = platform::process_start_time_us(r.pid);
            if (now && now != r.start_time_us) {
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

    std::error_code ec;
    std::filesystem::remove(path, ec);
}

} // namespace tolvex::process_ledger
