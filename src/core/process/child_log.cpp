/*
 * Opens, writes and reads back small text logs, keeping no state between calls. A writer gets its
 * descriptor from open_log, which is also the one place where rotation happens, then passes it to
 * log_line or makes it the process's output. log_tail works from the path instead, with a
 * descriptor of its own, so reading does not move a writer's position.
 */
#include "core/process/child_log.hpp"

#include "core/base/fd.hpp"
#include "core/base/time.hpp"
#include "core/base/utf8.hpp"
#include "core/logs/redact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tolvex::child_log {

namespace fs = std::filesystem;

fs::path old_generation_path(const fs::path& log) {
    fs::path old = log;
    old.replace_extension("log.old");
    return old;
}

Result<UniqueFd, IoError> open_log(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return Err(IoError::from_errno(ec.value()));
        }
    }
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // For a log that does not exist yet, file_size sets ec, so rotation is skipped and the open
    // below creates the file. The rename replaces an earlier old generation.
    if (!ec && size > kRotateAbove) {
        // A failed rotation still opens the current file.
        fs::rename(path, old_generation_path(path), ec);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return Err(IoError::last_os_error());
    }
    return UniqueFd(fd);
}

std::string format_line(std::string_view message, const UtcTime& now) {
    std::string line = "[";
    line += now.to_rfc3339_numeric_offset();
    line += "] ";
    line.append(message);
    line += '\n';
    return line;
}

Result<void, IoError> log_line(int fd, std::string_view message) {
    return write_all(fd, format_line(message, UtcTime::now()));
}

std::string log_tail(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    UniqueFd file(fd);
    // A failed seek counts as size 0; the second seek then fails too and yields "". A log of 10000
    // bytes is read from offset 5904.
    off_t end = ::lseek(fd, 0, SEEK_END);
    const std::uintmax_t size = end < 0 ? 0 : static_cast<std::uintmax_t>(end);
    const off_t from = size >= kTailBytes ? static_cast<off_t>(size - kTailBytes) : 0;
    if (::lseek(fd, from, SEEK_SET) < 0) {
        return {};
    }
    auto bytes = read_all(fd);
    if (!bytes) {
        return {};
    }
    std::string text = into_lossy_utf8(std::move(*bytes));
    if (size > kTailBytes) {
        // The first line was cut by the seek.
        if (auto nl = text.find('\n'); nl != std::string::npos) {
            text.erase(0, nl + 1);
        }
    }
    return logs::redact_text(text);
}

Result<void, IoError> redirect_process_output(int fd) {
    // dup2 leaves close-on-exec off on the new descriptor, so programs started later by exec
    // inherit this output.
    if (::dup2(fd, 1) < 0) {
        return Err(IoError::last_os_error());
    }
    if (::dup2(fd, 2) < 0) {
        return Err(IoError::last_os_error());
    }
    return {};
}

} // namespace tolvex::child_log
