// The daemon's start with glibc's per-thread caches off: what it adds to
// GLIBC_TUNABLES, and what the process so started hands on to its children.

#include "core/platform/heap.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

} // namespace
} // namespace tolvex::platform
