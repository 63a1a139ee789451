/*
 * Checks the map from Worker name to whether that Worker's project is running. Names come from
 * each project's wrangler.toml or from the name recorded with the file's modification time, and
 * running state from the application's running records. Building the map also updates the recorded
 * names and times, so the tests look at the project records after the call as well.
 */
#include "core/app/derived_stacks.hpp"

#include "app_test_util.hpp"
#include "core/app/parts.hpp"
#include "core/process/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;

class WorkerRunningMapTest : public test::BootedApp {
protected:
    void SetUp() override {
        tolvex_.emplace(boot_ok());
        tolvex_->projects_mut().projects.reserve(8);
    }
    void TearDown() override {
        // The records stand for dev servers that were not started, so they are dropped before stop
        // has to deal with them.
        tolvex_->parts().running.clear();
        stop(*tolvex_);
    }

    // A Worker project whose configuration names `worker`; nothing recorded
    // about it yet.
    projects::Project& worker(const std::string& dir, const std::string& worker) {
        auto& project = add_project_record(*tolvex_, dir, "cloudflare-worker");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its time is read or its name parsed.
        std::ofstream(project.path / "wrangler.toml")
            << "name = \"" << worker << "\"\nmain = \"src/index.js\"\ncompatibility_date = \"2024-09-01\"\n";
        return project;
    }

    static projects::MtimeStamp stamp_of(const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        // Seconds and nanoseconds are both kept, so two writes within one second can still be told
        // apart.
        return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    }

    // Marks the project running (its dev server is never started).
    void mark_running(const projects::Project& project) { record_idle_run(*tolvex_, project); }

    std::optional<Tolvex> tolvex_;
};

TEST_F(WorkerRunningMapTest, NamesComeFromCurrentConfigurationsAndTheLaterProjectWins) {
    // Both projects claim "api". The earlier one is marked running below and the later is not, so
    // the expected false shows that the later replaces the entry and the two states are not
    // combined.
    auto& first = worker("api-a", "api");
    auto& second = worker("api-b", "api");
    auto& mail = worker("mail", "mail");
    auto& gone = worker("gone", "gone");
    // With the file removed, this recorded name must be cleared and not reported.
    gone.wrangler_name = "gone";
    fs::remove(gone.path / "wrangler.toml");
    // Recorded at the file's current time: the record's name is kept.
    auto& kept = worker("kept", "from-file");
    kept.wrangler_name = "recorded";
    kept.wrangler_config_mtime = stamp_of(kept.path / "wrangler.toml");
    // Recorded at another time: read again.
    auto& stale = worker("stale", "fresh");
    stale.wrangler_name = "old";
    stale.wrangler_config_mtime = projects::MtimeStamp{1, 0};
    // Not a Worker: its recorded name does not count.
    auto& site = worker("site", "site");
    // The configuration file is still there, so the framework id alone keeps this project out.
    site.framework_id = "vite";
    site.wrangler_name = "site";
    mark_running(first);
    mark_running(mail);

    const auto map = cloudflare_worker_running_map(*tolvex_);
    EXPECT_EQ(map, (std::map<std::string, bool>{{"api", false}, {"mail", true}, {"recorded", false},
                                                {"fresh", false}}));
    // Nothing was recorded for this project before, so the name and time were stored by the call.
    EXPECT_EQ(mail.wrangler_name, "mail");
    EXPECT_EQ(mail.wrangler_config_mtime, stamp_of(mail.path / "wrangler.toml"));
    EXPECT_EQ(gone.wrangler_name, std::nullopt);
    EXPECT_EQ(gone.wrangler_config_mtime, std::nullopt);
    EXPECT_EQ(stale.wrangler_name, "fresh");

    tolvex_->parts().running.clear();
    // With the later claimant running and the earlier one not, the same entry turns true.
    mark_running(second);
    EXPECT_EQ(cloudflare_worker_running_map(*tolvex_).at("api"), true);
}

} // namespace
} // namespace tolvex::app
