#include "core/daemon/server/app_teardown.hpp"

#include "core/app/data_dir.hpp"
#include "core/process/child.hpp"
#include "core/process/process_ledger.hpp"
#include "core/process/restart_marker.hpp"
#include "core/units/registry/handle.hpp"
#include "core/app/app_test_util.hpp"
#include "server_test_util.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
using test::block_on;
namespace fs = std::filesystem;

class AppTeardownTest : public test::BootedApp {};

// A fast teardown kills the recorded child groups before the orderly stop;
// a plain one leaves them to their owners, and a group still alive stays in
// the ledger for the next boot to reap. Either way the object ends its
// registry and saves its settings; an upgrade restart with no running
// service, project or infrastructure unit records nothing (the units the
// boot registers as not started yet are no run of anyone's).
TEST_F(AppTeardownTest, StopsTheObjectAndKillsRecordedGroupsOnlyWhenFast) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "graceful");
        auto tolvex = std::make_shared<app::Tolvex>(boot_ok());
        process::ChildCommand command;
        command.program = "sleep";
        command.args = {"60"};
        command.stdout_mode = process::ChildOutput::Null;
        command.stderr_mode = process::ChildOutput::Null;
        auto child = process::spawn_child(command);
        ASSERT_TRUE(child);
        const auto pid = static_cast<std::uint32_t>(child->handle->pid());
        block_on(io_, tolvex->process_ledger()->record(pid, "/bin/sleep", "sleeper"));

        AppTeardown teardown(SharedApp{tolvex, nullptr});
        block_on(io_, teardown.run(fast, true));

        const auto& dir = tolvex->data_dir();
        if (fast) {
            block_on(io_, process::wait_for_exit(child->handle));
            auto status = child->handle->peek_exit();
            ASSERT_TRUE(status && *status);
            EXPECT_EQ((*status)->signal, SIGKILL);
        } else {
            auto status = child->handle->peek_exit();
            ASSERT_TRUE(status);
            EXPECT_FALSE(status->has_value());
            const auto left = process_ledger::parse_ledger(test::read_text(dir.running_pgids_path()));
            ASSERT_TRUE(left);
            EXPECT_TRUE(left->contains(pid));
            child->handle->kill_group(SIGKILL);
            block_on(io_, process::wait_for_exit(child->handle));
        }
        EXPECT_FALSE(fs::exists(dir.pending_restart_path()));
        EXPECT_TRUE(fs::exists(dir.config_path()));
        EXPECT_FALSE(block_on(io_, tolvex->registry().snapshot()));
    }
}

// An upgrade restart hands the next daemon a start that waits for the
// services its unit links; a unit registered and never started is left out.
TEST_F(AppTeardownTest, AnUpgradeRecordsAStartWaitingForItsLinkedServices) {
    auto tolvex = std::make_shared<app::Tolvex>(boot_ok());
    auto registry = tolvex->registry();
    auto unit_of = [](std::string name) {
        auto u = testing::idle_unit(units::UnitKind::Project, std::move(name));
        u.lifecycle = units::Lifecycle::pending(units::UnitPending{});
        return u;
    };
    const auto waiting = unit_of("waiting");
    const auto registered = unit_of("registered");
    ASSERT_TRUE(block_on(io_, registry.register_unit(waiting)));
    ASSERT_TRUE(block_on(io_, registry.register_unit(registered)));
    auto run = block_on(io_, registry.begin_run(waiting.id));
    ASSERT_TRUE(run);
    units::UnitPending pending;
    pending.user_message = "Waiting for linked services.";
    ASSERT_TRUE(block_on(io_, registry.report_pending_for_run(waiting.id, *run, pending)));

    AppTeardown teardown(SharedApp{tolvex, nullptr});
    block_on(io_, teardown.run(false, true));
    EXPECT_EQ(restart_marker::take(tolvex->data_dir().pending_restart_path()), std::vector{waiting.id});
}

} // namespace
} // namespace tolvex::daemon
