#include "core/app/start/dev_server.hpp"

#include "app_test_util.hpp"
#include "core/app/parts.hpp"
#include "core/app/running_projects.hpp"
#include "core/frameworks/dev/plan.hpp"
#include "core/runtime/mutex.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/test_deps.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using test::block_on;

// A capture middleware that binds, or refuses to.
class CaptureStandIn final : public proxy::MiddlewareManager {
public:
    explicit CaptureStandIn(bool binds) : binds_(binds) {}
    // Notes the (listen, upstream) pair only when the bind succeeds, so a refused call leaves no
    // trace in forwarded.
    rt::Awaitable<Result<void, std::string>> add(Uuid, std::uint16_t listen, std::uint16_t upstream, bool,
                                                 proxy::CaptureOptions) override {
        if (!binds_) {
            // This text comes back word for word in the log line that
            // CaptureThatCannotBindIsDroppedAndItsPortFreed matches; change both together.
            co_return Err(std::string("Address already in use (os error 98)"));
        }
        forwarded.emplace_back(listen, upstream);
        co_return Result<void, std::string>{};
    }
    rt::Awaitable<void> remove(Uuid) override { co_return; }
    rt::Awaitable<void> set_upstream(Uuid, std::uint16_t) override { co_return; }
    rt::Awaitable<void> set_options(Uuid, proxy::CaptureOptions) override { co_return; }
    std::vector<std::pair<std::uint16_t, std::uint16_t>> forwarded;

private:
    bool binds_;
};

class DevServerStart : public test::BootedApp {
protected:
    // The sender is swapped after the boot, so whatever the boot logged went to the earlier sender
    // and does not show up in log_lines().
    void SetUp() override {
        tolvex_.emplace(boot_ok());
        auto [tx, rx] = rt::channel<logs::LogEntry>(256);
        tolvex_->parts().log_tx = std::move(tx);
        log_rx_.emplace(std::move(rx));
    }
    // Ends the projects the test left running before stopping the application itself. A test that
    // has already called shutdown sets shut_down_, so that neither step runs a second time.
    void TearDown() override {
        if (shut_down_) {
            return;
        }
        block_on(io_, stop_all(*tolvex_));
        stop(*tolvex_);
    }

    // A plain Node.js server run through its dev script.
    projects::Project& add_server(std::optional<std::string> custom_command = std::nullopt) {
        projects::Project project;
        project.id = Uuid::new_v4();
        // The project lies next to the data directory, not inside it.
        project.path = data_.parent_path() / "web";
        fs::create_directories(project.path);
        test::write_text(project.path / "package.json", R"({"name": "web", "scripts": {"dev": "node server.js"}})");
        // The server takes its port from PORT, so it can only come up on the port the start hands
        // to it. It listens on loopback alone.
        test::write_text(project.path / "server.js",
                         "require('http').createServer((q, s) => s.end('ok'))\n"
                         "  .listen(Number(process.env.PORT), '127.0.0.1', () => console.log('listening on ' + "
                         "process.env.PORT));\n");
        project.framework_id = "generic-node";
        project.name = "web";
        project.subdomain = "web";
        // Must be set before runtime_for is called, which builds the plan from the project's
        // settings.
        project.settings.custom_dev_command = std::move(custom_command);
        tolvex_->projects_mut().projects.push_back(std::move(project));
        // The reference points into the projects vector: adding another project or clearing the
        // list makes it dangle. The tests copy the id for later lookups.
        return tolvex_->projects_mut().projects.back();
    }

    // Puts together by hand what a start needs to know beforehand: a Node.js install from the test
    // dependencies, labelled 22.23.5, and the command plan worked out from the project's directory
    // and settings.
    projects::start_support::ResolvedRuntime runtime_for(const projects::Project& project) {
        projects::start_support::ResolvedRuntime runtime;
        runtime.node = node::InstalledNode{node::NodeVersion{22, 23, 5}, test::test_dep("node/runtime")};
        runtime.plan = frameworks::DevCommandPlan::for_project(project.path, project.settings, project.name,
                                                               tolvex_->settings(), data_.parent_path());
        return runtime;
    }

    // Only the id and the runtime reach the start, so the project must already be in the
    // application's list.
    Result<std::uint64_t, AppError> start(const projects::Project& project) {
        return block_on(io_, start_project_with_preresolved(*tolvex_, project.id, runtime_for(project), false));
    }

    // Empties the channel without waiting, so a second call returns only what arrived since the
    // first. Entries of another origin or without a project are dropped for good, not kept for
    // later.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        while (auto entry = log_rx_->try_recv()) {
            if (entry->origin == logs::LogOrigin::Tolvex && entry->project_id) {
                out.push_back(entry->message);
            }
        }
        return out;
    }

    std::optional<Tolvex> tolvex_;
    std::optional<rt::Receiver<logs::LogEntry>> log_rx_;
    // The test ran the teardown itself.
    bool shut_down_ = false;
};

// Stands for a caller that queues for the application lock and starts the project while holding
// it. It gets pointers, so the lock, the application, the runtime and the result slot must all
// outlive the spawned task. The slot stays empty until the start has returned, which lets the test
// tell "still waiting" from "refused".
rt::Awaitable<void> start_once_free(rt::Mutex* lock, Tolvex* tolvex, Uuid id,
                                    const projects::start_support::ResolvedRuntime* runtime,
                                    std::optional<Result<std::uint64_t, AppError>>* out) {
    auto guard = co_await lock->lock();
    out->emplace(co_await start_project_with_preresolved(*tolvex, id, *runtime, false));
}

TEST_F(DevServerStart, DevScriptStartsBehindCaptureAndIsRecorded) {
    // The test keeps its own shared pointer of the concrete type, to read forwarded after the
    // application has used the middleware.
    auto capture = std::make_shared<CaptureStandIn>(true);
    tolvex_->parts().middleware = capture;
    const auto& project = add_server();
    const Uuid id = project.id;
    auto started = start(project);
    ASSERT_TRUE(started) << started.error().display();

    const RunningProject* record = running_project(*tolvex_, id);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->capture_port);
    const std::uint16_t dev = record->dev_port;
    const std::uint16_t capture_port = *record->capture_port;
    // The listening port comes first: the middleware takes requests on the capture port and passes
    // them on to the dev server's port.
    EXPECT_EQ(capture->forwarded, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{capture_port, dev}}));
    EXPECT_TRUE(tolvex_->port_pool().is_reserved(dev));
    EXPECT_TRUE(tolvex_->port_pool().is_reserved(capture_port));
    EXPECT_EQ(tolvex_->parts().running_watch.borrow().running, std::set<Uuid>{id});
    EXPECT_EQ(record->dev_command_source, DevCommandSource::DevScript);

    // Taken once and kept, because reading the lines drains them.
    const auto lines = log_lines();
    const std::string port = std::to_string(dev);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Proxy assumptions: hostname=web.test upstream=http://127.0.0.1:" + port),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Capture: middleware on :" + std::to_string(capture_port) + " → dev server :" + port),
              lines.end());
    // The allocated port is known from the record, but the framework's default is not, so any
    // number passes there. regex_match needs the whole line to fit, not just a part.
    const std::regex allocated("Allocated port " + port + R"( \(framework default: \d+\))");
    const std::regex command(R"(Command: \S+/npm run dev \(source: package\.json dev script\))");
    bool saw_allocated = false;
    bool saw_command = false;
    for (const auto& line : lines) {
        saw_allocated = saw_allocated || std::regex_match(line, allocated);
        saw_command = saw_command || std::regex_match(line, command);
    }
    EXPECT_TRUE(saw_allocated);
    EXPECT_TRUE(saw_command) << ::testing::PrintToString(lines);

    // Already running: refused, nothing else reserved.
    auto again = start(*tolvex_->projects().get(id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::ProjectAlreadyRunning);
}

// A start that still waits for the application lock when the teardown
// takes it starts nothing once it gets the lock: everything was stopped and
// the process ledger cleared by then, so a server spawned now would outlive
// the daemon unrecorded.
TEST_F(DevServerStart, AStartQueuedBehindTheTeardownStartsNothing) {
    const auto& project = add_server();
    const Uuid id = project.id;
    // Resolved before the shutdown and kept in a local, since the queued start reads it through a
    // pointer after the lock is released.
    const auto runtime = runtime_for(project);
    rt::Mutex lock;
    std::optional<Result<std::uint64_t, AppError>> queued;
    {
        // Holding the lock before the spawn forces the order under test: the start can get no
        // further than lock() while the shutdown runs on the same io context.
        auto guard = block_on(io_, lock.lock());
        auto start = rt::spawn(io_.get_executor(), start_once_free(&lock, &*tolvex_, id, &runtime, &queued));
        block_on(io_, shutdown(*tolvex_));
        // Set before the first check that can leave the test early, so TearDown does not stop the
        // application again.
        shut_down_ = true;
        // Still empty: the start neither ran nor failed during the shutdown, so the refusal
        // checked below came after it got the lock.
        EXPECT_FALSE(queued);
        guard.unlock();
        // Releasing the lock does not run the waiter by itself; the io context has to be driven
        // until the task ends, for at most 30 seconds.
        ASSERT_TRUE(test::run_until(io_, [&] { return start.is_finished(); }, std::chrono::seconds(30)));
    }
    ASSERT_TRUE(queued);
    ASSERT_FALSE(*queued);
    EXPECT_EQ(queued->error().display(), kDaemonClosing);
    EXPECT_EQ(running_project(*tolvex_, id), nullptr);
    EXPECT_FALSE(fs::exists(data_ / "running-pgids.json"));
}

TEST_F(DevServerStart, CaptureThatCannotBindIsDroppedAndItsPortFreed) {
    tolvex_->parts().middleware = std::make_shared<CaptureStandIn>(false);
    const auto& project = add_server();
    const Uuid id = project.id;
    // Ports may be held before the start, so the check below looks at the difference and not at
    // the whole set.
    const auto reserved_before = tolvex_->port_pool().reserved();
    // A failed bind must not fail the start; the project is served without capture.
    ASSERT_TRUE(start(project));

    const RunningProject* record = running_project(*tolvex_, id);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->capture_port);
    // Only the dev port is held; the capture port went back.
    auto held = tolvex_->port_pool().reserved();
    for (auto port : reserved_before) {
        held.erase(port);
    }
    EXPECT_EQ(held, std::unordered_set<std::uint16_t>{record->dev_port});
    std::regex failed(R"(\[capture\] middleware bind on :\d+ failed \(Address already in use \(os error 98\)\); serving without capture)");
    const auto lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return std::regex_match(l, failed); }));
}

TEST_F(DevServerStart, FailedStartsLeaveNoPortAndNoRecord) {
    struct Case {
        std::string custom;
        std::string error;
    };
    const Case cases[] = {
        {"   ", "framework error: invalid custom dev command"},
        // Refused by the command's resolution or by the spawn.
        {"./no-such-program --flag", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.custom);
        // Each round begins with an empty list, so the project added next is the only one. The
        // reference from the round before is gone by then.
        tolvex_->projects_mut().projects.clear();
        const auto& project = add_server(c.custom);
        const Uuid id = project.id;
        const auto reserved_before = tolvex_->port_pool().reserved();
        auto started = start(project);
        ASSERT_FALSE(started);
        // rfind from position 0 can match only at the very start, so this is a prefix check; the
        // error may go on after the expected text.
        EXPECT_EQ(started.error().display().rfind(c.error, 0), 0u) << started.error().display();
        EXPECT_EQ(running_project(*tolvex_, id), nullptr);
        // Compares the whole set, so a port reserved on the way to the failure and not given back
        // would show.
        EXPECT_EQ(tolvex_->port_pool().reserved(), reserved_before);
    }
}

} // namespace
} // namespace tolvex::app
