#include "core/runtime/runtime_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvex::rt {
namespace {

TEST(RuntimeThreadMark, CountsBlockingStepsOnlyOnMarkedThreads) {
    const auto before = blocking_steps_on_runtime_threads().count;
    blocking_step("unmarked");
    EXPECT_FALSE(on_runtime_thread());
    std::thread([] {
        RuntimeThread mark;
        EXPECT_TRUE(on_runtime_thread());
        blocking_step("read a whole file");
    }).join();
    const auto after = blocking_steps_on_runtime_threads();
    EXPECT_EQ(after.count, before + 1);
    EXPECT_EQ(after.last, "read a whole file");
    EXPECT_FALSE(on_runtime_thread());
}

} // namespace
} // namespace tolvex::rt
