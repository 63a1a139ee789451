// The log line of a failed tool install and the managed-copy preference.

#include "core/projects/runtime/start_support.hpp"

#include <gtest/gtest.h>

namespace tolvex::projects {
namespace {

using frameworks::PackageManager;

TEST(ProjectStartSupport, InstallFailureIsLoggedWithoutProjectAndDroppedWhenTheQueueIsFull) {
    auto [tx, rx] = rt::channel<logs::LogEntry>(1);
    start_support::log_install_failure(tx, "shop", PackageManager::Pnpm, "registry down");
    // The queue is full now: the second line is lost, and the call returns.
    start_support::log_install_failure(tx, "shop", PackageManager::Pnpm, "again");
    auto entry = rx.try_recv();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->message, "[toolchain] could not install pnpm for shop: registry down");
    EXPECT_EQ(entry->level, logs::LogLevel::Warn);
    EXPECT_EQ(entry->stream, logs::LogStream::Stderr);
    EXPECT_EQ(entry->origin, logs::LogOrigin::Tolvex);
    EXPECT_EQ(entry->project_id, std::nullopt);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(ProjectStartSupport, OnlyAVersionInstalledForAReasonIsPreferred) {
    EXPECT_EQ(start_support::preference_for({pm::ObeyReason::Kind::Running, "8.15.0"}, PackageManager::Pnpm, "9.1.0"),
              std::optional<toolchain::PreferredManaged>(toolchain::PreferredManaged{"pnpm", "9.1.0"}));
    EXPECT_EQ(start_support::preference_for({pm::ObeyReason::Kind::CorepackShim, ""}, PackageManager::Yarn, "4.5.0"),
              std::optional<toolchain::PreferredManaged>(toolchain::PreferredManaged{"yarn", "4.5.0"}));
    EXPECT_EQ(start_support::preference_for({pm::ObeyReason::Kind::NotInstalled, ""}, PackageManager::Pnpm, "9.1.0"),
              std::nullopt);
}

} // namespace
} // namespace tolvex::projects
