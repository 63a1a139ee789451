/*
 * Writes JSON lines to one file within a byte budget per caller and reads them back by time. A
 * CallerScope puts its state in a thread-local pointer; log finds the caller and request there and
 * appends the entry, holds it in the scope or counts it. note_change passes on what the scope
 * holds through write_held, and the scope's destructor turns the rest into counts with leave_out.
 * Counts sit in shares_ until a later log call, from whichever thread, runs tell_left_out; no
 * timer does it. mutex_ guards shares_ and the appends, while a scope's state belongs to its own
 * thread.
 */
#include "helper/log.hpp"

#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "helper/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::helper {

std::string_view log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Notice: return "notice";
    case LogLevel::Error: return "error";
    case LogLevel::Fault: return "fault";
    }
    // Reached by a value that names no enumerator, such as a cast integer: the switch has no
    // default, and running off the end here would be undefined.
    return "info";
}

struct LogScopeState {
    // The uid its entries are written for, and whether they are written
    // within a share (all but root's), and whose.
    std::optional<std::uint32_t> uid;
    // False sends entries straight to append, past both budgets.
    bool counted = false;
    HelperLog::ShareKey share;
    std::string method;
    // Stays set until the scope ends, so later entries of the request go to write_change at once
    // and are not held.
    bool changed = false;
    // Entries beyond the caller's share, until the request ends.
    struct Held {
        // t_scope serves every HelperLog the thread uses, so a held entry remembers its own. That
        // log must outlive the scope, whose destructor calls it.
        HelperLog* log;
        std::string line;
        std::string text; // what a count of it goes by
        std::int64_t at;
    };
    std::vector<Held> held;
};

namespace {

// Null outside a scope, and also in a thread that a request starts itself: entries logged there
// carry no uid and are charged to no share.
thread_local LogScopeState* t_scope = nullptr;

} // namespace

// Scopes nest: the one in force is kept in previous_ and put back by the destructor, so they must
// end on their own thread in reverse order. A member's account() serves as both uid and share key,
// while an outsider is logged under uid() but charged to the empty key.
HelperLog::CallerScope::CallerScope(const Person& person, std::string_view method)
    : state_(std::make_unique<LogScopeState>()), previous_(t_scope) {
    // A member's entries are his, whichever of his uids they came from;
    // everyone outside the group writes within one share.
    const bool members = person.account() && !person.is_root();
    state_->uid = members || person.is_root() ? person.account() : person.uid();
    state_->counted = !person.is_root();
    state_->share = members ? person.account() : std::nullopt;
    state_->method = std::string(method);
    t_scope = state_.get();
}

// note_change empties held, so an entry it passed on is not counted here a second time.
HelperLog::CallerScope::~CallerScope() {
    t_scope = previous_;
    // The request changed nothing: what it was not given room for is only
    // counted.
    for (const auto& held : state_->held) {
        held.log->leave_out(state_->share, state_->method, held.at);
    }
}

// Sets the mark, then hands on the held entries in the order they were logged. mutex_ is taken by
// write_held for each entry, so lines of other threads may fall between them.
void HelperLog::note_change() {
    LogScopeState* scope = t_scope;
    if (scope == nullptr) {
        return;
    }
    scope->changed = true;
    auto held = std::move(scope->held);
    scope->held.clear();
    for (const auto& h : held) {
        h.log->write_held(scope->share, scope->method, h.line, h.text, h.at);
    }
}

HelperLog::HelperLog(const SystemPaths& paths, std::function<std::int64_t()> now_millis)
    : dir_(paths.at("/var/log/tolvex")), file_(dir_ / "helper.jsonl"), now_millis_(std::move(now_millis)) {
    // Calling an empty std::function throws, so the default argument is replaced here. Entries
    // need calendar time, hence system_clock, which can jump back; share_of allows for that.
    if (!now_millis_) {
        now_millis_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
}

// Makes the key under which equal entries add up: an error "disk full" counts as "error: disk
// full", an info entry as its bare text. The cut comes before the level is put in front, so a key
// can be slightly longer than kMaxCountedTextBytes.
std::string HelperLog::counted_text(LogLevel level, std::string_view message) {
    std::string text = escape_controls(message, kMaxCountedTextBytes);
    return level == LogLevel::Info ? text : fmt::format("{}: {}", log_level_name(level), text);
}

std::string HelperLog::share_name(ShareKey key) {
    return key ? fmt::format("uid {}", *key) : std::string("callers outside the group");
}

// The newline is part of the result, so its size() is what append writes and what a share is
// charged.
std::string HelperLog::entry_line(std::int64_t now, LogLevel level, std::string_view message,
                                  std::optional<std::uint32_t> uid) {
    json::Value entry = json::Value::object();
    entry["ts"] = iso8601_millis(now);
    entry["level"] = std::string(log_level_name(level));
    entry["message"] = escape_controls(message, kMaxMessageBytes);
    if (uid) {
        entry["uid"] = *uid;
    }
    return json::to_compact(entry) + "\n";
}

// Both budgets start full and regain 262144 bytes over 3600000 ms, about 73 a second: a quiet
// minute gives back some 4369. The min keeps a long silence from saving up more than one share.
// std::map does not move its nodes, so the reference outlasts later insertions.
HelperLog::Share& HelperLog::share_of(ShareKey key, std::int64_t now) {
    auto [it, added] = shares_.try_emplace(key);
    Share& share = it->second;
    if (added) {
        share.counted_at = now;
    }
    // log reads the clock before it locks, and the clock can be set back, so now may lie before
    // counted_at. That refills nothing, and counted_at keeps the later time so that no span is
    // credited twice.
    const std::int64_t elapsed = std::max<std::int64_t>(0, now - share.counted_at);
    share.counted_at = std::max(share.counted_at, now);
    constexpr auto kShare = static_cast<double>(kCallerShareBytes);
    const double refill = kShare * static_cast<double>(elapsed) / static_cast<double>(kCallerSharePeriodMillis);
    share.bytes = std::min(kShare, share.bytes + refill);
    share.change_bytes = std::min(kShare, share.change_bytes + refill);
    return share;
}

// Goes through every caller's share, so one caller's entry can bring out another's counts.
// share_of finds the key already present and inserts nothing, which keeps the loop's iterators
// valid.
void HelperLog::tell_left_out(std::int64_t now) {
    for (auto& [key, entry] : shares_) {
        if (!entry.counted_changes.empty() || !entry.counted_other_changes.empty()) {
            tell_counted_changes(key, now);
        }
        if (entry.left_out.empty()) {
            continue;
        }
        Share& share = share_of(key, now);
        std::uint64_t total = 0;
        std::string methods;
        for (const auto& [method, count] : share.left_out) {
            total += count;
            methods += fmt::format("{}{} {}", methods.empty() ? "" : ", ", method, count);
        }
        const std::string line = entry_line(
            now, LogLevel::Notice,
            fmt::format("{} had {} {} left out of this log, from {} to {}: {}", share_name(key), total,
                        total == 1 ? "entry" : "entries", iso8601_millis(share.first_left_out),
                        iso8601_millis(share.last_left_out), methods),
            key);
        // Said once the share has come back far enough for the largest
        // entry: under a steady flood, every few minutes.
        if (share.bytes < static_cast<double>(kMaxMessageBytes + line.size())) {
            continue;
        }
        share.bytes -= static_cast<double>(line.size());
        // An empty left_out makes leave_out take a new first time, and clearing told lets the next
        // overrun be announced again.
        share.left_out.clear();
        share.told = false;
        append(line);
    }
}

// Runs on each log call while counts wait, so the stored upper estimate is tested first and spares
// building a text that could not be written yet.
void HelperLog::tell_counted_changes(ShareKey key, std::int64_t now) {
    Share& share = share_of(key, now);
    // Not made while the share lacks room for what it would take at most.
    if (share.change_bytes < static_cast<double>(share.counted_bytes_at_most)) {
        return;
    }
    std::uint64_t total = 0;
    std::string texts;
    for (const auto& [text, count] : share.counted_changes) {
        total += count;
        texts += fmt::format("{}{} \u00d7 \"{}\"", texts.empty() ? "" : ", ", count, text);
    }
    for (const auto& [method, count] : share.counted_other_changes) {
        total += count;
        texts += fmt::format("{}{} \u00d7 another entry of {}", texts.empty() ? "" : ", ", count, method);
    }
    const std::string line = entry_line(
        now, LogLevel::Notice,
        fmt::format("{} had {} {} of requests that changed the system counted past its share of this log, from "
                    "{} to {}: {}",
                    share_name(key), total, total == 1 ? "entry" : "entries", iso8601_millis(share.first_counted_change),
                    iso8601_millis(share.last_counted_change), texts),
        key);
    // Said as soon as the share of changes has room for it: until then the
    // caller's later changes are counted too, so that under a steady flood
    // the counts are said every few seconds.
    if (share.change_bytes < static_cast<double>(line.size())) {
        return;
    }
    // Paid from change_bytes alone, so a caller that has used up its other budget still has its
    // changes reported.
    share.change_bytes -= static_cast<double>(line.size());
    share.counted_changes.clear();
    share.counted_other_changes.clear();
    share.counted_bytes_at_most = 0;
    append(line);
}

void HelperLog::count_change(Share& share, std::string_view method, const std::string& text, std::int64_t at) {
    // The entry that gives the counts: its words and times, and for each
    // count its number and words, every byte of them escaped at worst.
    constexpr std::size_t kCountsEntryBytes = 512;
    constexpr std::size_t kCountBytes = 64;
    if (share.counted_changes.empty() && share.counted_other_changes.empty()) {
        share.first_counted_change = at;
        share.counted_bytes_at_most = kCountsEntryBytes;
    }
    // A held entry arrives here late and may be older than one already counted, hence the max.
    share.last_counted_change = std::max(share.last_counted_change, at);
    auto it = share.counted_changes.find(text);
    if (it != share.counted_changes.end()) {
        // A text already in the map goes on counting under itself even when the map is full; the
        // estimate stays, as only a number grows.
        ++it->second;
    } else if (share.counted_changes.size() < kMaxCountedTexts) {
        share.counted_changes.emplace(text, 1);
        // Two different texts of 100 bytes make the estimate 512 + 2 * (64 + 200) = 1040.
        share.counted_bytes_at_most += kCountBytes + 2 * text.size();
    } else {
        auto other = share.counted_other_changes.find(method);
        if (other == share.counted_other_changes.end()) {
            other = share.counted_other_changes.emplace(std::string(method), 0).first;
            share.counted_bytes_at_most += kCountBytes + 2 * method.size();
        }
        ++other->second;
    }
}

// Locks mutex_, which is not recursive, so nothing that runs under it may call this. The share is
// refilled to the present, while `at` stays the time of logging.
void HelperLog::write_held(ShareKey key, std::string_view method, const std::string& line,
                           const std::string& text, std::int64_t at) {
    std::lock_guard lock(mutex_);
    write_change(share_of(key, now_millis_()), method, line, text, at);
}

void HelperLog::write_change(Share& share, std::string_view method, const std::string& line, const std::string& text,
                             std::int64_t at) {
    // While counts wait, even an entry that fits is counted; otherwise small lines would keep
    // spending the refill the counts entry needs. With 300 bytes left, a 120-byte line is written
    // if nothing waits and counted if something does.
    if (!share.counted_changes.empty() || !share.counted_other_changes.empty() ||
        share.change_bytes < static_cast<double>(line.size())) {
        count_change(share, method, text, at);
        return;
    }
    share.change_bytes -= static_cast<double>(line.size());
    append(line);
}

// Charges nothing and does not refill: log has already set up the share through share_of before it
// holds an entry.
void HelperLog::leave_out(ShareKey key, std::string_view method, std::int64_t at) {
    std::lock_guard lock(mutex_);
    Share& share = shares_[key];
    if (share.left_out.empty()) {
        share.first_left_out = at;
    }
    share.last_left_out = std::max(share.last_left_out, at);
    auto it = share.left_out.find(method);
    if (it == share.left_out.end()) {
        it = share.left_out.emplace(std::string(method), 0).first;
    }
    ++it->second;
}

void HelperLog::log(LogLevel level, std::string_view message) {
    LogScopeState* scope = t_scope;
    const std::optional<std::uint32_t> uid = scope != nullptr ? scope->uid : std::nullopt;
    const std::int64_t now = now_millis_();
    const std::string line = entry_line(now, level, message, uid);

    std::lock_guard lock(mutex_);
    // Comes before this entry's own charge, so that a refilled share reports its earlier losses
    // before new entries spend it.
    tell_left_out(now);
    if (scope != nullptr && scope->counted) {
        Share& share = share_of(scope->share, now);
        if (scope->changed) {
            write_change(share, scope->method, line, counted_text(level, message), now);
            return;
        }
        // With 100 bytes left, a 150-byte line is held while a later 90-byte one is still written.
        if (share.bytes < static_cast<double>(line.size())) {
            if (!share.told) {
                // Said once until the share allows an entry again, and
                // counted against it.
                const std::string told = entry_line(
                    now, LogLevel::Notice,
                    fmt::format("{} wrote its share of this log ({} KiB an hour): its entries are left out "
                                "until the share refills, but for those of requests that changed the system, and "
                                "counted",
                                share_name(scope->share), kCallerShareBytes / 1024),
                    scope->share);
                share.told = true;
                // Can take the share below zero, as it was already too small for the entry; the
                // refill must make that up before entries fit again.
                share.bytes -= static_cast<double>(told.size());
                append(told);
            }
            // Not counted yet: whether it is written as a change or left out is settled by
            // note_change or the end of the scope.
            scope->held.push_back({this, line, counted_text(level, message), now});
            return;
        }
        if (share.bytes >= static_cast<double>(line.size())) {
            share.told = false;
        }
        share.bytes -= static_cast<double>(line.size());
    }
    append(line);
}

// The file is opened anew for each line, so after a rename the same path begins a new file.
void HelperLog::append(const std::string& line) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir_, ec)) {
        // create_directories leaves the mode to the umask, which under 022 gives 0755; the chmod
        // narrows it.
        std::filesystem::create_directories(dir_, ec);
        ::chmod(dir_.c_str(), 0700);
    }
    struct stat st {};
    // Tested before the write, so the file can pass kRotateBytes by part of one line. If stat
    // fails, as before the first entry, there is nothing to rotate.
    if (::stat(file_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kRotateBytes) {
        std::filesystem::path rotated = file_;
        rotated += ".1";
        std::filesystem::rename(file_, rotated, ec);
    }
    // O_NOFOLLOW makes the open fail on a symbolic link, and the line is then dropped.
    UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) {
        (void)write_all(fd.get(), line);
    }
}

namespace {

// The entries of `text` after `since`, in order, until `lines` holds
// kMaxExportLines or kMaxExportBytes (`bytes` counts them).
void collect(const std::string& text, std::int64_t since_nanos, std::optional<std::uint32_t> only_uid,
             std::vector<std::string>& lines, std::size_t& bytes) {
    std::size_t pos = 0;
    while (pos < text.size() && lines.size() < HelperLog::kMaxExportLines) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            // A last line without its newline is still taken.
            end = text.size();
        }
        const std::string_view raw(text.data() + pos, end - pos);
        pos = end + 1;
        // Passes over a line with a repeated key, and one read while only part of it was written,
        // since a cut object does not parse.
        auto parsed = json::parse(raw, {json::Duplicates::Reject});
        if (!parsed || !parsed->is_object()) {
            continue;
        }
        const auto ts = parsed->find("ts");
        const auto level = parsed->find("level");
        const auto message = parsed->find("message");
        if (ts == parsed->end() || level == parsed->end() || message == parsed->end() || !ts->is_string() ||
            !level->is_string() || !message->is_string()) {
            continue;
        }
        const auto when = parse_iso8601(ts->get<std::string>());
        if (!when || *when <= since_nanos) {
            continue;
        }
        std::optional<std::uint32_t> uid;
        if (const auto u = parsed->find("uid"); u != parsed->end()) {
            if (auto n = json::read_integer<std::uint32_t>(*u)) {
                uid = *n;
            }
        }
        // An entry without a readable uid holds an empty optional, which differs from any uid
        // asked for, so a filtered export leaves it out.
        if (only_uid && uid != only_uid) {
            continue;
        }
        // Built anew from the four known fields, so other fields of a line do not go out.
        json::Value out = json::Value::object();
        out["ts"] = *ts;
        out["level"] = *level;
        out["message"] = shorten(message->get<std::string>(), HelperLog::kMaxMessageBytes);
        if (uid) {
            out["uid"] = *uid;
        }
        std::string line = json::to_compact(out);
        // The 1 is for the newline that joins the lines. Reading runs forward, so when the limit
        // is met it is the later entries that are missing.
        if (bytes + line.size() + 1 > HelperLog::kMaxExportBytes) {
            // Full: nothing later is taken, from this file or the next.
            bytes = HelperLog::kMaxExportBytes;
            return;
        }
        bytes += line.size() + 1;
        lines.push_back(std::move(line));
    }
}

// The file opened for reading; an empty descriptor when there is no file.
Result<UniqueFd, IoError> open_log_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which matters as
    // the caller holds mutex_. A symbolic link is an error here, not a missing file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd && errno != ENOENT) {
        return Err(IoError::last_os_error());
    }
    return fd;
}

// The text of a file open_log_file opened; empty for none.
Result<std::string, IoError> read_log_file(const UniqueFd& fd) {
    if (!fd) {
        return std::string();
    }
    return read_all(fd.get());
}

} // namespace

Result<std::string, IoError> HelperLog::export_since(std::string_view since_iso,
                                                     std::optional<std::uint32_t> only_uid) {
    const auto since = parse_iso8601(since_iso);
    if (!since) {
        return std::string();
    }
    std::vector<std::string> lines;
    std::filesystem::path rotated = file_;
    rotated += ".1";
    UniqueFd older_fd;
    UniqueFd current_fd;
    {
        // Both opened under the lock, so that a rotation cannot slip between
        // them; read after it, so that reading megabytes never holds up an
        // entry, nor the accepting thread that writes the refusals.
        std::lock_guard lock(mutex_);
        // A descriptor stays with its file through a later rename, so what is read below is the
        // pair found here.
        older_fd = TRY(open_log_file(rotated));
        current_fd = TRY(open_log_file(file_));
    }
    const auto older = TRY(read_log_file(older_fd));
    const auto current = TRY(read_log_file(current_fd));
    std::size_t bytes = 0;
    // lines and bytes carry over to the second call, so the limits hold for both files together.
    collect(older, *since, only_uid, lines, bytes);
    collect(current, *since, only_uid, lines, bytes);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

} // namespace tolvex::helper
