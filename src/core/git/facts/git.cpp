/*
 * Answers questions about a project's git repository by running git or by reading its HEAD file
 * directly. The coroutines read_branch and detect_remote first look for .git, then run their
 * queries one after another under one shared time budget; git() turns a failed run or empty output
 * into no value. A remote's address then passes through remote_from_url, which is plain text work
 * and starts no process. read_branch_fast stands apart: it starts no process either and gives only
 * the branch name.
 */
#include "core/git/facts/git.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/process/child.hpp"
#include "core/runtime/executor.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

namespace tolvex::git {

namespace fs = std::filesystem;

namespace {

// Far beyond anything the queries here print; a runaway repository hook
// cannot grow the daemon.
constexpr std::size_t kOutputCap = 1024 * 1024;

// Takes the whole text or nothing. "+12" gives 12; "-5" gives none unless allow_minus is set,
// because the minus is then left in place and is no digit; "4294967296" overflows 32 unsigned bits
// and gives none.
template <class Int>
std::optional<Int> parse_int(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // std::from_chars accepts a minus but no plus, so the sign was taken off above and only a
    // minus is put back.
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Removes the suffix as often as it occurs: "app.git.git" becomes "app".
std::string strip_git_suffix(std::string_view s) {
    while (s.size() >= 4 && s.substr(s.size() - 4) == ".git") {
        s.remove_suffix(4);
    }
    return std::string(s);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The part after the last "@" of an authority.
std::string_view after_userinfo(std::string_view authority) {
    // Searched from the right, since a password before the host may itself hold an "@".
    const auto at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// The bare host without user or port, for hosts remote_from_url has no display name for:
// git@host:team/app gives "host". Empty when the form is not known.
std::string own_host(std::string_view url) {
    if (starts_with(url, "git@")) {
        const auto rest = url.substr(4);
        return std::string(rest.substr(0, rest.find(':')));
    }
    for (std::string_view prefix : {"ssh://git@", "ssh://", "https://", "http://"}) {
        if (starts_with(url, prefix)) {
            auto rest = url.substr(prefix.size());
            auto host = after_userinfo(rest.substr(0, rest.find('/')));
            return std::string(host.substr(0, host.find(':')));
        }
    }
    return {};
}

bool has_git_dir(const fs::path& dir) {
    std::error_code ec;
    // A .git file counts as well as a directory, which is what linked worktrees and submodules
    // have. Parent directories are not searched.
    return fs::exists(dir / ".git", ec);
}

// The time left to the git runs of one reading: each run gets what the
// earlier ones left, and once it is spent the remaining runs are skipped.
class GitReadingBudget {
public:
    explicit GitReadingBudget(std::chrono::milliseconds limit)
        : deadline_(std::chrono::steady_clock::now() + limit) {}

    // dir and env are references, so the caller has to await this while they are alive. With a
    // limit of 2000 ms and a first run of 1500 ms, the second run gets 500 ms.
    rt::Awaitable<std::optional<std::string>> run(const fs::path& dir, std::vector<std::string> args,
                                                  const environment::ChildEnv& env) const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one whole millisecond counts as spent.
        if (left.count() <= 0) {
            co_return std::nullopt;
        }
        co_return co_await git(dir, std::move(args), env, left);
    }

private:
    // Fixed at construction on the steady clock, so changes to the system time neither stretch nor
    // shorten the budget.
    std::chrono::steady_clock::time_point deadline_;
};

} // namespace

// The parameters are taken by value because the coroutine may suspend, and references to a
// caller's temporaries could dangle by the time it resumes.
rt::Awaitable<std::optional<std::string>> git(fs::path dir, std::vector<std::string> args, environment::ChildEnv env,
                                              std::chrono::milliseconds limit) {
    process::ChildCommand command;
    command.program = "git";
    command.args = {"-C", dir.string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = std::move(env).into_vars();
    process::RunLimits limits;
    limits.max_output_bytes = kOutputCap;
    limits.time_limit = limit;
    auto run = co_await process::run_to_completion(std::move(command), limits);
    if (!run || run->status.code != 0) {
        co_return std::nullopt;
    }
    const std::string text = into_lossy_utf8(std::move(run->stdout_text));
    const auto trimmed = trim(text);
    // Success without output reads the same as failure, so callers that get a value know it is not
    // empty.
    if (trimmed.empty()) {
        co_return std::nullopt;
    }
    co_return std::string(trimmed);
}

rt::Awaitable<std::optional<BranchInfo>> read_branch(fs::path dir, environment::ChildEnv env,
                                                     std::chrono::milliseconds limit) {
    if (!has_git_dir(dir)) {
        co_return std::nullopt;
    }
    const GitReadingBudget budget(limit);
    std::vector<std::string> head_args{"rev-parse", "--abbrev-ref", "HEAD"};
    auto head = co_await budget.run(dir, std::move(head_args), env);
    // Without a HEAD there is nothing to report. The later queries are optional: when one fails,
    // its fields stay empty and the rest is still returned.
    if (!head) {
        co_return std::nullopt;
    }
    BranchInfo info;
    // git prints the literal word HEAD when the checkout is detached; branch then stays empty.
    if (*head != "HEAD") {
        info.branch = std::move(*head);
    }
    // Prints the short hash, the subject and the committer time in Unix seconds on a line each;
    // the code below relies on that order.
    std::vector<std::string> log_args{"log", "-1", "--format=%h%n%s%n%ct"};
    auto log = co_await budget.run(dir, std::move(log_args), env);
    if (log) {
        const auto lines = split_lines(*log);
        if (lines.size() >= 1) {
            info.commit_short = std::string(lines[0]);
        }
        if (lines.size() >= 2) {
            info.commit_subject = std::string(lines[1]);
        }
        if (lines.size() >= 3) {
            // A minus is allowed because a commit may be dated before 1970.
            info.commit_timestamp = parse_int<std::int64_t>(lines[2], true);
        }
    }
    // The left count is commits only in HEAD, the right one commits only in the upstream: "3 1"
    // means ahead 3, behind 1. Without an upstream git fails and both stay empty.
    std::vector<std::string> count_args{"rev-list", "--left-right", "--count", "HEAD...@{u}"};
    auto counts = co_await budget.run(dir, std::move(count_args), env);
    if (counts) {
        const auto words = split_white_space(*counts);
        if (words.size() >= 1) {
            info.ahead = parse_int<std::uint32_t>(words[0], false);
        }
        if (words.size() >= 2) {
            info.behind = parse_int<std::uint32_t>(words[1], false);
        }
    }
    co_return info;
}

// Needs no time limit or environment as no process runs. A detached HEAD holds a hash instead of a
// ref and gives none, as does a .git that is a file, since HEAD cannot be opened beneath it.
std::optional<std::string> read_branch_fast(const fs::path& dir) {
    std::ifstream in(dir / ".git" / "HEAD", std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // HEAD is one short line; a larger file is no HEAD this reads.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short read is the normal case, so the buffer is cut to what arrived; otherwise its zero
    // bytes would end up in the name.
    text.resize(static_cast<std::size_t>(in.gcount()));
    const auto trimmed = trim(text);
    constexpr std::string_view prefix = "ref: refs/heads/";
    if (!starts_with(trimmed, prefix)) {
        return std::nullopt;
    }
    // Slashes in the name survive: "ref: refs/heads/feature/x" gives "feature/x".
    return std::string(trimmed.substr(prefix.size()));
}

std::optional<GitRemote> remote_from_url(std::string_view raw) {
    const std::string_view url = trim(raw);
    std::string web;
    if (starts_with(url, "git@")) {
        const auto rest = url.substr(4);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        // The colon of the scp-like form becomes the slash of a web address: git@host:team/app.git
        // turns into host/team/app under https.
        web = "https://" + std::string(rest.substr(0, colon)) + "/" + strip_git_suffix(rest.substr(colon + 1));
    } else if (starts_with(url, "ssh://")) {
        auto rest = url.substr(6);
        if (starts_with(rest, "git@")) {
            rest.remove_prefix(4);
        }
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        // The port is dropped because it belongs to the SSH server and says nothing about the web
        // server.
        const auto host_port = rest.substr(0, slash);
        web = "https://" + std::string(host_port.substr(0, host_port.find(':'))) + "/" +
              strip_git_suffix(rest.substr(slash + 1));
    } else if (starts_with(url, "https://") || starts_with(url, "http://")) {
        const std::string_view scheme = starts_with(url, "https://") ? "https://" : "http://";
        const auto rest = url.substr(scheme.size());
        const auto slash = rest.find('/');
        // User name and password are cut off so they do not show up in the web address; a port is
        // kept here, as it is the web server's own. Without a slash the whole rest is the
        // authority.
        const auto authority = after_userinfo(rest.substr(0, slash));
        web = std::string(scheme) + std::string(authority);
        if (slash != std::string_view::npos) {
            web += "/" + strip_git_suffix(rest.substr(slash + 1));
        }
    } else {
        return std::nullopt;
    }
    // Lower-cased for the comparison only; the web address keeps its spelling.
    const std::string lower = ascii_lowercase(url);
    std::string host_name;
    if (lower.find("github.com") != std::string::npos) {
        host_name = "GitHub";
    } else if (lower.find("gitlab.com") != std::string::npos) {
        host_name = "GitLab";
    } else if (lower.find("bitbucket.org") != std::string::npos) {
        host_name = "Bitbucket";
    } else {
        host_name = own_host(url);
    }
    return GitRemote{std::move(web), std::move(host_name)};
}

rt::Awaitable<std::optional<GitRemote>> detect_remote(fs::path dir, environment::ChildEnv env,
                                                      std::chrono::milliseconds limit) {
    if (!has_git_dir(dir)) {
        co_return std::nullopt;
    }
    const GitReadingBudget budget(limit);
    std::vector<std::string> origin_args{"remote", "get-url", "origin"};
    auto url = co_await budget.run(dir, std::move(origin_args), env);
    // Without a usable origin the first remote git lists is taken. That makes up to three runs,
    // all drawing on the same budget.
    if (!url) {
        std::vector<std::string> list_args{"remote"};
        auto names = co_await budget.run(dir, std::move(list_args), env);
        if (!names) {
            co_return std::nullopt;
        }
        const auto lines = split_lines(*names);
        if (lines.empty()) {
            co_return std::nullopt;
        }
        std::vector<std::string> url_args{"remote", "get-url", std::string(lines.front())};
        url = co_await budget.run(dir, std::move(url_args), env);
        if (!url) {
            co_return std::nullopt;
        }
    }
    // May still be none: a remote that is a local path has no web address.
    co_return remote_from_url(*url);
}

} // namespace tolvex::git
