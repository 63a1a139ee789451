#include "core/daemon/server/app_teardown.hpp"

#include "core/app/data_dir.hpp"
#include "core/process/child.hpp"
#include "core/process/process_ledger.hpp"
#include "core/app/app_test_util.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
using test::block_on;
namespace fs = std::filesystem;

class AppTeardownTest : public test::BootedApp {};

// A fast teardown kills the recorded child groups before the orderly stop;
// a plain one leaves them to their owners. Either way the object ends its
// registry, saves its settings and empties the ledger; an upgrade restart
// with no running service, project or infrastructure unit records nothing.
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

        if (fast) {
            block_on(io_, process::wait_for_exit(child->handle));
            auto status = child->handle->peek_exit();
            ASSERT_TRUE(status && *status);
            EXPECT_EQ((*status)->signal, SIGKILL);
        } else {
            auto status = child->handle->peek_exit();
            ASSERT_TRUE(status);
            EXPECT_FALSE(status->has_value());
            child->handle->kill_group(SIGKILL);
            block_on(io_, process::wait_for_exit(child->handle));
        }
        const auto& dir = tolvex->data_dir();
        EXPECT_FALSE(fs::exists(dir.pending_restart_path()));
        EXPECT_TRUE(fs::exists(dir.config_path()));
        EXPECT_FALSE(fs::exists(dir.running_pgids_path()));
        EXPECT_FALSE(block_on(io_, tolvex->registry().snapshot()));
    }
}

} // namespace
} // namespace tolvex::daemon
