/*
 * Checks what NodeManager does apart from installing: listing, measuring and removing runtimes,
 * filling in metadata, sweeping leftovers and fetching the release index and end-of-life dates.
 * The first tests build directory trees by hand with touch and read the results back from disk.
 * The NodeIndex fixture points a manager at a loopback HTTPS server instead, and changes what that
 * server returns between calls. Copies of a manager share their caches, which several tests prove
 * by fetching through one object and reading through another or by counting the requests that
 * arrived.
 */
#include "core/net/net.hpp"
#include "core/node/manager.hpp"

#include "support/extra_root.hpp"
#include "support/https_server.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::node {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::TestCa;

// The test CA as the only process-wide extra root for this test's lifetime.
void touch(const fs::path& p, std::uintmax_t size = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
    // The size is set by extending the file, with no data written here, so the files of around 100
    // MB used below stay cheap on file systems that support sparse files.
    fs::resize_file(p, size);
}

std::vector<NodeVersion> versions(const std::vector<InstalledNode>& list) {
    std::vector<NodeVersion> out;
    for (const auto& n : list) {
        out.push_back(n.version);
    }
    return out;
}

TEST(NodeManager, ListsRuntimesNewestFirstAndSkipsStaging) {
    test::TmpDir tmp;
    auto manager = NodeManager::create(tmp / "data/runtimes/node");
    ASSERT_TRUE(manager);
    const fs::path root = manager->runtimes_dir();
    for (const char* name : {"v18.20.4", "v20.11.1", "v20.9.0", ".download-v22.1.0-1-0", ".extracting-v22.1.0-1-1",
                             ".invalid-v21.0.0-1-2", "not-a-version"}) {
        fs::create_directories(root / name);
    }
    // Only this version gets a bin/node, yet the bare directories are listed too: listing goes by
    // the name alone.
    touch(root / "v20.11.1/bin/node");
    write_metadata(root / "v20.11.1", {"Iron", "10.2.4", "2024-02-13", true});

    auto listed = manager->list_installed();
    ASSERT_TRUE(listed);
    // Versions compare as numbers, so 20.11.1 comes before 20.9.0, where a comparison of the names
    // as text would put it after.
    EXPECT_EQ(versions(*listed), (std::vector<NodeVersion>{{20, 11, 1}, {20, 9, 0}, {18, 20, 4}}));
    EXPECT_EQ((*listed)[0], (InstalledNode{{20, 11, 1}, root / "v20.11.1", "Iron", "10.2.4", "2024-02-13", true}));
    EXPECT_EQ((*listed)[1], (InstalledNode{{20, 9, 0}, root / "v20.9.0"}));

    // A name without the "v" and with just a major number counts as a version: "20" is read as
    // 20.0.0 and sorts below 20.9.0.
    fs::create_directories(root / "20");
    EXPECT_EQ(versions(*manager->list_installed()),
              (std::vector<NodeVersion>{{20, 11, 1}, {20, 9, 0}, {20, 0, 0}, {18, 20, 4}}));

    EXPECT_EQ(manager->get_installed({20, 9, 0}), (InstalledNode{{20, 9, 0}, root / "v20.9.0"}));
    EXPECT_EQ(manager->get_installed({1, 0, 0}), std::nullopt);

    fs::remove_all(root);
    // A root that has disappeared means that nothing is installed; it is not an error.
    ASSERT_TRUE(manager->list_installed());
    EXPECT_TRUE(manager->list_installed()->empty());
    EXPECT_FALSE(manager->is_installed({20, 11, 1}));
}

TEST(NodeManager, RemoveAndDiskUsage) {
    test::TmpDir tmp;
    auto manager = *NodeManager::create(tmp / "runtimes");
    touch(manager.version_dir({20, 11, 1}) / "bin/node", 1000);
    touch(manager.version_dir({20, 11, 1}) / "lib/a", 24);
    touch(tmp / "outside", 1 << 20);
    fs::create_symlink(tmp / "outside", manager.version_dir({20, 11, 1}) / "lib/link");
    // This link leads back to the directory that holds the runtimes, so following it would count
    // the 1 MiB file outside and walk in a circle. The expected 1024 is 1000 + 24, the two regular
    // files.
    fs::create_directory_symlink(tmp.path(), manager.version_dir({20, 11, 1}) / "lib/dirlink");
    EXPECT_EQ(*manager.disk_usage({20, 11, 1}), 1024u) << "links are neither followed nor counted";
    EXPECT_EQ(*manager.disk_usage({9, 9, 9}), 0u);

    ASSERT_TRUE(manager.remove({20, 11, 1}));
    EXPECT_FALSE(manager.is_installed({20, 11, 1}));
    // Removing the runtime deletes the links inside it but not what they point to.
    EXPECT_TRUE(fs::exists(tmp / "outside"));
    auto again = manager.remove({20, 11, 1});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "version not installed: v20.11.1");

    constexpr std::uint64_t MB = 1000 * 1000;
    touch(manager.version_dir({20, 1, 0}) / "big", 90 * MB);
    touch(manager.version_dir({20, 2, 0}) / "big", 110 * MB);
    fs::create_directories(manager.version_dir({20, 3, 0}));
    touch(manager.version_dir({22, 0, 0}) / "big", 7);
    // (90 + 110) / 2 gives 100 MB. The empty v20.3.0 is left out, as counting it would bring the
    // average down to about 67 MB, and v22.0.0 has another major.
    EXPECT_EQ(*manager.same_major_installed_average(20), std::optional<std::uint64_t>(100 * MB));
    // With nothing installed for that major the answer is no value, which a caller can tell apart
    // from an average of zero.
    EXPECT_EQ(*manager.same_major_installed_average(18), std::nullopt);
}

TEST(NodeManager, MetadataBackfill) {
    test::TmpDir tmp;
    auto manager = *NodeManager::create(tmp / "runtimes");
    const fs::path complete = manager.version_dir({20, 11, 1});
    const fs::path partial = manager.version_dir({22, 1, 0});
    const fs::path unknown = manager.version_dir({23, 0, 0});
    fs::create_directories(complete);
    fs::create_directories(partial);
    fs::create_directories(unknown);
    // The codename is absent and the matching row offers "Iron", yet this entry counts as
    // complete: npm version and date are present and the flag is already true.
    ASSERT_TRUE(write_metadata(complete, {std::nullopt, "10.2.4", "2024-02-13", true}));
    ASSERT_TRUE(write_metadata(partial, {std::nullopt, std::nullopt, "2024-04-01", false}));
    // The write time is taken before the backfill, so that an unnecessary rewrite shows even if it
    // stored the same content.
    const auto complete_time = fs::last_write_time(complete / kMetadataFileName);

    const std::vector<NodeRelease> rows = {
        {"v22.1.0", "2024-04-24", {}, "10.7.0", {std::string("Jod")}, false},
        {"v20.11.1", "2024-02-14", {}, "10.2.5", {std::string("Iron")}, false},
    };
    auto filled = manager.apply_metadata_backfill(*manager.list_installed(), rows);
    ASSERT_TRUE(filled);
    EXPECT_EQ(fs::last_write_time(complete / kMetadataFileName), complete_time) << "nothing to fill, nothing written";
    // Only gaps are filled: codename and npm version come from the row, while the recorded date
    // 2024-04-01 stays although the row says 2024-04-24. The runtime is at index 1 because 23.0.0
    // is newer.
    const InstalledNode expected_partial{{22, 1, 0}, partial, "Jod", "10.7.0", "2024-04-01", true};
    EXPECT_EQ((*filled)[1], expected_partial);
    EXPECT_EQ(read_metadata(partial), (NodeInstallMetadata{"Jod", "10.7.0", "2024-04-01", true}));
    EXPECT_EQ((*filled)[0], (InstalledNode{{23, 0, 0}, unknown}));
    // No row matches 23.0.0, so it comes back unchanged and no empty metadata file is created for
    // it.
    EXPECT_FALSE(fs::exists(unknown / kMetadataFileName));
}

TEST(NodeManager, BootSweepTakesOldStagingAndUnfinishedRemovals) {
    test::TmpDir tmp;
    auto manager = *NodeManager::create(tmp / "runtimes");
    const fs::path root = manager.runtimes_dir();
    const auto now = fs::file_time_type::clock::now();
    struct Entry {
        const char* name;
        bool dir;
        std::chrono::seconds age;
        bool kept;
    };
    // The ages of 1700 and 1900 seconds bracket the limit for download and extraction leftovers.
    // Runtimes that were set aside as invalid and installed versions stay however old they are.
    const Entry entries[] = {
        {".download-v22.1.0-1-0", false, std::chrono::seconds(1900), false},
        {".extracting-v22.1.0-1-1", true, std::chrono::seconds(1900), false},
        {".download-v22.1.0-2-0", false, std::chrono::seconds(1700), true},
        {".extracting-v22.1.0-2-1", true, std::chrono::seconds(0), true},
        {".invalid-v22.1.0-1-2", true, std::chrono::seconds(99999), true},
        {"v22.1.0", true, std::chrono::seconds(99999), true},
    };
    for (const auto& e : entries) {
        if (e.dir) {
            touch(root / e.name / "bin/node");
        } else {
            touch(root / e.name, 10);
        }
        // The time is set last, because creating bin inside a directory updates that directory's
        // own modification time and would make the entry look new.
        fs::last_write_time(root / e.name, now - e.age);
    }
    // A runtime a removal set aside and never finished deleting (the daemon
    // was killed meanwhile) goes at once, whatever its age.
    touch(root / "v18.0.0" / "bin/node");
    auto aside = manager.set_aside(NodeVersion{18, 0, 0});
    ASSERT_TRUE(aside);
    ASSERT_TRUE(fs::exists(*aside / "bin/node"));
    // Together with the runtime set aside a moment ago, this entry of 100 hours covers both ends:
    // an unfinished removal is deleted whether it is fresh or old.
    touch(root / ".v16.0.0.removing-0190a0b1-0000-7000-8000-000000000001" / "bin/node");
    fs::last_write_time(root / ".v16.0.0.removing-0190a0b1-0000-7000-8000-000000000001", now - std::chrono::hours(100));
    ASSERT_TRUE(manager.sweep_stale_staging());
    for (const auto& e : entries) {
        EXPECT_EQ(fs::exists(root / e.name), e.kept) << e.name;
    }
    EXPECT_FALSE(fs::exists(*aside));
    EXPECT_FALSE(fs::exists(root / ".v16.0.0.removing-0190a0b1-0000-7000-8000-000000000001"));
    fs::remove_all(root);
    EXPECT_TRUE(manager.sweep_stale_staging()) << "a missing root is nothing to do";
}

// Serves the index and the end-of-life list from loopback and logs the requests, so tests can tell
// a cached answer from a fetched one. All managers of one test use the same runtimes directory.
class NodeIndex : public ::testing::Test {
protected:
    // An empty argument selects the loopback default. Each call creates a separate manager, so
    // sharing of caches is tested with copies instead of a second call.
    NodeManager manager(std::string dist = {}, std::string eol = {}) {
        NodeManager::Origins origins;
        origins.dist_base = dist.empty() ? server_.url("/dist") : dist;
        origins.eol_url = eol.empty() ? server_.url("/api/nodejs.json") : eol;
        return *NodeManager::create(tmp_ / "runtimes", origins);
    }
    std::size_t requests_for(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            n += r.target == target ? 1 : 0;
        }
        return n;
    }

    TestCa ca_ = TestCa::create();
    test::ExtraRoot root_{ca_};
    HttpsServer server_{ca_};
    test::TmpDir tmp_;
};

TEST_F(NodeIndex, ListAvailableKeepsOrderAndFillsTheSharedCache) {
    server_.serve_bytes("/dist/index.json", R"([
        {"version":"v23.1.0","date":"2024-10-24","files":["linux-x64"],"npm":"10.9.0","lts":false,"security":false},
        {"version":"v22.11.0","date":"2024-10-29","npm":"10.9.0","lts":"Jod","security":true},
        {"version":"weird","date":"2024-01-01","lts":"Odd"},
        {"version":"v21.7.3","date":"2024-04-10","npm":"10.5.0","lts":true}
    ])");
    auto m = manager();
    // Copied before anything is fetched. The lookups through the copy succeed later only if both
    // objects use one cache, not a snapshot taken at the time of copying.
    const NodeManager clone = m;
    EXPECT_EQ(clone.cached_release_info({22, 11, 0}), std::nullopt);
    auto rows = m.list_available();
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].version, "v23.1.0");
    // A row whose version cannot be parsed stays in the list at its place, so callers must not
    // assume that each row converts to a NodeVersion.
    EXPECT_EQ((*rows)[2].version, "weird");
    EXPECT_EQ(clone.cached_release_info({22, 11, 0}), (NodeInstallMetadata{"Jod", "10.9.0", "2024-10-29", true}));
    // An lts value of true carries no codename, so the codename stays empty while the other facts
    // are kept.
    EXPECT_EQ(clone.cached_release_info({21, 7, 3}), (NodeInstallMetadata{std::nullopt, "10.5.0", "2024-04-10", true}));

    auto lts = clone.list_available_lts();
    ASSERT_TRUE(lts);
    // Long-term support goes by the codename here: "Jod" and "Odd" are kept, while v21.7.3 with a
    // bare true and v23.1.0 with false are left out.
    ASSERT_EQ(lts->size(), 2u);
    EXPECT_EQ((*lts)[0].version, "v22.11.0");
    EXPECT_EQ((*lts)[1].version, "weird");
}

TEST_F(NodeIndex, BadIndexesAreDownloadErrorsAndLeaveTheCache) {
    server_.serve_bytes("/dist/index.json", R"([{"version":"v22.11.0","date":"d","npm":"1","lts":"Jod"}])");
    auto m = manager();
    ASSERT_TRUE(m.list_available());
    // Three ways to fail: an lts that is neither text nor boolean, an error status, and an object
    // where a list is expected. The first reuses v22.11.0 with the date "x", so a cache updated
    // before the failure would show it.
    for (auto [body, status] : std::vector<std::pair<std::string, int>>{
             {R"([{"version":"v22.11.0","date":"x","lts":5}])", 200},
             {"<html>Not Found</html>", 404},
             {R"({"version":"v22.11.0"})", 200}}) {
        server_.serve_bytes("/dist/index.json", body, status);
        auto r = m.list_available();
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().kind(), NodeError::Kind::DownloadError);
        EXPECT_TRUE(r.error().display().starts_with("download failed: ")) << r.error().display();
    }
    // The date is still "d" from the first good answer: a failed fetch neither clears nor partly
    // overwrites the cache.
    EXPECT_EQ(m.cached_release_info({22, 11, 0}), (NodeInstallMetadata{"Jod", "1", "d", true}));
}

TEST_F(NodeIndex, APlainHttpIndexIsRefusedBeforeAnyConnection) {
    server_.serve_bytes("/dist/index.json", R"([{"version":"v22.11.0","date":"d","npm":"1","lts":"Jod"}])");
    std::string plain = server_.url("/dist");
    ASSERT_EQ(plain.rfind("https://", 0), 0U);
    // Swaps the five characters of "https" for "http" and keeps host and port. A valid index is
    // served there, so the scheme is the only reason for the refusal.
    plain.replace(0, 5, "http");
    auto r = manager(plain).list_available();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), NodeError::Kind::InsecureUrl);
    EXPECT_EQ(r.error().display(), "refusing to fetch over a non-HTTPS URL: " + plain + "/index.json");
    EXPECT_EQ(requests_for("/dist/index.json"), 0u);
}

TEST_F(NodeIndex, EndOfLifeDatesAreFetchedOnceAndEmptyAnswersAgain) {
    server_.serve_bytes("/api/empty.json", R"([{"cycle":"23","eol":true}])");
    auto empty = manager({}, server_.url("/api/empty.json"));
    EXPECT_TRUE(empty.fetch_eol_dates()->empty());
    EXPECT_TRUE(empty.fetch_eol_dates()->empty());
    // The row has true instead of a date, so the result is empty. An empty result is not
    // remembered, hence the second call asks the server again.
    EXPECT_EQ(requests_for("/api/empty.json"), 2u);

    server_.serve_bytes("/api/nodejs.json",
                        R"([{"cycle":"20","eol":"2026-04-30"},{"cycle":"23","eol":false},{"cycle":"20","eol":"2026-05-01"}])");
    auto m = manager();
    // Cycle 23 has no date and is dropped. Cycle 20 appears twice and the later row wins, giving
    // 2026-05-01.
    const std::map<std::string, std::string> expected = {{"20", "2026-05-01"}};
    EXPECT_EQ(*m.fetch_eol_dates(), expected);
    EXPECT_EQ(*NodeManager(m).fetch_eol_dates(), expected);
    // Two calls, one of them through a copy, led to a single request, so a result that holds dates
    // is kept and shared.
    EXPECT_EQ(requests_for("/api/nodejs.json"), 1u);

    server_.serve_bytes("/api/broken.json", "oops", 500);
    auto broken = manager({}, server_.url("/api/broken.json"));
    EXPECT_EQ(broken.fetch_eol_dates().error().kind(), NodeError::Kind::DownloadError);

    // Nothing needs to listen on port 1, because the address is refused for its scheme before any
    // connection is made.
    auto plain = manager({}, "http://127.0.0.1:1/api/nodejs.json");
    EXPECT_EQ(plain.fetch_eol_dates().error().display(),
              "refusing to fetch over a non-HTTPS URL: http://127.0.0.1:1/api/nodejs.json");
}

} // namespace
} // namespace tolvex::node
