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
    return "info";
}

namespace {

thread_local std::optional<std::uint32_t> t_caller_uid;

} // namespace

HelperLog::CallerScope::CallerScope(std::optional<std::uint32_t> uid) : previous_(t_caller_uid) {
    t_caller_uid = uid;
}

HelperLog::CallerScope::~CallerScope() { t_caller_uid = previous_; }

HelperLog::HelperLog(const SystemPaths& paths, std::function<std::int64_t()> now_millis)
    : dir_(paths.at("/var/log/tolvex")), file_(dir_ / "helper.jsonl"), now_millis_(std::move(now_millis)) {
    if (!now_millis_) {
        now_millis_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
}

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

void HelperLog::log(LogLevel level, std::string_view message) {
    const std::optional<std::uint32_t> uid = t_caller_uid;
    const std::int64_t now = now_millis_();
    const std::string line = entry_line(now, level, message, uid);

    std::lock_guard lock(mutex_);
    if (uid && *uid != 0) {
        auto [it, added] = shares_.try_emplace(*uid);
        Share& share = it->second;
        if (added) {
            share.counted_at = now;
        }
        const std::int64_t elapsed = std::max<std::int64_t>(0, now - share.counted_at);
        share.counted_at = std::max(share.counted_at, now);
        constexpr auto kShare = static_cast<double>(kCallerShareBytes);
        share.bytes = std::min(kShare, share.bytes + kShare * static_cast<double>(elapsed) /
                                                         static_cast<double>(kCallerSharePeriodMillis));
        if (share.bytes < static_cast<double>(line.size())) {
            if (!share.told) {
                // Said once until the share allows an entry again, and
                // counted against it.
                const std::string told = entry_line(
                    now, LogLevel::Notice,
                    fmt::format("uid {} wrote its share of this log ({} KiB an hour): its entries are left out "
                                "until the share refills",
                                *uid, kCallerShareBytes / 1024),
                    uid);
                share.told = true;
                share.bytes -= static_cast<double>(told.size());
                append(told);
            }
            return;
        }
        share.told = false;
        share.bytes -= static_cast<double>(line.size());
    }
    append(line);
}

void HelperLog::append(const std::string& line) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir_, ec)) {
        std::filesystem::create_directories(dir_, ec);
        ::chmod(dir_.c_str(), 0700);
    }
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kRotateBytes) {
        std::filesystem::path rotated = file_;
        rotated += ".1";
        std::filesystem::rename(file_, rotated, ec);
    }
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
            end = text.size();
        }
        const std::string_view raw(text.data() + pos, end - pos);
        pos = end + 1;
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
        if (only_uid && uid != only_uid) {
            continue;
        }
        json::Value out = json::Value::object();
        out["ts"] = *ts;
        out["level"] = *level;
        out["message"] = shorten(message->get<std::string>(), HelperLog::kMaxMessageBytes);
        if (uid) {
            out["uid"] = *uid;
        }
        std::string line = json::to_compact(out);
        if (bytes + line.size() + 1 > HelperLog::kMaxExportBytes) {
            // Full: nothing later is taken, from this file or the next.
            bytes = HelperLog::kMaxExportBytes;
            return;
        }
        bytes += line.size() + 1;
        lines.push_back(std::move(line));
    }
}

// The file's text; empty when there is no file.
Result<std::string, IoError> read_log_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            return std::string();
        }
        return Err(IoError::last_os_error());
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
    {
        // Under the lock so that a rotation cannot slip between the two reads.
        std::lock_guard lock(mutex_);
        const auto older = TRY(read_log_file(rotated));
        const auto current = TRY(read_log_file(file_));
        std::size_t bytes = 0;
        collect(older, *since, only_uid, lines, bytes);
        collect(current, *since, only_uid, lines, bytes);
    }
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
