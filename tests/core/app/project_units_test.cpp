// The daemon's project units as boot registers them.

#include "app_test_util.hpp"

#include "core/daemon/server/project_host.hpp"
#include "core/projects/runtime/controller.hpp"
#include "core/runtime/cancel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace tolvex {
namespace {

class DaemonProjectUnits : public test::BootedApp {};

// The dry run of a project change asks for room for the logs the user
// configured, not a built-in amount: a quota more than any disk has always
// finds too little room.
TEST_F(DaemonProjectUnits, DryRunChecksRoomForTheConfiguredLogQuota) {
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "config.json") << R"({"logs":{"disk_quota_mb":4000000000}})";
    app::BootOptions o = options();
    o.project_units = daemon::daemon_project_units(std::make_shared<daemon::AppProjectHost>(), data_,
                                                   projects::death_monitor::MonitorContext{io_.get_executor(), &clock_,
                                                                                           {&pool_, {}}});
    auto booted = boot_now(std::move(o));
    ASSERT_TRUE(booted) << booted.error().display();
    app::Tolvex& tolvex = *booted;

    projects::Project project;
    project.id = Uuid::new_v4();
    project.name = "shop";
    const units::Unit unit = projects::ProjectController::unit_for(project, data_ / "projects", {});
    ASSERT_TRUE(test::block_on(io_, tolvex.registry().register_or_update_unit(unit)));
    auto outcome = test::block_on(
        io_, tolvex.registry().dry_run_change(unit.id, units::ConfigChange(units::ConfigChange::SetPort{"http", 80}),
                                              rt::CancellationToken()));
    ASSERT_TRUE(outcome);
    const auto* found = std::get_if<units::DryRunOutcome::Failures>(&outcome->value);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->failures.size(), 1U);
    EXPECT_EQ(found->failures[0].user_message.rfind("Log retention needs 4000000000 MB free; only ", 0), 0U)
        << found->failures[0].user_message;
    stop(tolvex);
}

} // namespace
} // namespace tolvex
