// The Wrangler a Worker start runs: the project's own copy first, and the
// sentences that refuse a start the catalogue cannot serve.

#include "core/projects/runtime/wrangler_supply.hpp"
#include "core/runtime/runtime_thread.hpp"

#include "support/extra_root.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::projects {
namespace {

namespace wr = wrangler::resolve;
using namespace std::chrono;

class CountingSupplyProgress final : public ProgressReporter {
public:
    rt::Awaitable<void> report(std::string message) override {
        messages.push_back(std::move(message));
        co_return;
    }
    std::vector<std::string> messages;
};

TEST(ProjectWranglerSupply, ProjectOwnWranglerWithItsLauncherWinsWithoutAnyCheck) {
    ::tolvex::test::TmpDir dir;
    const auto app = dir / "app";
    std::filesystem::create_directories(app / "node_modules/wrangler");
    // The version expected in the result, 3.90.0, is written only here, so the supplier must have
    // read it from the project's own package.
    std::ofstream(app / "node_modules/wrangler/package.json") << R"({"name":"wrangler","version":"3.90.0"})";
    std::ofstream(app / "wrangler.toml") << "name = \"w\"\nnode_compat = true\ncompatibility_date = \"2099-01-01\"\n";
    auto manager = wrangler::WranglerManager::create(dir / "data/wrangler", dir / "data/tools/node");
    ASSERT_TRUE(manager.has_value());
    auto nodes = node::NodeManager::create(dir / "runtimes");
    ASSERT_TRUE(nodes.has_value());
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(8);
    Project project;
    project.id = Uuid::new_v4();
    project.name = "w";
    project.path = app;
    // The inputs carry the start's settings, the runtime manager and the log. The tool spec names
    // wrangler without a version, so no wanted version comes from there.
    const start_support::StartInputs inputs{project, frameworks::VendoredToolSpec{"wrangler", std::nullopt},
                                            frameworks::DevCommandPlan{}, *nodes, settings::AppSettings{}, {}, log_tx,
                                            nullptr, dir / "data", std::nullopt};
    const node::InstalledNode runtime{node::NodeVersion{22, 0, 0}, dir / "runtimes/v22.0.0"};
    ManagedToolsUnavailable installer;
    const rt::RealClock clock;
    CountingSupplyProgress progress;

    // The io_context and the pool are declared outside the scope of the runners and the supplier,
    // so both outlive everything that works with them.
    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    {
        ::tolvex::test::IoThreads runners(io, 1);
        start_support::ManagedWranglerSupplier supplier(*manager, pool, clock, installer);
        // With its launcher the project's copy runs: no report, no catalogue,
        // and neither the far-future date nor node_compat refuses it.
        std::filesystem::create_directories(app / "node_modules/.bin");
        std::ofstream(app / "node_modules/.bin/wrangler") << "#!/bin/sh\n";
        // The counter is read before the call and compared afterwards, so blocking steps made
        // earlier in the process do not fail this test.
        const auto before = rt::blocking_steps_on_runtime_threads().count;
        auto own = runners.run(supplier.supply(runtime, inputs, *inputs.framework_tool, std::nullopt, progress));
        // The look through the project's directories ran on the pool.
        const auto steps = rt::blocking_steps_on_runtime_threads();
        EXPECT_EQ(steps.count, before) << "blocking work on a runtime thread: " << steps.last;
        ASSERT_TRUE(own.has_value()) << own.error().display();
        EXPECT_EQ(own->version, "3.90.0");
        // The directory is the project's root and not node_modules/wrangler inside it.
        EXPECT_EQ(own->dir, app.string());
        // The project's copy runs on the runtime handed in; no other Node is chosen for it.
        EXPECT_EQ(own->node.version, runtime.version);
        EXPECT_TRUE(progress.messages.empty());
    }
    // By now the supplier and its finished coroutine are gone, so no more work arrives while the
    // pool is being joined.
    pool.join();
}

TEST(ProjectWranglerSupply, RefusalsSayWhatToChange) {
    const wrangler::Date date{year(2026), month(3), day(1)};
    const wrangler::Date newest{year(2025), month(12), day(1)};
    const node::NodeVersion v18{18, 20, 4};
    struct Case {
        const char* what;
        std::optional<node::NodeResolution> resolution;
        wr::Unsatisfiable answer;
        std::string display;
    };
    // The text follows what is known. Two dates give a sentence with both, and no dates give the
    // general one. When a newer Node is needed, a known compatibility date adds a second way out,
    // changing the date; without it only a newer Node is suggested. The Node version is followed
    // by its source only where the resolution gives one, as in "from .nvmrc".
    const Case cases[] = {
        {"beyond", std::nullopt, wr::DateBeyondCatalog{date, newest},
         "framework error: This project's compatibility_date (2026-03-01) is beyond every published Wrangler — the "
         "newest Wrangler reaches 2025-12-01. A compatibility_date in the future can't run yet; set it to today or "
         "earlier."},
        {"no reach, no date", std::nullopt, wr::DateBeyondCatalog{std::nullopt, std::nullopt},
         "framework error: Tolvex could not find a Wrangler it can run for this project — Tolvex could not determine "
         "how far any Wrangler reaches."},
        {"pinned by .nvmrc", node::NodeResolution{v18, 3, {}}, wr::NeedsNewerNode{"4.20.0", ">=20.0.0", v18, date},
         "framework error: This project's compatibility_date (2026-03-01) needs Wrangler 4.20.0 or newer, which "
         "requires Node >=20.0.0. This project resolves to Node v18.20.4 from .nvmrc. Either install a newer Node for "
         "it, or set compatibility_date to a date the current toolchain supports."},
        {"newest installed, no date", node::NodeResolution{v18, 5, {}},
         wr::NeedsNewerNode{"4.20.0", ">=20.0.0", v18, std::nullopt},
         "framework error: This project needs Wrangler 4.20.0 or newer, which requires Node >=20.0.0. This project "
         "resolves to Node v18.20.4. Install a newer Node for it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(start_support::unsatisfiable_error(c.resolution, c.answer).display(), c.display);
    }

    ::tolvex::test::TmpDir dir;
    Project project;
    // The check needs only the project's path, where it finds the configuration file, so the other
    // fields stay at their defaults.
    project.path = dir.path();
    // The removed key sits inside an environment and not at the top level. The check must
    // therefore look into the env tables, and it reports the full dotted name.
    std::ofstream(dir / "wrangler.toml") << "name = \"w\"\n[env.staging]\nusage_model = \"bundled\"\n";
    // A refusal needs a Wrangler that no longer knows the key, here 4.173.1 from the catalogue.
    const auto refused = start_support::refuse_removed_v4_keys(project, wr::Resolved{"4.173.1", wr::ResolvedFrom::Catalog});
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->display().find("`env.staging.usage_model` (remove it — usage model is account-level now)"),
              std::string::npos)
        << refused->display();
    EXPECT_NE(refused->display().find("Tolvex resolved Wrangler 4.173.1 for it"), std::string::npos);
    // The same file passes with the project's own 3.90.0, so the key alone is no reason to refuse.
    EXPECT_FALSE(
        start_support::refuse_removed_v4_keys(project, wr::Resolved{"3.90.0", wr::ResolvedFrom::ProjectLocal}).has_value());
}

// A runtime raised for Wrangler is installed with the start's log: the
// installer's warning (here, metadata that cannot be saved because a
// directory is in the way) reaches it at Warn after the line that says why
// the runtime is raised.
TEST(ProjectWranglerSupply, RaisedRuntimeLogsTheInstallersWarnings) {
    const auto ca = ::tolvex::test::TestCa::create();
    const ::tolvex::test::ExtraRoot root(ca);
    ::tolvex::test::HttpsServer server(ca);
    // The index offers a single release, v22.11.0, which satisfies the required >=20.0.0 and is
    // therefore the only version the raise can end at.
    server.serve_bytes("/dist/index.json",
                       R"([{"version":"v22.11.0","date":"2024-10-29","npm":"10.9.0","lts":"Jod","security":false}])");
    ::tolvex::test::TmpDir dir;
    const auto runtime = dir / "runtimes/v22.11.0";
    std::filesystem::create_directories(runtime / "bin");
    // The runtime's node binary is already in place. The server offers the index but no archive,
    // so the raise can succeed only by accepting this directory as it stands.
    std::ofstream(runtime / "bin/node") << "#!/bin/sh\n";
    // A directory with the name of the metadata file makes writing that file fail for every user,
    // root included, which taking away write permission would not.
    std::filesystem::create_directories(runtime / node::kMetadataFileName);
    node::NodeManager::Origins origins;
    origins.dist_base = server.url("/dist");
    // Nothing is served at this address, and the test still expects the raise to succeed with
    // exactly two log lines.
    origins.eol_url = server.url("/eol.json");
    auto nodes = node::NodeManager::create(dir / "runtimes", origins);
    ASSERT_TRUE(nodes.has_value());
    Project project;
    project.id = Uuid::new_v4();
    project.name = "w";
    project.path = dir / "app";
    // Eight slots are more than the two expected lines, so none is dropped before the log is read
    // at the end.
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(8);
    CountingSupplyProgress progress;
    const node::NodeVersion v18{18, 20, 4};
    // The project's Node is 18.20.4 and the wanted Wrangler needs 20 or newer. The raise has to
    // answer this with a runtime and not with the refusal text tested above.
    const wr::Unsatisfiable answer =
        wr::NeedsNewerNode{"4.20.0", ">=20.0.0", v18, wrangler::Date{year(2026), month(3), day(1)}};

    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    {
        ::tolvex::test::IoThreads runners(io, 1);
        auto raised = runners.run(start_support::raise_node_or_refuse(answer, std::nullopt, project, *nodes, log_tx,
                                                                      progress, pool));
        ASSERT_TRUE(raised.has_value()) << raised.error().display();
        EXPECT_EQ(raised->version, (node::NodeVersion{22, 11, 0}));
    }
    pool.join();
    std::vector<std::pair<logs::LogLevel, std::string>> lines;
    // The sender is still alive, so the log never closes. Taking entries without waiting ends the
    // loop as soon as the queue is empty.
    while (auto entry = log_rx.try_recv()) {
        lines.emplace_back(entry->level, entry->message);
    }
    // This must be an ASSERT, because the lines below index both entries.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].first, logs::LogLevel::Info);
    EXPECT_EQ(lines[1].first, logs::LogLevel::Warn);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the text tells why the save failed and is left open.
    EXPECT_EQ(lines[1].second.rfind("[node] Warning: failed to save node metadata: ", 0), 0U) << lines[1].second;
}

} // namespace
} // namespace tolvex::projects
