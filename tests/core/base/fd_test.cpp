#include "core/base/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvex {
namespace {

namespace fs = std::filesystem;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe(int flags = O_CLOEXEC) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, flags), 0);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(Fd, OwnershipFollowsMovesAndEndsWithTheOwner) {
    auto p = make_pipe();
    const int fd = p.read.get();
    {
        UniqueFd moved(std::move(p.read));
        EXPECT_FALSE(p.read.valid());
        EXPECT_EQ(moved.get(), fd);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));

    // Assigning over an owner closes what it held; release hands it out.
    auto q = make_pipe();
    const int old_write = p.write.get();
    p.write = std::move(q.write);
    EXPECT_FALSE(is_open(old_write));
    const int released = p.write.release();
    EXPECT_FALSE(p.write.valid());
    EXPECT_TRUE(is_open(released));
    ::close(released);

    // close() reports and forgets.
    const int r = q.read.get();
    EXPECT_TRUE(q.read.close());
    EXPECT_FALSE(q.read.valid());
    EXPECT_FALSE(is_open(r));
    EXPECT_TRUE(q.read.close());
}

TEST(Fd, WriteAllSaysHowMuchWentOutBeforeItFailed) {
    // A full non-blocking pipe that nobody drains: the first write fills it,
    // the stall then outlasts the wait.
    auto p = make_pipe(O_CLOEXEC | O_NONBLOCK);
    const int capacity = ::fcntl(p.write.get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string bytes(static_cast<std::size_t>(capacity) * 2, 'x');
    std::size_t written = 99;
    auto r = write_all(p.write.get(), bytes, &written);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), EAGAIN);
    EXPECT_EQ(written, static_cast<std::size_t>(capacity));

    // A closed reader: the error as the system gives it, nothing written.
    ::signal(SIGPIPE, SIG_IGN);
    auto closed = make_pipe();
    closed.read.reset();
    r = write_all(closed.write.get(), "abc", &written);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Broken pipe (os error 32)");
    EXPECT_EQ(written, 0u);

    auto ok = make_pipe();
    ASSERT_TRUE(write_all(ok.write.get(), "hello", &written));
    EXPECT_EQ(written, 5u);
}

TEST(Fd, ReadersTakeEverythingFromThePosition) {
    const fs::path path = fs::path(::testing::TempDir()) / "fd_test_read";
    std::ofstream(path) << "0123456789";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    ASSERT_EQ(::lseek(file.get(), 4, SEEK_SET), 4);
    EXPECT_EQ(read_all(file.get()).value(), "456789");
    EXPECT_EQ(read_whole_file(path).value(), "0123456789");
    fs::remove(path);

    // A /proc file says its size is 0 and still comes whole.
    std::ifstream in("/proc/self/cmdline");
    std::stringstream expected;
    expected << in.rdbuf();
    ASSERT_FALSE(expected.str().empty());
    EXPECT_EQ(read_whole_file("/proc/self/cmdline").value(), expected.str());

    auto missing = read_whole_file(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
    auto directory = read_whole_file(::testing::TempDir());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().raw_os_error(), EISDIR);
}

} // namespace
} // namespace tolvex
