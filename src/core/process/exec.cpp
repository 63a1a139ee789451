/*
 * Builds the environment for running a program with a chosen Node.js installation, and replaces
 * the current process with that program. build_node_env_from computes just the variables that
 * differ, and build_exec_env_from lays them over a complete base environment. exec_replace takes
 * the finished environment with an ordered list of candidate paths and returns only on failure.
 * Failures are ExecError values, whose kind decides which of the text and the cause is filled in
 * and how the error is worded.
 */
#include "core/process/exec.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/path_env/path_env.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tolvex::exec {

ExecError ExecError::node(NodeError source) {
    ExecError e(Kind::Node);
    e.cause_.emplace(AnyError(std::move(source)));
    return e;
}

ExecError ExecError::version_not_installed(std::string version) {
    ExecError e(Kind::VersionNotInstalled);
    e.text_ = std::move(version);
    return e;
}

ExecError ExecError::command_not_found(std::string command) {
    ExecError e(Kind::CommandNotFound);
    e.text_ = std::move(command);
    return e;
}

ExecError ExecError::exec_failed(IoError source) {
    ExecError e(Kind::ExecFailed);
    // The same error is stored twice, as the general cause and as an IoError. The copy has to come
    // first, because the next line moves from source.
    e.cause_.emplace(AnyError(source));
    e.io_.emplace(std::move(source));
    return e;
}

ExecError ExecError::settings(AnyError source) {
    ExecError e(Kind::Settings);
    e.cause_.emplace(std::move(source));
    return e;
}

ExecError ExecError::project(AnyError source) {
    ExecError e(Kind::Project);
    e.cause_.emplace(std::move(source));
    return e;
}

ExecError ExecError::exec_loop_detected() { return ExecError(Kind::ExecLoopDetected); }

// Dereferencing cause_ is valid only for the kinds whose factory fills it: Node, ExecFailed,
// Settings and Project. A new kind that prints a cause must set it in its factory as well.
std::string ExecError::display() const {
    switch (kind_) {
    case Kind::Node: return "node error: " + cause_->display();
    case Kind::VersionNotInstalled:
        return fmt::format("Node.js {0} is not installed. Run `tolvex node install {0}` first.", text_);
    case Kind::CommandNotFound: return fmt::format("`{}` was not found on PATH.", text_);
    case Kind::ExecFailed: return "exec failed: " + cause_->display();
    case Kind::Settings: return "settings error: " + cause_->display();
    case Kind::Project: return "project error: " + cause_->display();
    case Kind::ExecLoopDetected:
        return fmt::format("Tolvex detected an exec loop — it re-entered its own shim {} times. A shim from a "
                           "previous install is probably still on PATH. Run `tolvex uninstall-shims` to remove "
                           "Tolvex from your PATH.",
                           kExecLoopDepth);
    }
    return {};
}

// Text fields are quoted here, unlike in display, while a cause still appears in its display form.
std::string ExecError::debug() const {
    switch (kind_) {
    case Kind::Node: return fmt::format("Node {{ source: {} }}", cause_->display());
    case Kind::VersionNotInstalled: return fmt::format("VersionNotInstalled {{ version: {} }}", debug_quote(text_));
    case Kind::CommandNotFound: return fmt::format("CommandNotFound {{ command: {} }}", debug_quote(text_));
    case Kind::ExecFailed: return fmt::format("ExecFailed {{ source: {} }}", cause_->display());
    case Kind::Settings: return fmt::format("Settings {{ source: {} }}", cause_->display());
    case Kind::Project: return fmt::format("Project {{ source: {} }}", cause_->display());
    case Kind::ExecLoopDetected: return "ExecLoopDetected";
    }
    return {};
}

// Returns only the variables to override, not a whole environment: PATH, and NODE_EXTRA_CA_CERTS
// when extra_ca is given.
EnvMap build_node_env_from(const InstalledNode& installed, const std::optional<std::string>& path_value,
                           const std::optional<std::filesystem::path>& extra_ca) {
    const std::filesystem::path bin = installed.path / "bin";
    // An empty PATH holds no directory; taken as one empty entry it would
    // put the working directory on the runtime's PATH.
    std::optional<std::string_view> text;
    if (path_value && !path_value->empty()) {
        text = *path_value;
    }
    auto rest = path_env::PathList::parse_with_home(text, std::nullopt);
    // The installation's directory is taken out of the old list before it is put in front, so it
    // is not listed twice. With /n/bin as bin, "/usr/bin:/n/bin" becomes /n/bin followed by
    // /usr/bin.
    rest.remove_dir(bin);
    std::vector<std::filesystem::path> dirs{bin};
    dirs.insert(dirs.end(), rest.dirs().begin(), rest.dirs().end());
    EnvMap out;
    out["PATH"] = path_env::PathList(std::move(dirs), std::nullopt).render();
    if (extra_ca) {
        out["NODE_EXTRA_CA_CERTS"] = lossy_path(*extra_ca);
    }
    return out;
}

// Overrides win over base, and every other variable of base is kept. Without extra_ca, a
// NODE_EXTRA_CA_CERTS already in base therefore passes through unchanged.
EnvMap build_exec_env_from(const InstalledNode& installed, const EnvMap& base,
                           const std::optional<std::filesystem::path>& extra_ca) {
    EnvMap env = base;
    std::optional<std::string> path;
    if (auto it = base.find("PATH"); it != base.end()) {
        path = it->second;
    }
    for (auto& [k, v] : build_node_env_from(installed, path, extra_ca)) {
        env[k] = std::move(v);
    }
    return env;
}

// On success control never comes back, so no destructor of this process runs and buffered output
// that was not flushed is lost. An empty candidate list is reported as a command not found, before
// any process state is touched.
ExecError exec_replace(ExecConfig config) {
    if (config.candidates.empty()) {
        return ExecError::command_not_found(std::move(config.argv0));
    }
    std::vector<std::string> arg_storage;
    arg_storage.push_back(config.argv0);
    arg_storage.insert(arg_storage.end(), config.args.begin(), config.args.end());
    // The pointers are taken only once arg_storage is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling. The storage must also stay unmodified
    // until execve. The environment below is built in the same two passes, and both arrays need
    // the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : arg_storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (const auto& [k, v] : config.env) {
        env_storage.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_storage) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // The program gets what any child of this system gets: no blocked
    // signals and a SIGPIPE that ends a writer to a closed pipe.
    sigset_t empty;
    sigset_t old_mask;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, &old_mask);
    // An ignored signal stays ignored across exec, as does the signal mask, so both are changed
    // here beforehand. The old values are saved for the case where no candidate can be run.
    struct sigaction dfl {};
    struct sigaction old_pipe {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old_pipe);

    int err = 0;
    for (const auto& candidate : config.candidates) {
        if (!config.cwd.empty() && ::chdir(config.cwd.c_str()) < 0) {
            err = errno;
            break;
        }
        ::execve(candidate.c_str(), argv.data(), envp.data());
        err = errno;
        // execve returns only on failure. Permission denied moves on to the next candidate, while
        // any other error ends the search. The error returned is that of the last attempt: EACCES
        // from the first candidate followed by ENOENT from the second gives ENOENT.
        if (err != EACCES) {
            break;
        }
    }
    // Still here: this process goes on as it was.
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return ExecError::exec_failed(IoError::from_errno(err));
}

} // namespace tolvex::exec
