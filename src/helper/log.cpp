#include "helper/log.hpp"

#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "helper/policy.hpp"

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

void HelperLog::log(LogLevel level, std::string_view message) {
    json::Value entry = json::Value::object();
    entry["ts"] = iso8601_millis(now_millis_());
    entry["level"] = std::string(log_level_name(level));
    entry["message"] = escape_controls(message);
    if (t_caller_uid) {
        entry["uid"] = *t_caller_uid;
    }
    const std::string line = json::to_compact(entry) + "\n";

    std::lock_guard lock(mutex_);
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

// Each "ts" of `text`'s entries after `since`, in order, until `lines` is full.
void collect(const std::string& text, std::int64_t since_nanos, std::optional<std::uint32_t> only_uid,
             std::vector<std::string>& lines, std::size_t limit) {
    std::size_t pos = 0;
    while (pos < text.size() && lines.size() < limit) {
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
        out["message"] = *message;
        if (uid) {
            out["uid"] = *uid;
        }
        lines.push_back(json::to_compact(out));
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
        collect(older, *since, only_uid, lines, kMaxExportLines);
        collect(current, *since, only_uid, lines, kMaxExportLines);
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
