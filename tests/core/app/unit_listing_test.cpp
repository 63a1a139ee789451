#include "core/app/unit_listing.hpp"

#include "core/app/stacks.hpp"

#include "app_test_util.hpp"

#include <gtest/gtest.h>

namespace tolvex::app {
namespace {

using UnitListing = test::BootedApp;

TEST_F(UnitListing, RowsInByteOrderOfNameWithoutDetailsOrClaims) {
    auto tolvex = boot_ok();
    auto b = test::block_on(io_, create_stack(tolvex, "b", {}));
    auto a = test::block_on(io_, create_stack(tolvex, "a", {}));
    ASSERT_TRUE(a && b);

    auto rows = test::block_on(io_, list_units(tolvex));
    ASSERT_TRUE(rows) << rows.error().display();
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        names.push_back(row.unit.display_name);
        EXPECT_EQ(row.details, daemon::UnitDetails(daemon::UnitDetails::Other{row.unit.kind}))
            << row.unit.display_name;
        EXPECT_TRUE(row.claimed_by_running_stacks.empty()) << row.unit.display_name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"System helper", "Tolvex daemon", "a", "b"}));
    EXPECT_EQ(rows->at(2).unit.id, *a);
    EXPECT_EQ(rows->at(2).unit.kind, units::UnitKind::Stack);
    stop(tolvex);
}

TEST_F(UnitListing, AFailedSnapshotIsLoggedAndAnswered) {
    auto tolvex = boot_ok();
    test::block_on(io_, tolvex.registry().shutdown());
    auto rows = test::block_on(io_, list_units(tolvex));
    ASSERT_FALSE(rows);
    const std::string cause = units::RegistryError::unavailable().display();
    EXPECT_EQ(rows.error().display(), "registry snapshot: " + cause);
    EXPECT_FALSE(test::block_on(io_, list_stacks(tolvex)));
    stop(tolvex);
    EXPECT_TRUE(logged(logs::LogLevel::Warn, "[tolvex-units] list_units: registry snapshot failed: " + cause));
}

} // namespace
} // namespace tolvex::app
