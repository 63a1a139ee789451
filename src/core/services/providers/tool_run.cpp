/*
 * Runs one initialisation tool to its end on the calling thread and words its outcome for failure
 * messages. run_init_tool prepares standard input, sets the limits and hands the command to the
 * process runner. The remaining functions work on what comes back: the exit status, the collected
 * standard error, or the limit that passed.
 */
#include "core/services/providers/tool_run.hpp"

#include "core/base/fd.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvex::services::providers {

Result<process::CompletedRun, IoError> run_init_tool(const std::filesystem::path& program,
                                                     std::vector<std::string> args,
                                                     const environment::ChildEnv& env,
                                                     const std::filesystem::path& cwd,
                                                     std::optional<std::string_view> stdin_text,
                                                     std::chrono::milliseconds limit) {
    process::ChildCommand command;
    command.program = program.string();
    command.args = std::move(args);
    command.env = env.vars();
    command.cwd = cwd;
    // Declared outside the block so that the read end stays open until the run has returned.
    // Closed any earlier, the descriptor named in fd_map would no longer exist when the tool
    // starts.
    UniqueFd stdin_read;
    if (stdin_text) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of other programs started meanwhile; the tool gets the
        // read end only through the fd_map entry for descriptor 0.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return Err(IoError::last_os_error());
        }
        stdin_read = UniqueFd(fds[0]);
        // This end closes when the block is left, before the tool starts, so the tool reads end of
        // file right after the text.
        UniqueFd stdin_write(fds[1]);
        // The texts are a few hundred bytes: they fit the pipe's buffer, so
        // the whole input is written and closed before the tool starts.
        std::string_view rest = *stdin_text;
        // A write may take only part of the text: if 100 of 300 bytes go through, the next round
        // sends the other 200. Nobody reads the pipe yet and the time limit is not running, so the
        // text must fit the buffer. An empty text skips the loop and gives the tool an immediate
        // end of file.
        while (!rest.empty()) {
            const auto n = ::write(stdin_write.get(), rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Err(IoError::last_os_error());
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        command.fd_map.emplace_back(stdin_read.get(), 0);
    }
    process::RunLimits limits;
    limits.time_limit = limit;
    limits.collect_stderr = true;
    // 1 << 20 is 1,048,576 bytes, set separately for each of the two outputs.
    limits.max_output_bytes = std::size_t{1} << 20;
    limits.max_stderr_bytes = std::size_t{1} << 20;
    return process::run_to_completion_blocking(std::move(command), limits);
}

std::string exit_status_text(const process::ChildStatus& status) {
    if (status.code) {
        return "exit status: " + std::to_string(*status.code);
    }
    // Reached when there is no exit code; "signal: 0" means that no signal was recorded either.
    return "signal: " + std::to_string(status.signal.value_or(0));
}

bool exited_successfully(const process::ChildStatus& status) {
    // A tool ended by a signal has no code and so counts as failed.
    return status.code && *status.code == 0;
}

std::string trimmed_stderr(const process::CompletedRun& run) {
    return std::string(trim(lossy_utf8(run.stderr_text)));
}

std::string tool_time_limit_reason(std::string_view tool, std::chrono::milliseconds limit) {
    // The cast drops fractions: 300000 ms reads "300 s" and 1500 ms reads "1 s".
    return std::string(tool) + " did not finish within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

} // namespace tolvex::services::providers
