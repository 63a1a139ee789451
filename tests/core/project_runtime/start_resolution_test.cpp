// The toolchain of one start: the Node.js runtime, Wrangler when the
// framework's own command runs it, and the package manager.

#include "core/net/net.hpp"
#include "core/projects/runtime/start_resolution.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tolvex::projects {
namespace {

using start_support::ResolvedRuntime;
using start_support::StartInputs;

class RecordingStartProgress final : public ProgressReporter {
public:
    rt::Awaitable<void> report(std::string message) override {
        messages.push_back(std::move(message));
        co_return;
    }
    std::vector<std::string> messages;
};

// Hands back a runtime of its own and a Wrangler of its own.
class FakeWranglerSupplier final : public start_support::WranglerSupplier {
public:
    // The given runtime is returned by supply whatever it is asked for, so a test can tell it
    // apart from the runtime resolved earlier.
    explicit FakeWranglerSupplier(node::InstalledNode raised) : raised_(std::move(raised)) {}
    rt::Awaitable<Result<start_support::WranglerSupplyResult, app::AppError>> supply(
        node::InstalledNode, const StartInputs&, const frameworks::VendoredToolSpec&, std::optional<node::NodeResolution>,
        ProgressReporter&) override {
        // Lets a test prove that the supply was skipped, not merely that its result went unused.
        ++calls;
        co_return start_support::WranglerSupplyResult{raised_, "4.173.1", "/managed/wrangler/4.173.1"};
    }
    int calls = 0;

private:
    node::InstalledNode raised_;
};

struct NodeAndToolResolution : ::testing::Test {
    ::tolvex::test::TmpDir dir;
    // Collects across calls to resolve and is never cleared, so an exact comparison belongs right
    // after the first call.
    RecordingStartProgress progress;
    ManagedToolsUnavailable installer;
    // While this is empty, resolve passes a null supplier.
    std::optional<FakeWranglerSupplier> wrangler;
    std::pair<rt::Sender<logs::LogEntry>, rt::Receiver<logs::LogEntry>> log = rt::channel<logs::LogEntry>(64);

    // A runtime directory that counts as installed.
    void install_synthetic_runtime(const std::string& version) {
        // The same "runtimes" directory the tests give to NodeManager::create, which is how the
        // manager finds this one.
        const auto bin = dir / "runtimes" / version / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "node") << "#!/bin/sh\n";
        ::chmod((bin / "node").c_str(), 0755);
    }

    StartInputs inputs(node::NodeManager manager) {
        std::filesystem::create_directories(dir / "app");
        Project p;
        p.id = Uuid::new_v4();
        p.name = "shop";
        p.path = dir / "app";
        // The installed list is a snapshot, so a synthetic runtime must be created before inputs
        // is called. A failed listing counts as no runtimes.
        auto installed = manager.list_installed();
        return StartInputs{p, std::nullopt, frameworks::DevCommandPlan{}, manager, settings::AppSettings{},
                           installed ? *installed : std::vector<node::InstalledNode>{}, log.first,
                           std::make_shared<const environment::ResolvedEnvironment>(), dir / "data", std::nullopt};
    }

    // The pool's jobs post back to the context: the pool is joined before
    // the context goes.
    Result<ResolvedRuntime, app::AppError> resolve(const StartInputs& in) {
        boost::asio::io_context io;
        rt::BlockingPool pool{1};
        ::tolvex::test::IoThreads runners(io, 1);
        auto out = runners.run(start_support::resolve_node_and_tool(
            in, progress, start_support::StartTools{&pool, &installer, wrangler ? &*wrangler : nullptr}));
        // The result is already in hand; the threads running the context stop first, then the pool
        // is joined, and the context, declared first, is destroyed last.
        runners.stop();
        pool.join();
        return out;
    }
};

TEST_F(NodeAndToolResolution, InstalledRuntimeIsUsedAndWranglerFollowsTheCommandChoice) {
    // The daemon's own environment never chooses a project's runtime.
    ::tolvex::test::ScopedEnv pinned("TOLVEX_NODE_VERSION", "18.0.0");
    install_synthetic_runtime("v22.0.0");
    // Differs from the installed v22.0.0, so the version in the result shows which of the two was
    // used. Its directory is never created, as the supplier only hands the value back.
    wrangler.emplace(node::InstalledNode{node::NodeVersion{22, 19, 0}, dir / "runtimes/v22.19.0"});
    StartInputs in = inputs(*node::NodeManager::create(dir / "runtimes"));
    // A yarn declaration that cannot be supplied: the start goes on without a preference.
    std::ofstream(in.project.path / "package.json") << R"({"name":"shop","packageManager":"yarn@4.5.0"})";

    auto plain = resolve(in);
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    // Neither the 18.0.0 in the environment nor the supplier's 22.19.0 is chosen.
    EXPECT_EQ(plain->node.version, (node::NodeVersion{22, 0, 0}));
    EXPECT_EQ(plain->wrangler_version, std::nullopt);
    EXPECT_EQ(plain->pm_preference, std::nullopt);
    // The "Installing" message is expected even though v22.0.0 is already on disk.
    EXPECT_EQ(progress.messages, (std::vector<std::string>{"Resolving Node.js version...", "Installing Node.js v22.0.0...",
                                                           "Resolving yarn from the npm registry..."}));
    // Read without waiting: the entry must already be in the channel when resolve returns. The
    // failure shows up here and not as an error of the start.
    auto logged = log.second.try_recv();
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->message, "[toolchain] could not install yarn for shop: Tolvex does not install yarn");

    // A Worker whose dev script runs Wrangler: the project's own Wrangler, no supply.
    in.framework_tool = frameworks::VendoredToolSpec{"wrangler", std::nullopt};
    in.plan.choice = frameworks::DevCommandChoice::dev_script();
    std::filesystem::create_directories(in.project.path / "node_modules/wrangler");
    // The version expected below is read from this manifest, and no managed directory goes with
    // it.
    std::ofstream(in.project.path / "node_modules/wrangler/package.json") << R"({"name":"wrangler","version":"4.1.0"})";
    auto own = resolve(in);
    ASSERT_TRUE(own.has_value()) << own.error().display();
    EXPECT_EQ(own->wrangler_version, std::optional<std::string>("4.1.0"));
    EXPECT_EQ(own->wrangler_dir, std::nullopt);
    EXPECT_EQ(wrangler->calls, 0);

    // The framework's own command: the Wrangler supply runs and its runtime wins.
    in.plan.choice = frameworks::DevCommandChoice::framework_default();
    // The same inputs apart from the choice. The project's 4.1.0 is still in node_modules, yet
    // 4.173.1 is expected, and Node moves from 22.0.0 to 22.19.0.
    auto supplied = resolve(in);
    ASSERT_TRUE(supplied.has_value()) << supplied.error().display();
    EXPECT_EQ(wrangler->calls, 1);
    EXPECT_EQ(supplied->node.version, (node::NodeVersion{22, 19, 0}));
    EXPECT_EQ(supplied->wrangler_version, std::optional<std::string>("4.173.1"));
    EXPECT_EQ(supplied->wrangler_dir, std::optional<std::string>("/managed/wrangler/4.173.1"));
}

TEST_F(NodeAndToolResolution, NoRuntimeAndAnEmptyLtsListFailsTheStart) {
    auto ca = ::tolvex::test::TestCa::create();
    // These roots are process-wide state, so they are cleared again at the end to keep this
    // certificate out of other tests.
    net::set_supply_chain_extra_roots({ca.ca_pem});
    {
        ::tolvex::test::HttpsServer server(ca);
        // A valid index with no releases: the download and the parsing succeed, and the failure
        // comes from finding no LTS version in it.
        server.serve_bytes("/dist/index.json", "[]");
        node::NodeManager::Origins origins;
        origins.dist_base = server.url("/dist");
        origins.eol_url = server.url("/eol.json");
        // No synthetic runtime is created in this test, so the installed list is empty and the
        // index has to be consulted.
        auto failed = resolve(inputs(*node::NodeManager::create(dir / "runtimes", origins)));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().display(), "node error: version not found in index: lts");
        // The start stops before an "Installing" message, since no version was ever chosen.
        EXPECT_EQ(progress.messages, std::vector<std::string>{"Resolving Node.js version..."});
    }
    net::set_supply_chain_extra_roots({});
}

} // namespace
} // namespace tolvex::projects
