#include "core/app_update/download_dir.hpp"

#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tolvex::app_update {
namespace {

namespace fs = std::filesystem;

// A pid that no process has any more: a child that has been reaped.
pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The download directory is made below $TMPDIR, private to this user, and
// what killed runs of the same purpose left there is removed; a running
// run's directory and other purposes' stay.
TEST(DownloadDir, LivesBelowTmpdirAndSweepsWhatKilledRunsLeft) {
    test::TmpDir tmp;
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path abandoned = tmp / ("tolvex-update-" + std::to_string(gone_pid()) + "-abcdef");
    const fs::path running = tmp / ("tolvex-update-" + std::to_string(::getpid()) + "-ghijkl");
    const fs::path other = tmp / ("tolvex-install-" + std::to_string(gone_pid()) + "-mnopqr");
    const fs::path unrelated = tmp / "tolvex-update-notes";
    for (const fs::path& dir : {abandoned, running, other, unrelated}) {
        fs::create_directories(dir / "part");
    }

    auto made = make_download_dir("update");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->parent_path(), tmp.path());
    EXPECT_TRUE(made->filename().string().starts_with("tolvex-update-" + std::to_string(::getpid()) + "-"))
        << *made;
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(unrelated));
}

} // namespace
} // namespace tolvex::app_update
