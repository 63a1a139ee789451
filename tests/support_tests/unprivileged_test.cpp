#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/tmp_dir.hpp"

namespace tolvex::test {
namespace {

// The user the bodies below run as.
std::string expected_user() { return std::to_string(::geteuid() == 0 ? kUnprivilegedId : ::geteuid()); }

// A fork beside a thread that allocates leaves, once in a while, a child
// waiting for ever on the allocator's lock. Running as the unprivileged user
// needs no fork, so it serves beside a busy thread: the body, the file it
// makes and the program it starts are that user's. A fork of test code is
// refused whenever another thread runs, so that such a call fails every
// time, at once and with its reason, instead of hanging once in a while.
TEST(RunUnprivileged, RunsAsTheUserBesideBusyThreadsAndForksOfTestCodeAreRefusedBesideThem) {
    EXPECT_EQ(why_not_fork_test_code("this test"), "");

    TmpDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            std::string churn(512, 'x');
            churn += std::to_string(churn.size());
        }
    });
    const std::string refused = why_not_fork_test_code("this test");
    const std::string ran = run_unprivileged_thread([&] {
        std::ofstream(tmp / "made") << "x";
        struct stat st {};
        const std::string made = ::stat((tmp / "made").c_str(), &st) == 0 ? std::to_string(st.st_uid) : "none";
        const std::string started = std::to_string(std::system(("test \"$(id -u)\" = " + expected_user()).c_str()));
        return std::to_string(::geteuid()) + " " + made + " " + started;
    });
    stop = true;
    busy.join();

    EXPECT_NE(refused.find("this test forks, and 1 other thread(s) of this program run (threads: "), std::string::npos)
        << refused;
    EXPECT_EQ(ran, expected_user() + " " + expected_user() + " 0");
    // Alone again, a fork is fine.
    EXPECT_EQ(why_not_fork_test_code("this test"), "");
}

} // namespace
} // namespace tolvex::test
