// The binding summary over a project whose local state is laid out here the
// way the Workers dev server lays it out.

#include "core/bindings/summary.hpp"

#include "core/base/json.hpp"
#include "core/bindings/local.hpp"
#include "core/sqlite/sqlite.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace tolvex::bindings {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories, then runs all statements in one exec. The database closes on
// return, before a test reads the file. A failed ASSERT leaves only this helper; the calling test
// carries on.
void lay_summary_store(const fs::path& path, const std::string& sql) {
    fs::create_directories(path.parent_path());
    auto db = sqlite::Database::open(path, sqlite::Database::default_flags()).value();
    ASSERT_TRUE(db.exec(sql)) << sql;
}

// The unique key is used twice: as the directory name and, with the object name, as input to the
// hex id that names the file. Both must match what the summary derives, or the store goes
// unnoticed.
fs::path summary_object_file(const fs::path& state, const std::string& kind, const std::string& unique_key,
                             const std::string& name) {
    return state / kind / unique_key / (durable_object_id_hex(unique_key, name) + ".sqlite");
}

void set_mtime(const fs::path& path, std::time_t seconds) {
    const utimbuf times{seconds, seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// Each test gets its own temporary directory. SetUp only computes the state path and creates
// nothing, so a test that lays no store runs against a project without local state.
class SummaryState : public ::testing::Test {
protected:
    void SetUp() override { state = dir / ".wrangler" / "state" / "v3"; }

    wrangler::WranglerConfig config(const std::string& jsonc) {
        test::write_text(dir / "wrangler.jsonc", jsonc);
        auto parsed = wrangler::parse_wrangler_config(dir / "wrangler.jsonc");
        // A function that returns a value cannot use ASSERT, so a parse error is recorded here and
        // an empty config returned. The test goes on and its later checks will fail as well.
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().display());
        return parsed ? std::move(*parsed) : wrangler::WranglerConfig{};
    }

    test::TmpDir dir;
    fs::path state;
};

TEST_F(SummaryState, NoBindingsGiveFourteenEmptyLists) {
    const auto summary = binding_summary(dir.path(), config(R"({"name": "w", "compatibility_date": "2025-01-01"})"));
    EXPECT_EQ(summary, BindingSummary{});
    // Pins the exact text: the order of the keys, and that a kind without bindings is written as
    // an empty list rather than left out.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(summary)),
              R"({"remote_bindings":[],"d1":[],"kv":[],"r2":[],"durable_objects":[],"secrets":[],"workflows":[],)"
              R"("ai":[],"vectorize":[],"queues":[],"services":[],"analytics":[],"vars":[],"hyperdrive":[]})");
}

TEST_F(SummaryState, StoresWithDataAreCountedAndOthersAreNull) {
    const auto cfg = config(R"({"name": "w", "compatibility_date": "2025-01-01",
        "d1_databases": [{"binding": "DB", "database_name": "app", "database_id": "main-id",
                          "preview_database_id": "preview-id"},
                         {"binding": "HIDDEN", "database_name": "h", "database_id": "hidden-id"},
                         {"binding": "NONE", "database_name": "n", "database_id": "none-id", "remote": true}],
        "kv_namespaces": [{"binding": "CACHE", "id": "kv-id"}, {"binding": "EMPTY", "id": "other"}],
        "r2_buckets": [{"binding": "FILES", "bucket_name": "files"}]})");
    // Only the preview database holds the data local development uses.
    lay_summary_store(state / "d1" / "preview-id" / "db.sqlite",
                      "CREATE TABLE notes (id INTEGER); CREATE TABLE tags (t); CREATE TABLE _cf_KV (k);");
    // Holds nothing but tables the count skips. The database must still report local data with a
    // table count of 0, which differs from the null of a database with no file.
    lay_summary_store(state / "d1" / "hidden-id" / "db.sqlite",
                      "CREATE TABLE _mf_x (a); CREATE TABLE _cf_y (a); CREATE TABLE d1_migrations (a);");
    lay_summary_store(summary_object_file(state, "kv", "miniflare-KVNamespaceObject", "kv-id"),
                      "CREATE TABLE _mf_entries (key TEXT PRIMARY KEY, blob_id TEXT, expiration INTEGER, metadata "
                      "TEXT); INSERT INTO _mf_entries VALUES ('a', 'b1', NULL, NULL), ('gone', 'b2', 1, NULL);");
    lay_summary_store(summary_object_file(state, "r2", "miniflare-R2BucketObject", "files"),
                      "CREATE TABLE _mf_objects (key TEXT PRIMARY KEY, size INTEGER);"
                      "INSERT INTO _mf_objects VALUES ('a', 1000), ('b', 24);");

    const auto summary = binding_summary(dir.path(), cfg);
    ASSERT_EQ(summary.d1.size(), 3U);
    // Read from the file because its size depends on how SQLite lays out pages, so a fixed number
    // would be brittle.
    const auto preview_size = fs::file_size(state / "d1" / "preview-id" / "db.sqlite");
    // The status shows main-id although the data was found under preview-id. Three tables were
    // created and _cf_KV is not counted, which leaves 2.
    EXPECT_EQ(summary.d1[0], (D1BindingStatus{"DB", "app", "main-id", true, 2, preview_size, false}));
    EXPECT_EQ(summary.d1[1].table_count, std::optional<std::uint64_t>(0));
    EXPECT_TRUE(summary.d1[1].has_local_data);
    // The remote flag is carried over, while the missing file gives false and two nulls.
    EXPECT_EQ(summary.d1[2], (D1BindingStatus{"NONE", "n", "none-id", false, std::nullopt, std::nullopt, true}));
    // Expired keys still occupy the namespace.
    ASSERT_EQ(summary.kv.size(), 2U);
    EXPECT_EQ(summary.kv[0], (KvBindingStatus{"CACHE", "kv-id", true, 2, false}));
    EXPECT_EQ(summary.kv[1], (KvBindingStatus{"EMPTY", "other", false, std::nullopt, false}));
    ASSERT_EQ(summary.r2.size(), 1U);
    // Two objects, with their size column summed: 1000 + 24 = 1024. The figure comes from the
    // rows, not from the size of the store file.
    EXPECT_EQ(summary.r2[0], (R2BindingStatus{"FILES", "files", true, 2, 1024, false}));
    EXPECT_EQ(summary.remote_bindings, (std::vector<wrangler::RemoteBinding>{{"d1_databases", "NONE"}}));

    // A missing project reads as no data anywhere, never as an error.
    const auto gone = binding_summary(dir / "missing", cfg);
    EXPECT_FALSE(gone.d1[0].has_local_data);
    EXPECT_EQ(gone.d1[0].size_bytes, std::nullopt);
    EXPECT_FALSE(gone.r2[0].has_local_data);
}

TEST_F(SummaryState, DurableObjectsAndWorkflowsAreCountedFromTheirFiles) {
    const auto cfg = config(R"({"name": "w", "compatibility_date": "2025-01-01",
        "durable_objects": {"bindings": [{"name": "ROOMS", "class_name": "Room"},
                                         {"name": "FAR", "class_name": "Room", "script_name": "other"},
                                         {"name": "NEVER", "class_name": "Never"}]},
        "workflows": [{"name": "signup", "binding": "FLOW", "class_name": "Signup"},
                      {"name": "idle", "binding": "IDLE", "class_name": "Idle"}]})");
    // The directory joins the Worker name and the class name, so it belongs to ROOMS alone.
    const fs::path rooms = state / "do" / "w-Room";
    lay_summary_store(rooms / "old.sqlite", "CREATE TABLE _cf_KV (key TEXT, value BLOB);");
    lay_summary_store(rooms / "new.sqlite", "CREATE TABLE _cf_KV (key TEXT, value BLOB);");
    // Sits beside the instances without being one: the directory has three files, yet the instance
    // count below is 2.
    lay_summary_store(rooms / "metadata.sqlite", "CREATE TABLE _cf_ALARM (actor_id TEXT, scheduled_time INTEGER);");
    // Puts old.sqlite far in the past, so only new.sqlite, just written, counts as active. Without
    // this both would, and the expected 1 would be 2.
    set_mtime(rooms / "old.sqlite", 1'000'000'000);
    // Taken after the files were written, so their modification times may lie slightly before it.
    // The check on last_activity_at allows five seconds for that.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Twenty instances: the running ones are counted in chunks on threads.
    const fs::path flows = state / "workflows" / "miniflare-workflows-signup";
    for (int i = 0; i < 20; ++i) {
        // Instances 0 to 6 end at event 1, 7 to 11 go on to event 2, and 12 to 19 stay at event 0.
        // That makes 7, 5 and 8, and only the first 7 count as running.
        const int event = i < 7 ? 1 : i < 12 ? 2 : 0;
        std::string sql = "CREATE TABLE states (id INTEGER PRIMARY KEY, event INTEGER);"
                          "INSERT INTO states (event) VALUES (0);";
        if (event != 0) {
            sql += "INSERT INTO states (event) VALUES (1);";
        }
        if (event == 2) {
            sql += "INSERT INTO states (event) VALUES (2);";
        }
        lay_summary_store(flows / ("run" + std::to_string(i) + ".sqlite"), sql);
    }
    // An unreadable file must not fail the summary. It still counts as an instance, hence 21
    // below, but adds nothing to the running count.
    test::write_text(flows / "broken.sqlite", "not a database");
    // An existing but empty directory reads as local data with zero instances, whereas the NEVER
    // class, which has no directory, gives false and nulls.
    fs::create_directories(state / "workflows" / "miniflare-workflows-idle");

    const auto summary = binding_summary(dir.path(), cfg);
    ASSERT_EQ(summary.durable_objects.size(), 3U);
    const auto& room = summary.durable_objects[0];
    EXPECT_TRUE(room.has_local_data);
    EXPECT_EQ(room.instance_count, std::optional<std::uint64_t>(2));
    EXPECT_EQ(room.active_count, std::optional<std::uint32_t>(1));
    ASSERT_TRUE(room.last_activity_at);
    EXPECT_GE(*room.last_activity_at, now - 5);
    // FAR names the same class as ROOMS, but its script is another Worker, so the files under
    // w-Room must not be credited to it.
    EXPECT_EQ(summary.durable_objects[1],
              (DoBindingStatus{"FAR", "Room", false, std::nullopt, std::nullopt, std::nullopt, "other"}));
    EXPECT_EQ(summary.durable_objects[2],
              (DoBindingStatus{"NEVER", "Never", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_EQ(summary.workflows.size(), 2U);
    EXPECT_EQ(summary.workflows[0], (WorkflowBindingStatus{"FLOW", "signup", "Signup", true, 21, 7}));
    EXPECT_EQ(summary.workflows[1], (WorkflowBindingStatus{"IDLE", "idle", "Idle", true, 0, 0}));

    // `defined_in` appears only for a class of another Worker.
    const auto written = json::write<json::OrderedValue>(summary);
    EXPECT_FALSE(written["durable_objects"][0].contains("defined_in"));
    // Counts that are unknown are written as null and keep their keys; only defined_in is dropped
    // when it has no value.
    EXPECT_EQ(json::to_compact(written["durable_objects"][1]),
              R"({"binding_name":"FAR","class_name":"Room","has_local_data":false,"instance_count":null,)"
              R"("active_count":null,"last_activity_at":null,"defined_in":"other"})");
}

TEST_F(SummaryState, SecretsOfOneStoreShareOneCount) {
    const auto cfg = config(R"({"name": "w", "compatibility_date": "2025-01-01",
        "secrets_store_secrets": [{"binding": "A", "store_id": "s1", "secret_name": "api"},
                                  {"binding": "B", "store_id": "s1", "secret_name": "absent"},
                                  {"binding": "C", "store_id": "s2", "secret_name": "x"}]})");
    ASSERT_TRUE(LocalBindings::secrets_store_create(dir.path(), "s1", "api", "v1"));
    // No binding names this secret. It is there to show that the count covers the whole store and
    // not just the configured secrets.
    ASSERT_TRUE(LocalBindings::secrets_store_create(dir.path(), "s1", "other", "v2"));
    const auto summary = binding_summary(dir.path(), cfg);
    // A and B both report 2 for s1, though only A's secret exists there. Nothing was created in
    // s2, so its count is null rather than 0.
    EXPECT_EQ(summary.secrets, (std::vector<SecretsBindingStatus>{{"A", "s1", "api", true, 2},
                                                                   {"B", "s1", "absent", false, 2},
                                                                   {"C", "s2", "x", false, std::nullopt}}));
}

TEST_F(SummaryState, ConfigurationOnlyKindsAreCopied) {
    const auto cfg = config(R"({"name": "w", "compatibility_date": "2025-01-01",
        "ai": {"binding": "AI"},
        "vectorize": [{"binding": "VEC", "index_name": "idx", "remote": true}],
        "queues": {"producers": [{"binding": "Q", "queue": "jobs", "remote": true}],
                   "consumers": [{"queue": "jobs"}]},
        "services": [{"binding": "API", "service": "api", "entrypoint": "Admin"}, {"binding": "S", "service": "s"}],
        "analytics_engine_datasets": [{"binding": "EV"}],
        "vars": {"b": "2", "a": "1", "B": "0"},
        "hyperdrive": [{"binding": "HD", "id": "h1", "localConnectionString": "postgres://localhost/db"}]})");
    const auto summary = binding_summary(dir.path(), cfg);
    EXPECT_EQ(summary.ai, (std::vector<AiBindingStatus>{{"AI"}}));
    // The status has no remote field, so the flag set in the config shows up only in
    // remote_bindings below. A queue carries it in both places.
    EXPECT_EQ(summary.vectorize, (std::vector<VectorizeBindingStatus>{{"VEC", "idx"}}));
    // Only the producer gives an entry; the consumer of the same queue has no binding name and
    // adds none.
    EXPECT_EQ(summary.queues, (std::vector<QueueBindingStatus>{{"Q", "jobs", true}}));
    EXPECT_EQ(summary.services, (std::vector<ServiceBindingStatus>{{"API", "api", "Admin", false},
                                                                    {"S", "s", std::nullopt, false}}));
    EXPECT_EQ(summary.analytics, (std::vector<AnalyticsBindingStatus>{{"EV", std::nullopt}}));
    // Sorted by byte value and not in config order: upper case comes first, so b, a, B turns into
    // B, a, b.
    EXPECT_EQ(summary.vars, (std::vector<VarBindingStatus>{{"B", "0"}, {"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(summary.hyperdrive,
              (std::vector<HyperdriveBindingStatus>{{"HD", "h1", std::string("postgres://localhost/db")}}));
    // queues precedes vectorize although the config names vectorize first, so the list does not
    // follow the order of the file.
    EXPECT_EQ(summary.remote_bindings,
              (std::vector<wrangler::RemoteBinding>{{"queues", "Q"}, {"vectorize", "VEC"}}));
    const auto written = json::write<json::OrderedValue>(summary);
    // A missing entrypoint is written as null, unlike defined_in, which is left out.
    EXPECT_EQ(json::to_compact(written["services"][1]),
              R"({"binding_name":"S","service_name":"s","entrypoint":null,"target_running":false})");
    EXPECT_EQ(json::to_compact(written["hyperdrive"][0]),
              R"({"binding_name":"HD","hyperdrive_id":"h1","local_connection_string":"postgres://localhost/db"})");
}

} // namespace
} // namespace tolvex::bindings
