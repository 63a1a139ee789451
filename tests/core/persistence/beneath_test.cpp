#include "core/persistence/beneath.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::persistence {
namespace {

namespace fs = std::filesystem;
using test::TmpDir;

// 0 where `open_dir_without_links` opened `path`, else its error.
int opened_dir(const fs::path& path) {
    auto opened = open_dir_without_links(path);
    return opened ? 0 : opened.error();
}

TEST(PersistenceBeneath, ADirectoryOpensOnlyWhereNoLinkStandsOnTheWay) {
    const TmpDir tmp;
    // The temporary directory itself may lie behind a link (/tmp on some
    // systems): the walk is given real paths.
    const fs::path root = *real_path(tmp.path());
    fs::create_directories(root / "a" / "b" / "c");
    fs::create_directory_symlink(root / "a" / "b", root / "a" / "link");
    std::ofstream(root / "a" / "file") << "x";
    const struct {
        const char* path;
        int error;
    } cases[] = {
        {"a/b/c", 0},
        {"a/link", ELOOP},
        {"a/link/c", ELOOP},
        {"a/file", ENOTDIR},
        {"a/file/c", ENOTDIR},
        {"a/none", ENOENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opened_dir(root / c.path), c.error) << c.path;
    }
    auto opened = open_dir_without_links(root / "a" / "b" / "c");
    ASSERT_TRUE(opened);
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(opened->get(), &held), 0);
    ASSERT_EQ(::stat((root / "a" / "b" / "c").c_str(), &named), 0);
    EXPECT_TRUE(same_inode(held, named));
}

// 0 where `open_beneath` opened `name` in `dir`, else its error.
int opened_beneath(const fs::path& dir, const char* name, WithoutOpenat2 without) {
    const UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd fd = open_beneath(at.get(), name, O_RDONLY | O_DIRECTORY, without);
    return fd ? 0 : errno;
}

// Makes openat2 answer ENOSYS in this process from now on, as a kernel that
// has none answers.
bool hide_openat2() {
    std::array<sock_filter, 4> filter{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// An entry beneath a directory is opened when it is a directory there, and
// neither a link nor a mount is gone through: with openat2, and without it
// where the caller takes the comparison of devices (the uninstall), while
// root's repair refuses to go on without it.
TEST(PersistenceBeneath, NoLinkOrMountIsGoneThroughWithOrWithoutOpenat2) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounts a file system in a mount namespace of its own";
    }
    const TmpDir tmp;
    const fs::path dir = tmp.path();
    fs::create_directory(dir / "plain");
    fs::create_directory(dir / "mount");
    fs::create_directory_symlink(dir / "plain", dir / "link");

    const struct {
        const char* name;
        WithoutOpenat2 without;
        int with_openat2;
        int without_openat2;
    } cases[] = {
        {"plain", WithoutOpenat2::CompareDevices, 0, 0},
        // A link is no directory to open, whatever it leads to.
        {"link", WithoutOpenat2::CompareDevices, ENOTDIR, ENOTDIR},
        {"mount", WithoutOpenat2::CompareDevices, EXDEV, EXDEV},
        {"plain", WithoutOpenat2::Refuse, 0, ENOSYS},
        {"link", WithoutOpenat2::Refuse, ENOTDIR, ENOSYS},
        {"mount", WithoutOpenat2::Refuse, EXDEV, ENOSYS},
    };
    constexpr std::size_t kCases = std::size(cases);

    // The child mounts in a namespace of its own, answers every case with
    // openat2, then again without it, and sends the answers back.
    int answers[2] = {-1, -1};
    ASSERT_EQ(::pipe(answers), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(answers[0]);
        std::array<int, 2 * kCases> got{};
        got.fill(-1);
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", (dir / "mount").c_str(), "tmpfs", 0, nullptr) == 0) {
            for (std::size_t i = 0; i < kCases; ++i) {
                got[i] = opened_beneath(dir, cases[i].name, cases[i].without);
            }
            if (hide_openat2()) {
                for (std::size_t i = 0; i < kCases; ++i) {
                    got[kCases + i] = opened_beneath(dir, cases[i].name, cases[i].without);
                }
            }
        }
        const auto size = static_cast<ssize_t>(sizeof(got));
        ::_exit(::write(answers[1], got.data(), sizeof(got)) == size ? 0 : 1);
    }
    ::close(answers[1]);
    std::array<int, 2 * kCases> got{};
    const ssize_t read = ::read(answers[0], got.data(), sizeof(got));
    ::close(answers[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(read, static_cast<ssize_t>(sizeof(got)));
    for (std::size_t i = 0; i < kCases; ++i) {
        const auto& c = cases[i];
        const char* how = c.without == WithoutOpenat2::Refuse ? "refusing" : "comparing devices";
        EXPECT_EQ(got[i], c.with_openat2) << c.name << ", with openat2, " << how;
        EXPECT_EQ(got[kCases + i], c.without_openat2) << c.name << ", without openat2, " << how;
    }
}

} // namespace
} // namespace tolvex::persistence
