#include "core/environment/shell.hpp"

#include "core/base/utf8.hpp"
#include "core/process/child.hpp"
#include "core/runtime/executor.hpp"

#include <pwd.h>
#include <unistd.h>

#include <limits>
#include <vector>

namespace tolvex::environment {

namespace fs = std::filesystem;

namespace {

std::uint64_t whole_millis(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace

rt::Awaitable<ShellOutcome> run_capture(fs::path shell, std::string script, VarMap env,
                                        std::chrono::milliseconds time_allowed, bool source_trace) {
    const auto start = std::chrono::steady_clock::now();
    process::ChildCommand command;
    command.program = shell.string();
    if (source_trace) {
        command.args = {"-o", "sourcetrace"};
    }
    command.args.insert(command.args.end(), {"-i", "-l", "-c", std::move(script)});
    command.env = std::move(env);
    command.new_session = true;
    process::RunLimits limits;
    limits.max_output_bytes = kShellOutputCap;
    limits.collect_stderr = true;
    limits.max_stderr_bytes = kShellOutputCap;
    limits.time_limit = time_allowed;
    auto run = co_await process::run_to_completion(std::move(command), limits);
    if (!run) {
        if (run.error().kind() == IoError::Kind::TimedOut) {
            co_return DegradedReason::timed_out(whole_millis(std::chrono::steady_clock::now() - start));
        }
        co_return DegradedReason::spawn_failed(run.error().display());
    }
    ShellRun out;
    out.elapsed = std::chrono::steady_clock::now() - start;
    out.stdout_bytes = std::move(run->stdout_text);
    out.stderr_text = into_lossy_utf8(std::move(run->stderr_text));
    out.exit_code = run->status.code;
    out.stdout_truncated = run->stdout_truncated;
    out.stderr_truncated = run->stderr_truncated;
    co_return out;
}

std::optional<fs::path> login_shell_from_passwd() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        break;
    }
    if (pw.pw_shell == nullptr || *pw.pw_shell == '\0') {
        return std::nullopt;
    }
    fs::path shell(pw.pw_shell);
    const auto name = shell.filename();
    if (name.empty() || name == "nologin" || name == "false") {
        return std::nullopt;
    }
    return shell;
}

bool supports_source_trace(const fs::path& shell) {
    return lossy_path(shell.filename()).find("zsh") != std::string::npos;
}

} // namespace tolvex::environment
