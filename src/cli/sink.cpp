#include "cli/sink.hpp"

#include "core/base/fd.hpp"
#include "core/base/terminal_text.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace tolvex::output {

namespace {

std::mutex failure_mutex;
std::optional<int> first_failure;

void keep_failure(int errnum) {
    const std::lock_guard lock(failure_mutex);
    if (!first_failure) {
        first_failure = errnum;
    }
}

AnyError failure_error(int errnum) {
    return AnyError::message("failed to write output", AnyError(IoError::from_errno(errnum)));
}

// What the default SIGPIPE does to a writer whose reader has gone: end
// without a word, with the status a shell recognises as that signal.
[[noreturn]] void end_as_broken_pipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    ::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

bool write_bytes(std::FILE* stream, std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if (written && flushed) {
        return true;
    }
    // stdio leaves errno as the failed write(2) set it; a stream that failed
    // earlier may fail again without a new one.
    const int errnum = errno != 0 ? errno : EIO;
    if (errnum == EPIPE) {
        end_as_broken_pipe();
    }
    keep_failure(errnum);
    return false;
}

} // namespace

bool write(std::FILE* stream, std::string_view text) {
    return write_bytes(stream, terminal::for_terminal(text, terminal::colour_for(::fileno(stream))));
}

void write_redraw(std::FILE* stream, std::string_view text) {
    static constexpr std::string_view kClearLine = "\r\x1b[2K";
    std::string out;
    while (text.starts_with(kClearLine)) {
        out += kClearLine;
        text.remove_prefix(kClearLine.size());
    }
    // A drawing is one line by construction: a line break or tab in it
    // would leave rows behind that the next line clear cannot reach.
    out += terminal::for_terminal(terminal::within_line(text), terminal::colour_for(::fileno(stream)));
    std::fflush(stream);
    (void)write_all(::fileno(stream), out);
}

void write_last(int fd, std::string_view text) {
    (void)write_all(fd, terminal::for_terminal(text, terminal::colour_for(fd)));
}

void write_for_shell(std::string_view answer) {
    (void)write_all(STDOUT_FILENO, answer);
}

bool write_payload(std::FILE* stream, std::string_view bytes) {
    if (::isatty(::fileno(stream)) == 1) {
        return write(stream, bytes);
    }
    return write_bytes(stream, bytes);
}

std::optional<AnyError> take_write_failure() {
    const std::lock_guard lock(failure_mutex);
    if (!first_failure) {
        return std::nullopt;
    }
    const int errnum = *first_failure;
    first_failure.reset();
    return failure_error(errnum);
}

void end_if_write_failed() {
    auto failure = take_write_failure();
    if (!failure) {
        return;
    }
    const auto report = render_error_report(*failure);
    (void)write(stderr, report);
    std::_Exit(1);
}

} // namespace tolvex::output
