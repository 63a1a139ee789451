#pragma once

// What a project's git repository says: the branch and last commit with its
// distance from upstream, a quick branch name read from the repository's
// files, and the `origin` remote as a browsable web address. Best effort:
// every failure is an absent answer, never an error.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/environment/compose.hpp"
#include "core/git/remote.hpp"
#include "core/runtime/awaitable_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::git {

// How long one reading (all the git runs of read_branch or detect_remote)
// may take; past it the running git's group is killed and what is not known
// yet stays absent, so a hung repository (a network file system, a prompt,
// a monitor hook) never holds a caller, nor the locks it holds, for longer.
inline constexpr std::chrono::milliseconds kGitTimeLimit{5000};

struct BranchInfo {
    std::optional<std::string> branch;
    std::optional<std::string> commit_short;
    std::optional<std::string> commit_subject;
    std::optional<std::int64_t> commit_timestamp;
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;
    friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

// `git -C <dir> <args...>` with exactly `env`, standard input empty; its
// trimmed standard output, or none when it cannot run, fails, outlives
// `limit` or prints nothing.
rt::Awaitable<std::optional<std::string>> git(std::filesystem::path dir, std::vector<std::string> args,
                                              environment::ChildEnv env,
                                              std::chrono::milliseconds limit = kGitTimeLimit);

// None when the directory has no ".git" entry or git cannot name HEAD;
// otherwise every member git could tell within `limit` (the branch is
// absent on a detached HEAD, the distances without an upstream).
rt::Awaitable<std::optional<BranchInfo>> read_branch(std::filesystem::path dir, environment::ChildEnv env,
                                                     std::chrono::milliseconds limit = kGitTimeLimit);

// The branch named by .git/HEAD; runs no program.
std::optional<std::string> read_branch_fast(const std::filesystem::path& dir);

// The `origin` remote, else the first one listed; none without ".git", a
// remote, or an answer within `limit`.
rt::Awaitable<std::optional<GitRemote>> detect_remote(std::filesystem::path dir, environment::ChildEnv env,
                                                      std::chrono::milliseconds limit = kGitTimeLimit);

// The address rewritten as a web URL, with the host's friendly name; none
// for addresses of no known form.
std::optional<GitRemote> remote_from_url(std::string_view url);

template <json::JsonType J>
J to_json(const BranchInfo& b) {
    auto opt = [](const auto& o) { return o ? J(*o) : J(nullptr); };
    J out = J::object();
    out["branch"] = opt(b.branch);
    out["commit_short"] = opt(b.commit_short);
    out["commit_subject"] = opt(b.commit_subject);
    out["commit_timestamp"] = opt(b.commit_timestamp);
    out["ahead"] = opt(b.ahead);
    out["behind"] = opt(b.behind);
    return out;
}

} // namespace tolvex::git
