// A real `wrangler dev` session seen through the dev registry.
#include "core/wrangler/dev_registry.hpp"
#include "core/wrangler/registry_watch.hpp"

#include "core/runtime/clock.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/io_threads.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"
#include "support/wrangler_dev.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::wrangler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::WranglerDevProcess;

TEST(DevRegistryWranglerTest, ARealDevSessionComesAndGoesInTheWatchersView) {
    test::TmpDir tmp;
    const fs::path project = tmp / "worker";
    const fs::path registry = tmp / "registry";
    test::write_text(project / "wrangler.toml",
               "name = \"registry-probe\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n");
    test::write_text(project / "index.js", "export default { fetch() { return new Response('ok'); } };\n");

    // Locals are destroyed in reverse order, so the clock and the io context outlive the runner
    // thread that uses them.
    rt::RealClock clock;
    boost::asio::io_context io;
    auto [tx, rx] = rt::watch<std::uint64_t>(0);
    test::IoThreads runners(io, 1);
    // The watch starts while the registry directory does not exist yet, so the session has to
    // arrive as a change that moves the counter off 0.
    auto task = rt::spawn(io.get_executor(), registry_watch::run_registry_watch(registry, std::move(tx), clock));

    const fs::path log = tmp / "wrangler.log";
    WranglerDevProcess dev(project, tmp / "home", registry, log);
    auto log_text = [&log] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Reads the directory itself, not the counter, which keeps "the session is there" apart from
    // "the watcher noticed". A session name that merely contains the project's name counts.
    auto running = [&registry] {
        for (const auto& [name, _] : dev_registry::read_sessions(registry)) {
            if (name.find("registry-probe") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(running, 180s)) << log_text();
    // Seen by the watcher within a period of the file appearing (generous
    // deadline for a loaded machine).
    EXPECT_TRUE(test::eventually([&rx] { return rx.borrow() >= 1; }, 30s));
    // The counter may already be past 1 here, so the end of the session is measured from this
    // value: with 2 seen, 3 or more is needed.
    const auto seen = rx.borrow();

    ASSERT_TRUE(dev.interrupt()) << log_text();
    EXPECT_TRUE(test::eventually([&] { return !running(); }, 30s)) << log_text();
    EXPECT_TRUE(test::eventually([&rx, seen] { return rx.borrow() > seen; }, 30s));

    { auto gone = std::move(rx); }
    // The block above destroyed the only receiver, which ends the task. It runs on another thread,
    // hence the wait instead of a single check.
    EXPECT_TRUE(test::eventually([&task] { return task.is_finished(); }, 30s));
}

} // namespace
} // namespace tolvex::wrangler
