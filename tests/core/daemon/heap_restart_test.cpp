// The daemon's start with glibc's per-thread caches off: what it adds to
// GLIBC_TUNABLES, and what the process so started hands on to its children;
// and the release of free heap pages that follows a burst.

#include "core/platform/heap.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::platform {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(HeapRestart, TheSettingIsAddedToTheTunablesAndTakenOutAgain) {
    struct Case {
        std::optional<std::string> before;
        std::string during;
    };
    const Case cases[] = {
        {std::nullopt, "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
        {"glibc.malloc.check=3:glibc.elision.enable=1",
         "glibc.malloc.check=3:glibc.elision.enable=1:glibc.malloc.tcache_count=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("(unset)"));
        const auto during = detail::tunables_without_thread_caches(c.before);
        ASSERT_EQ(during, c.during);
        EXPECT_EQ(detail::tunables_as_before(*during), c.before);
    }
}

TEST(HeapRestart, ACacheSizeAlreadyChosenIsLeftAlone) {
    EXPECT_EQ(detail::tunables_without_thread_caches("glibc.malloc.tcache_count=3"), std::nullopt);
    EXPECT_EQ(detail::tunables_without_thread_caches("glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1"),
              std::nullopt);
    // A value that does not end in our addition is given back whole.
    EXPECT_EQ(detail::tunables_as_before("glibc.malloc.arena_max=1"), "glibc.malloc.arena_max=1");
}

// The process started again returns at once and leaves the environment as
// its starter had it, for the programs it runs.
TEST(HeapRestart, TheNewStartGivesTheEnvironmentBack) {
    struct Case {
        std::string during;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"glibc.malloc.tcache_count=0", std::nullopt},
        {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", "glibc.malloc.arena_max=2"},
    };
    char name[] = "heap_restart_test";
    char* argv[] = {name, nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.during);
        test::ScopedEnv tunables("GLIBC_TUNABLES", c.during);
        test::ScopedEnv restarted("TOLVEX_HEAP_RESTARTED", "1");
        restart_without_thread_caches(argv);
        EXPECT_EQ(env("GLIBC_TUNABLES"), c.after);
        EXPECT_EQ(env("TOLVEX_HEAP_RESTARTED"), std::nullopt);
    }
}

// The daemon's connection threads each release the heap as their client
// leaves, so the first releases in a process can come from several threads
// at once. Each run is a fresh program, in which no release came before.
TEST(HeapRelease, TheFirstReleasesComeFromManyThreadsAtOnce) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto command = self +
                         " --gtest_also_run_disabled_tests"
                         " --gtest_filter=HeapRelease.DISABLED_FromManyThreads >/dev/null 2>&1";
    // The inner run is the one test, whatever shard this one runs in.
    test::ScopedEnv shards("GTEST_TOTAL_SHARDS", std::nullopt);
    test::ScopedEnv index("GTEST_SHARD_INDEX", std::nullopt);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
}

TEST(HeapRelease, DISABLED_FromManyThreads) {
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&go] {
            while (!go.load()) {
            }
            for (int release = 0; release < 3; ++release) {
                (void)release_free_heap(0);
            }
        });
    }
    go = true;
}

} // namespace
} // namespace tolvex::platform
