// The readers over the real state that the pinned Wrangler's dev server
// wrote for the probe Worker (scripts/fetch-test-deps, bindings-state).

#include "core/bindings/local.hpp"
#include "core/bindings/summary.hpp"

#include "core/base/json.hpp"
#include "core/wrangler/config.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvex::bindings {
namespace {

namespace fs = std::filesystem;

// Goes through OrderedValue, which keeps members in the order they were written. The tests can
// therefore compare whole strings: a table prints as name, sql, row_count, which is not
// alphabetical.
std::string compact(const auto& value) {
    return json::to_compact(json::write<json::OrderedValue>(value));
}

// Each test works on its own recursive copy of the recorded state. The tests need that, because
// they change it: one adds a directory among the database files and another switches a database's
// journal mode and locks it.
class FixtureState : public ::testing::Test {
protected:
    void SetUp() override {
        project = dir / "probe";
        fs::copy(test::test_dep("bindings-state"), project, fs::copy_options::recursive);
        // The bindings come from the probe's own configuration, so the ids that the readers hash
        // are those the dev server used when it wrote the state.
        config = wrangler::parse_wrangler_config(project / "wrangler.toml").value();
    }

    test::TmpDir dir;
    fs::path project;
    wrangler::WranglerConfig config;
};

TEST_F(FixtureState, ObjectIdsAreTheFileNamesTheDevServerUses) {
    const fs::path state = project / ".wrangler" / "state" / "v3";
    struct Case {
        const char* kind;
        const char* unique_key;
        const char* name;
        const char* id;
    };
    // Each row holds the kind's directory, the unique key, the object's name and the expected id.
    // The unique key counts twice, as a directory name and as an input of the hash, so the file is
    // kind/unique_key/id.sqlite.
    const Case cases[] = {
        {"d1", "miniflare-D1DatabaseObject", "11111111-2222-3333-4444-555555555555",
         "f023adf8de81e80d62670e09f086149af129cccda34c51f26517069258c53e8c"},
        {"kv", "miniflare-KVNamespaceObject", "kvns0001",
         "db5687a3d8dfe1926c5ea12d28c3f797e0508b6fbe53a87ba0a262f98493b8ed"},
        {"r2", "miniflare-R2BucketObject", "probe-bucket",
         "cd659d9f6268ed799d04dfb0f47622fbbfc1bdcb29f110b18ed33559bb1688bd"},
        {"secrets-store", "miniflare-secrets-store-KVNamespaceObject", "store0001",
         "2474b7608967b1dc504890167a48f6161bb3203e53cf689f908360042a126876"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durable_object_id_hex(c.unique_key, c.name), c.id) << c.name;
        EXPECT_EQ(miniflare_object_sqlite(state / c.kind / c.unique_key, c.unique_key, c.name),
                  state / c.kind / c.unique_key / (std::string(c.id) + ".sqlite"))
            << c.name;
    }
    // Differs from the stored "kvns0001" in the case of one letter. The name is hashed as it
    // stands, so this gives another id, and no file has that name.
    EXPECT_FALSE(miniflare_object_sqlite(state / "kv" / "miniflare-KVNamespaceObject", "miniflare-KVNamespaceObject",
                                         "Kvns0001"));
    // A directory where the file would be is no file.
    const auto kv_dir = state / "kv" / "miniflare-KVNamespaceObject";
    // The directory gets exactly the name the lookup works out for "dir", so a check for mere
    // existence would wrongly accept it.
    fs::create_directory(kv_dir / (durable_object_id_hex("miniflare-KVNamespaceObject", "dir") + ".sqlite"));
    EXPECT_FALSE(miniflare_object_sqlite(kv_dir, "miniflare-KVNamespaceObject", "dir"));
}

// The dev server holding a writer's exclusive lock: a read waits its busy
// timeout, then fails.
TEST_F(FixtureState, AReadBlockedByAWriterFailsAfterTheBusyTimeout) {
    const auto& db = config.d1_databases.at(0);
    // The file is found by the same lookup the reader uses, so the lock below lands on the
    // database that d1_list_tables opens.
    const auto file = find_d1_db(StateRoot::of(project).value(), db).value();
    auto writer = sqlite::Database::open(file, sqlite::Database::default_flags()).value();
    // In WAL mode a writer does not block readers and the read below would succeed. With a
    // rollback journal, BEGIN EXCLUSIVE keeps other connections from reading.
    ASSERT_TRUE(writer.exec("PRAGMA journal_mode=DELETE"));
    ASSERT_TRUE(writer.exec("BEGIN EXCLUSIVE"));
    const auto started = std::chrono::steady_clock::now();
    const auto read = LocalBindings::d1_list_tables(project, db);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display().rfind("SQLite error: ", 0), 0U) << read.error().display();
    // The lower bound rules out a read that gives up at once without waiting. The wide upper bound
    // leaves room for a slow machine, yet still catches a wait that is repeated many times over.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(15));
    ASSERT_TRUE(writer.exec("ROLLBACK"));
}

TEST_F(FixtureState, D1KvAndR2AsTheDevServerWroteThem) {
    const auto& db = config.d1_databases.at(0);
    // The sql member is the CREATE statement as the database stores it. The raw string needs its x
    // delimiter because the text itself holds a parenthesis followed by a quote, after "data
    // BLOB", which would end a plain raw string there.
    EXPECT_EQ(compact(LocalBindings::d1_list_tables(project, db).value()),
              R"x([{"name":"users","sql":"CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', )x"
              R"x(data BLOB)","row_count":1}])x");
    const auto schema = LocalBindings::d1_table_schema(project, db, "users").value();
    ASSERT_EQ(schema.size(), 3U);
    EXPECT_TRUE(schema[0].primary_key);
    EXPECT_TRUE(schema[1].not_null);
    // A default is reported as the SQL expression in the schema, so the quotes belong to the
    // value.
    EXPECT_EQ(schema[1].default_value, "'x'");
    const auto file = find_d1_db(StateRoot::of(project).value(), db).value();
    EXPECT_EQ(file.filename(), "f023adf8de81e80d62670e09f086149af129cccda34c51f26517069258c53e8c.sqlite");
    EXPECT_EQ(d1_size_bytes(project, db), fs::file_size(file));

    const auto& kv = config.kv_namespaces.at(0);
    // No prefix, offset 0, limit 10. total_count counts the matching keys and not the page, so the
    // two agree here because both keys fit on one page.
    const auto keys = LocalBindings::kv_list_keys(project, kv, std::nullopt, 0, 10).value();
    EXPECT_EQ(keys.total_count, 2U);
    ASSERT_EQ(keys.keys.size(), 2U);
    EXPECT_EQ(keys.keys[0].key, "greeting");
    EXPECT_EQ(compact(keys.keys[0].metadata), R"({"m":1})");
    EXPECT_EQ(keys.keys[0].expiration, 2000000000000);
    EXPECT_TRUE(keys.keys[0].has_value);
    EXPECT_EQ(keys.keys[1].key, "plain");
    EXPECT_EQ(LocalBindings::kv_get_entry(project, kv, "greeting").value().value, "hello");
    // The store exists but the key does not, so the message names binding and key together. For a
    // missing store it would name the binding alone.
    EXPECT_EQ(LocalBindings::kv_get_entry(project, kv, "k").error().display(),
              "no local data found for binding 'CACHE:k' (has wrangler dev been run?)");
    // A prefix matches without regard to ASCII case, so "GR" finds "greeting".
    EXPECT_EQ(LocalBindings::kv_list_keys(project, kv, "GR", 0, 10).value().keys.at(0).key, "greeting");

    const auto& r2 = config.r2_buckets.at(0);
    const auto objects = LocalBindings::r2_list_objects(project, r2, std::nullopt, 0, 10).value();
    ASSERT_EQ(objects.objects.size(), 1U);
    EXPECT_EQ(objects.objects[0].key, "dir/file.txt");
    EXPECT_EQ(objects.objects[0].size, 7U);
    EXPECT_EQ(compact(objects.objects[0].http_metadata), R"({"contentType":"text/plain"})");
    EXPECT_EQ(compact(objects.objects[0].custom_metadata), R"({"c":"d"})");
    EXPECT_EQ(LocalBindings::r2_get_object_data(project, r2, "dir/file.txt").value(), "r2 body");
    // The summary pairs the object count with the sum of the sizes: one object, and the 7 bytes of
    // "r2 body".
    EXPECT_EQ(r2_summary(project, r2), (R2Summary{1, 7}));
}

TEST_F(FixtureState, DurableObjectsWorkflowsAndSecrets) {
    const auto& counter = config.durable_objects->bindings.at(0);
    // The Worker's name is passed because it is part of the directory and of the unique key:
    // Worker "probe" and class Counter give "probe-Counter", the key hashed below.
    const auto instances = LocalBindings::do_list_instances(project, counter, config.name).value();
    ASSERT_EQ(instances.size(), 2U);
    EXPECT_EQ(instances[0].name, "alpha");
    EXPECT_EQ(instances[0].id, durable_object_id_hex("probe-Counter", "alpha"));
    EXPECT_EQ(instances[0].db_path.parent_path().filename(), "probe-Counter");
    EXPECT_TRUE(instances[0].alarm_at.has_value());
    // An instance with no recorded name is still listed, after the named one, and can be told by
    // its id alone.
    EXPECT_EQ(instances[1].name, std::nullopt);
    const auto storage = LocalBindings::do_list_storage(project, counter, config.name, instances[0].id, 0, 10).value();
    EXPECT_EQ(storage.total_count, 2U);
    ASSERT_EQ(storage.entries.size(), 2U);
    EXPECT_EQ(storage.entries[0].key, "hello");
    EXPECT_EQ(storage.entries[1].key, "n");
    // A stored value that is not decoded is shown as a placeholder with its length, so a page
    // stays valid JSON whatever bytes the object stored.
    EXPECT_EQ(compact(storage.entries[1].value), R"("[blob: 4 bytes]")");

    const auto& flow = config.workflows.at(0);
    const auto listed = LocalBindings::workflow_list_instances(project, flow).value();
    ASSERT_EQ(listed.total_count, 1U);
    EXPECT_EQ(listed.instances[0].status, WorkflowInstanceStatus::Completed);
    EXPECT_EQ(listed.instances[0].step_count, 3U);
    EXPECT_EQ(listed.instances[0].params_summary, R"({"p":1})");
    // The file is named by the object id of the instance id; the detail is
    // found by either.
    const auto by_id = LocalBindings::workflow_instance_detail(project, flow, "wf-instance-1");
    ASSERT_TRUE(by_id) << by_id.error().display();
    // The listing knows an instance by its file's stem. A hash cannot be turned back into
    // "wf-instance-1", so both forms of the id have to lead to the same steps.
    const auto by_stem = LocalBindings::workflow_instance_detail(project, flow, listed.instances[0].instance_id);
    ASSERT_TRUE(by_stem);
    EXPECT_EQ(compact(by_id->steps), compact(by_stem->steps));
    ASSERT_EQ(by_id->steps.size(), 3U);
    EXPECT_EQ(by_id->steps[0].step_name, "first step");
    EXPECT_EQ(by_id->steps[0].status, WorkflowStepStatus::Completed);
    EXPECT_EQ(compact(by_id->steps[0].result), R"({"ok":1})");
    EXPECT_EQ(compact(by_id->steps[0].config["timeout"]), R"("10 minutes")");
    EXPECT_EQ(by_id->steps[1].step_name, "nap");
    EXPECT_EQ(by_id->steps[1].step_type, WorkflowStepType::Sleep);
    EXPECT_EQ(by_id->steps[1].status, WorkflowStepStatus::Completed);
    // Both times are optional, so they must be known to be set before the next line dereferences
    // them.
    ASSERT_TRUE(by_id->steps[1].started_at_ms && by_id->steps[1].ended_at_ms);
    EXPECT_GE(*by_id->steps[1].ended_at_ms - *by_id->steps[1].started_at_ms, 1000);
    EXPECT_EQ(compact(by_id->steps[2].result), R"("done")");
    EXPECT_EQ(LocalBindings::workflow_instance_detail(project, flow, "wf-missing").error().display(),
              "no local data found for binding 'FLOW:wf-missing' (has wrangler dev been run?)");

    EXPECT_EQ(LocalBindings::secrets_store_get(project, "store0001", "api_key").value().value, "probe-secret-value");

    // Gathers the counts for all bindings in one call. They must agree with what the single
    // readers return above and in the test before, and the one workflow instance is completed, so
    // none is running.
    const auto summary = binding_summary(project, config);
    EXPECT_EQ(summary.d1.at(0).table_count, 1U);
    EXPECT_EQ(summary.kv.at(0).key_count, 2U);
    EXPECT_EQ(summary.r2.at(0).object_count, 1U);
    EXPECT_EQ(summary.r2.at(0).size_bytes, 7U);
    EXPECT_EQ(summary.secrets.at(0).secret_count, 1U);
    EXPECT_EQ(summary.workflows.at(0).instance_count, 1U);
    EXPECT_EQ(summary.workflows.at(0).running_count, 0U);
}

} // namespace
} // namespace tolvex::bindings
