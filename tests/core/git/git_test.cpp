#include "core/git/facts/git.hpp"

#include "core/base/json.hpp"
#include "core/environment/records.hpp"
#include "core/gitignore/gitignore.hpp"
#include "core/process/process_test_util.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvex::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GitRemoteUrl, RewritesKnownForms) {
    struct Case {
        const char* url;
        std::optional<GitRemote> want;
    };
    const Case cases[] = {
        {"git@github.com:owner/name.git", GitRemote{"https://github.com/owner/name", "GitHub"}},
        {"ssh://git@git.example.org:2222/team/app.git",
         GitRemote{"https://git.example.org/team/app", "git.example.org"}},
        {"https://user:pass@code.example.com:8443/a/b.git",
         GitRemote{"https://code.example.com:8443/a/b", "code.example.com"}},
        {"http://gitlab.com/g/p.git.git", GitRemote{"http://gitlab.com/g/p", "GitLab"}},
        {"https://bitbucket.org", GitRemote{"https://bitbucket.org", "Bitbucket"}},
        {"  git@Host.Example:x/y  ", GitRemote{"https://Host.Example/x/y", "Host.Example"}},
        {"git@nocolon", std::nullopt},
        {"ssh://host-without-path", std::nullopt},
        {"git://github.com/a/b.git", std::nullopt},
        {"/srv/repos/app.git", std::nullopt},
        {"deploy@host:a/b", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote_from_url(c.url), c.want) << c.url;
    }
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(GitRemote{"https://h/p", "h"})),
              R"({"remote_url":"https://h/p","host_name":"h"})");
    EXPECT_FALSE(json::read<GitRemote>(*json::parse(R"({"remote_url":"x"})")));
}

class Repo : public ::testing::Test {
protected:
    Repo() {
        env_ = environment::ChildEnv(environment::VarMap{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (tmp_ / "home").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_AUTHOR_NAME", "T"},
            {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
            {"GIT_COMMITTER_NAME", "T"},
            {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
            {"GIT_COMMITTER_DATE", "1700000000 +0000"},
            {"GIT_AUTHOR_DATE", "1700000000 +0000"},
        });
        fs::create_directories(tmp_ / "home");
        fs::create_directories(dir());
    }

    fs::path dir() const { return tmp_ / "work"; }

    std::string sh(const std::string& cmd) {
        std::string out;
        for (const auto& [k, v] : env_.vars()) {
            out += k + "='" + v + "' ";
        }
        const std::string full = "cd '" + dir().string() + "' && env -i " + out + "sh -c '" + cmd + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(full.c_str()), 0) << cmd;
        return {};
    }

    void commit(const std::string& subject) {
        std::ofstream(dir() / "f", std::ios::app) << subject << "\n";
        sh("git add f && git commit -q -m \"" + subject + "\"");
    }

    template <class T>
    T on_io(rt::Awaitable<T> task) {
        return test::block_on(io_, std::move(task), 60s);
    }

    boost::asio::io_context io_;
    test::TmpDir tmp_;
    environment::ChildEnv env_;
};

TEST_F(Repo, BranchCommitAndDistanceFromUpstream) {
    EXPECT_FALSE(on_io(read_branch(dir(), env_)));
    EXPECT_FALSE(on_io(detect_remote(dir(), env_)));
    EXPECT_FALSE(read_branch_fast(dir()));

    sh("git init -q -b feature/x . && git init -q --bare ../up.git");
    commit("first");
    sh("git remote add mirror ../up.git && git push -q mirror feature/x");
    // No origin: the first remote, a local path, which has no web form.
    EXPECT_FALSE(on_io(detect_remote(dir(), env_)));
    sh("git remote add origin git@github.com:o/n.git");
    EXPECT_EQ(on_io(detect_remote(dir(), env_)), (GitRemote{"https://github.com/o/n", "GitHub"}));

    auto info = on_io(read_branch(dir(), env_));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->branch, "feature/x");
    EXPECT_EQ(info->commit_subject, "first");
    EXPECT_EQ(info->commit_timestamp, 1700000000);
    EXPECT_EQ(info->commit_short->size(), 7u);
    EXPECT_FALSE(info->ahead);
    EXPECT_FALSE(info->behind);
    EXPECT_EQ(read_branch_fast(dir()), "feature/x");

    sh("git branch -q -u mirror/feature/x");
    commit("second");
    commit("third");
    info = on_io(read_branch(dir(), env_));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ahead, 2u);
    EXPECT_EQ(info->behind, 0u);

    sh("git checkout -q --detach");
    info = on_io(read_branch(dir(), env_));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->branch);
    EXPECT_EQ(info->commit_subject, "third");
    EXPECT_FALSE(read_branch_fast(dir()));
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(BranchInfo{})),
              R"({"branch":null,"commit_short":null,"commit_subject":null,"commit_timestamp":null,)"
              R"("ahead":null,"behind":null})");
}

TEST_F(Repo, OtherRemoteWhenThereIsNoOrigin) {
    sh("git init -q . && git remote add upstream https://example.com/a/b.git");
    EXPECT_EQ(on_io(detect_remote(dir(), env_)), (GitRemote{"https://example.com/a/b", "example.com"}));
}

TEST_F(Repo, HangingGitIsGivenUpAndKilled) {
    fs::create_directories(dir() / ".git");
    const fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    const fs::path pid_file = tmp_ / "git.pid";
    {
        std::ofstream script(bin / "git");
        script << "#!/bin/sh\necho $$ > " << pid_file.string() << "\nexec /bin/sleep 300\n";
    }
    ::chmod((bin / "git").c_str(), 0755);
    environment::ChildEnv env = env_;
    env.set("PATH", bin.string());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(on_io(git(dir(), {"status"}, env)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kGitTimeLimit);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(Repo, OneReadingSharesOneTimeLimit) {
    // A git that names the branch and remote list at once but hangs on the
    // log and on the origin lookup: the reading keeps what it learned before
    // the limit and runs nothing after it.
    fs::create_directories(dir() / ".git");
    const fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    const fs::path calls = tmp_ / "calls";
    {
        std::ofstream script(bin / "git");
        script << "#!/bin/sh\nshift 2\necho \"$1 $2\" >> " << calls.string() << "\n"
               << "case \"$1 $2\" in\n"
               << "  'rev-parse --abbrev-ref') echo main ;;\n"
               << "  *) exec /bin/sleep 300 ;;\n"
               << "esac\n";
    }
    ::chmod((bin / "git").c_str(), 0755);
    environment::ChildEnv env = env_;
    env.set("PATH", bin.string());

    auto info = on_io(read_branch(dir(), env, 500ms));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->branch, "main");
    EXPECT_FALSE(info->commit_short);
    EXPECT_FALSE(info->ahead);
    EXPECT_FALSE(on_io(detect_remote(dir(), env, 500ms)));
    EXPECT_EQ(test::read_text(calls), "rev-parse --abbrev-ref\nlog -1\nremote get-url\n");
}

TEST(ReadBranchFast, HeadFile) {
    test::TmpDir tmp;
    fs::create_directories(tmp / ".git");
    std::ofstream(tmp / ".git/HEAD") << "ref: refs/heads/team/feature\n";
    EXPECT_EQ(read_branch_fast(tmp.path()), "team/feature");
    // A linked worktree's .git is a file.
    test::TmpDir linked;
    std::ofstream(linked / ".git") << "gitdir: /elsewhere\n";
    EXPECT_FALSE(read_branch_fast(linked.path()));
}

// --------------------------------------------------------------------------
// The managed .gitignore block

const std::vector<std::string> kEntries{"/.tolvex/", "/.dev.vars", "/.dev.vars.*"};

TEST(Gitignore, AppendsOnlyWhatIsMissing) {
    test::TmpDir tmp;
    ASSERT_TRUE(gitignore::ensure_ignored(tmp.path(), kEntries));
    EXPECT_EQ(test::read_text(tmp / ".gitignore"), "# Tolvex (managed)\n/.tolvex/\n/.dev.vars\n/.dev.vars.*\n");
    const auto before = fs::last_write_time(tmp / ".gitignore");
    ASSERT_TRUE(gitignore::ensure_ignored(tmp.path(), kEntries));
    EXPECT_EQ(fs::last_write_time(tmp / ".gitignore"), before);

    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"node_modules", "node_modules\n# Tolvex (managed)\n/.tolvex/\n/.dev.vars\n/.dev.vars.*\n"},
        // New lines end as the file's own do: CRLF when its lines end so.
        {"  # Tolvex (managed)  \r\n /.tolvex/ \r\n/.dev.vars\nx\n",
         "  # Tolvex (managed)  \r\n /.tolvex/ \r\n/.dev.vars\nx\n/.dev.vars.*\r\n"},
        {"node_modules\r\n", "node_modules\r\n# Tolvex (managed)\r\n/.tolvex/\r\n/.dev.vars\r\n/.dev.vars.*\r\n"},
        {"dist\r\nnode_modules", "dist\r\nnode_modules\r\n# Tolvex (managed)\r\n/.tolvex/\r\n/.dev.vars\r\n/.dev.vars.*\r\n"},
        {"/.tolvex/\n/.dev.vars\n/.dev.vars.*", "/.tolvex/\n/.dev.vars\n/.dev.vars.*"},
        // The user's bytes are kept as they are, invalid UTF-8 included.
        {"caf\xe9\n", "caf\xe9\n# Tolvex (managed)\n/.tolvex/\n/.dev.vars\n/.dev.vars.*\n"},
    };
    for (const auto& c : cases) {
        test::TmpDir project;
        std::ofstream(project / ".gitignore", std::ios::binary) << c.before;
        ASSERT_TRUE(gitignore::ensure_ignored(project.path(), kEntries)) << c.before;
        EXPECT_EQ(test::read_text(project / ".gitignore"), c.after);
    }
}

TEST(Gitignore, UnreadableFileIsNeverReplaced) {
    test::TmpDir tmp;
    fs::create_directories(tmp / ".gitignore");
    EXPECT_FALSE(gitignore::ensure_ignored(tmp.path(), kEntries));
    EXPECT_TRUE(fs::is_directory(tmp / ".gitignore"));

    test::TmpDir fifo;
    ASSERT_EQ(::mkfifo((fifo / ".gitignore").c_str(), 0644), 0);
    EXPECT_FALSE(gitignore::ensure_ignored(fifo.path(), kEntries));
    EXPECT_TRUE(fs::is_fifo(fifo / ".gitignore"));
}

TEST(Gitignore, LinkAndModeSurviveTheRewrite) {
    test::TmpDir tmp;
    std::ofstream(tmp / "dotfiles-ignore") << "mine\n";
    ::chmod((tmp / "dotfiles-ignore").c_str(), 0640);
    fs::create_directories(tmp / "project");
    fs::create_symlink(tmp / "dotfiles-ignore", tmp / "project/.gitignore");
    ASSERT_TRUE(gitignore::ensure_ignored(tmp / "project", kEntries));
    EXPECT_TRUE(fs::is_symlink(tmp / "project/.gitignore"));
    EXPECT_EQ(test::read_text(tmp / "dotfiles-ignore"), "mine\n# Tolvex (managed)\n/.tolvex/\n/.dev.vars\n/.dev.vars.*\n");
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "dotfiles-ignore").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace
} // namespace tolvex::git
