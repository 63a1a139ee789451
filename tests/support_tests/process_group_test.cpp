#include "support/process_group.hpp"

#include "support/eventually.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tolvex::test {
namespace {

using namespace std::chrono_literals;

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fixture that starts its program and then gives up in its constructor,
// as a dev server that never comes up does.
struct GivesUp {
    explicit GivesUp(const std::filesystem::path& pid_file)
        : program({kTestChildPath, "write-pid:" + pid_file.string(), "hang"}) {
        if (eventually([&] { return std::filesystem::exists(pid_file); }, 30s)) {
            throw std::runtime_error("gave up");
        }
    }
    ProcessGroup program;
};

TEST(ProcessGroup, AHolderThatGivesUpInItsConstructorLeavesNothingRunning) {
    TmpDir dir;
    const auto pid_file = dir / "pid";
    EXPECT_THROW(GivesUp{pid_file}, std::runtime_error);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessGroup, TheProgramGetsItsOwnGroupAndOutputFile) {
    TmpDir dir;
    const auto out = dir / "out";
    ProcessGroup::Options options;
    options.output = out;
    ProcessGroup program({kTestChildPath, "pgid", "err:to the file", "hang"}, options);
    ASSERT_TRUE(eventually([&] { return contents(out).find("to the file") != std::string::npos; }, 30s));
    EXPECT_NE(contents(out).find("pgid=" + std::to_string(program.pid())), std::string::npos);
    EXPECT_TRUE(program.interrupt(30s));
}

} // namespace
} // namespace tolvex::test
