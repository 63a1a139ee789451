/*
 * Runs the appearance backfill over a booted application object that holds two projects, and
 * checks the outcome in projects.json and in the stored log. The fixture seeds the registry,
 * drives one backfill at a time to its end on the test's thread, and reloads the file for each
 * look at a project. Log lines are read after the object is stopped, because shutdown drains the
 * writer. A separate test pins the JSON form of the refresh snapshot.
 */
#include "core/daemon/server/refresh.hpp"

#include "app_test_util.hpp"
#include "core/app/project_ops.hpp"
#include "core/base/json.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvex::test {
namespace {

// The explicit length of 8 takes in the whole PNG signature; the text after it is no picture data.
const std::string kIconPng = std::string("\x89PNG\r\n\x1a\n", 8) + "an icon in public/";

class AppearanceBackfill : public BootedApp {
protected:
    // Boots with the projects "lit" (an icon under public/) and "bare"
    // (nothing to find), both never inferred, and shares the object as the
    // daemon's server does.
    daemon::SharedApp boot_shared() {
        Tolvex tolvex = boot_ok();
        const std::pair<const char*, Uuid> projects[] = {{"lit", lit_}, {"bare", bare_}};
        for (const auto& [name, id] : projects) {
            projects::Project p;
            p.id = id;
            p.path = tmp_ / name;
            p.framework_id = "vite";
            p.name = name;
            p.subdomain = name;
            fs::create_directories(p.path);
            tolvex.projects_mut().projects.push_back(p);
        }
        fs::create_directories(tmp_ / "lit" / "public");
        write_text(tmp_ / "lit" / "public" / "icon.png", kIconPng);
        // The change itself does nothing. It is made for the save that comes with it, since the
        // records above were pushed into memory and on_disk throws for a project the file lacks.
        EXPECT_TRUE(app::change_registry(tolvex, [](projects::ProjectRegistry&) -> Result<void, app::AppError> { return {}; }));
        return daemon::SharedApp{std::make_shared<Tolvex>(std::move(tolvex)), std::make_shared<rt::Mutex>(), nullptr};
    }

    // The sender lives until the run has ended, so without a message the receiver sees an open,
    // silent channel and not a closed one. A message sent beforehand is already waiting when the
    // backfill starts.
    void run_backfill(const daemon::SharedApp& shared, bool shut_down_first) {
        auto [shutdown_tx, shutdown_rx] = rt::broadcast<daemon::ShutdownMessage>(1);
        if (shut_down_first) {
            (void)shutdown_tx.send(daemon::ShutdownMessage{});
        }
        block_on(io_, daemon::run_appearance_backfill(shared, std::move(shutdown_rx),
                                                      shared.object->log_sender()));
    }

    // The result refers into registry_, which the next call replaces, so use it before calling
    // again.
    const projects::Project& on_disk(const Uuid& id) {
        registry_ = projects::ProjectRegistry::load(data_ / "projects.json");
        for (const auto& p : registry_.projects) {
            if (p.id == id) {
                return p;
            }
        }
        throw std::runtime_error("project not on disk");
    }

    const Uuid lit_ = Uuid::from_u64_pair(7, 1);
    const Uuid bare_ = Uuid::from_u64_pair(7, 2);
    projects::ProjectRegistry registry_;
};

TEST_F(AppearanceBackfill, InfersAndSavesWhatItFindsAndLeavesTheRestForNextTime) {
    auto shared = boot_shared();
    run_backfill(shared, false);
    EXPECT_TRUE(on_disk(lit_).appearance_inferred);
    ASSERT_TRUE(on_disk(lit_).inferred_icon);
    EXPECT_EQ(on_disk(lit_).inferred_icon->source_relative, fs::path("public/icon.png"));
    EXPECT_FALSE(on_disk(bare_).appearance_inferred);

    // The next daemon start tries only the project where nothing was found.
    run_backfill(shared, false);
    stop(*shared.object);
    std::vector<std::string> lines;
    for (const auto& e : infra_log()) {
        if (e.message.rfind("[daemon] appearance backfill", 0) == 0) {
            lines.push_back(e.message);
        }
    }
    // Both projects start uninferred, hence 2; the first run marks "lit", which leaves 1 for the
    // second.
    EXPECT_EQ(lines, (std::vector<std::string>{"[daemon] appearance backfill: processing 2 project(s)",
                                               "[daemon] appearance backfill: processing 1 project(s)"}));
}

TEST_F(AppearanceBackfill, AShutdownBeforeTheFirstWaitEndsTouchesNothing) {
    auto shared = boot_shared();
    run_backfill(shared, true);
    EXPECT_FALSE(on_disk(lit_).appearance_inferred);
    stop(*shared.object);
    EXPECT_FALSE(logged(logs::LogLevel::Info, "[daemon] appearance backfill: processing 2 project(s)"));
}

TEST(RefreshSnapshot, WritesAllNineKeysWithAMissingShimStatusAsNull) {
    daemon::RefreshSnapshot snapshot;
    snapshot.framework_names = {{"vite", "Vite"}};
    auto written = daemon::write_refresh_snapshot(snapshot);
    ASSERT_TRUE(written) << written.error();
    std::vector<std::string> keys;
    for (auto it = written->begin(); it != written->end(); ++it) {
        keys.push_back(it.key());
    }
    // Names and order are both compared, so an added, missing or moved key fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"framework_names", "infra", "installed_nodes", "node_shim_status",
                                              "projects", "running", "services", "settings", "stacks"}));
    EXPECT_TRUE((*written)["node_shim_status"].is_null());
    EXPECT_EQ(json::to_compact((*written)["framework_names"]), R"({"vite":"Vite"})");
    EXPECT_EQ(json::to_compact((*written)["infra"]),
              R"({"dns":"Stopped","dns_available":false,"proxy":"Stopped","proxy_available":false})");
}

} // namespace
} // namespace tolvex::test
