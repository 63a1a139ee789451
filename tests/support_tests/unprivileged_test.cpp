#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace tolvex::test {
namespace {

std::string effective_user() { return std::to_string(::geteuid()); }

// The user the bodies below run as.
std::string expected_user() { return ::geteuid() == 0 ? std::to_string(kUnprivilegedId) : effective_user(); }

// A fork beside a thread that allocates leaves, once in a while, a child
// waiting for ever on the allocator's lock. The forking road is refused
// whenever another thread runs, so that such a call fails every time, at
// once and with its reason; the thread road serves beside them.
TEST(RunUnprivileged, ForksOnlyWhenItIsTheProgramsOnlyThread) {
    EXPECT_EQ(run_unprivileged(effective_user), expected_user());

    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            std::string churn(512, 'x');
            churn += std::to_string(churn.size());
        }
    });
    const std::string forked = run_unprivileged(effective_user);
    const std::string threaded = run_unprivileged_thread(effective_user);
    stop = true;
    busy.join();

    EXPECT_NE(forked.find("run_unprivileged forks, and 1 other thread(s) of this program run (threads: "), std::string::npos)
        << forked;
    if (::geteuid() == 0) {
        EXPECT_EQ(threaded, expected_user());
    }
    // Alone again, it forks as before.
    EXPECT_EQ(run_unprivileged(effective_user), expected_user());
}

} // namespace
} // namespace tolvex::test
