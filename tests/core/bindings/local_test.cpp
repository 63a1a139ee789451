// Reading a Worker's local binding state from files laid out the way the
// Workers dev server lays them out (made here with SQLite).

#include "core/bindings/local.hpp"

#include "core/base/shared_library.hpp"
#include "core/wrangler/config.hpp"
#include "generated/sonames.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>

#include <map>

namespace tolvex::bindings {
namespace {

namespace fs = std::filesystem;

// A database file made (with its parent directories) and filled by `sql`.
void make_store(const fs::path& path, const std::string& sql) {
    // SQLite creates a missing database file but not the directories above it, so these have to
    // come first.
    fs::create_directories(path.parent_path());
    auto db = sqlite::Database::open(path, sqlite::Database::default_flags()).value();
    // A failed ASSERT leaves this function but not the test that called it. The SQL is printed so
    // that a mistake in a test's own setup can be told from a reader's failure.
    ASSERT_TRUE(db.exec(sql)) << sql;
}

// The path at which the readers look for an object's database. It uses the same hash function as
// they do, so these tests check the layout, while the hash itself is checked against recorded ids
// in the fixture tests.
fs::path object_file(const fs::path& state, const std::string& kind, const std::string& unique_key,
                     const std::string& name) {
    return state / kind / unique_key / (durable_object_id_hex(unique_key, name) + ".sqlite");
}

// Serves both as the value compared and as the message of a failed assertion. An unexpected
// success gives "(ok)", so a test that expects an error fails with a readable difference instead
// of asking a good result for its error.
std::string error_text(const auto& result) {
    return result ? std::string("(ok)") : result.error().display();
}

// The SQLite calls that watch the statements of connections the readers
// open themselves.
struct TraceHooks {
    // Each member has the name of the function it points to, so the leading :: is needed to mean
    // the global function and not the member. decltype does not evaluate its operand, so the
    // header's signatures are used without a call or a link to SQLite.
    decltype(&::sqlite3_auto_extension) sqlite3_auto_extension = nullptr;
    decltype(&::sqlite3_cancel_auto_extension) sqlite3_cancel_auto_extension = nullptr;
    decltype(&::sqlite3_trace_v2) sqlite3_trace_v2 = nullptr;
};

// SQLite keeps its list of automatic extensions inside the loaded library. The hooks therefore
// have to be bound from the same library that the readers open their connections with, or they
// would see none of them.
const TraceHooks& trace_hooks() {
    return required_library_table<TraceHooks>(kSqliteSoname, [](SharedLibrary& lib, TraceHooks& t) {
        TOLVEX_BIND(lib, t, sqlite3_auto_extension);
        TOLVEX_BIND(lib, t, sqlite3_cancel_auto_extension);
        TOLVEX_BIND(lib, t, sqlite3_trace_v2);
    });
}

// The dev server's writes landing between a reader's statements: while it
// lives, each connection opened in the process runs `write` just before
// every statement that follows its first COUNT (the writer's own
// connection, opened before, is not watched). A reader whose statements do
// not share one read transaction counts one state of a table and reads its
// rows from another.
class WritesBetweenStatements {
public:
    explicit WritesBetweenStatements(std::function<void()> write) : write_(std::move(write)) {
        // Set before the hook is registered, because on_open reads it for each connection opened
        // from then on.
        active_ = this;
        // The API takes a plain function without arguments, but SQLite calls it with the
        // connection, an error slot and its API table, which is why the pointer is cast.
        // Cancelling works by comparing pointers, so the destructor has to pass the same one.
        trace_hooks().sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
    }
    // The hook goes first and the pointer after it, so no connection is opened with a null context
    // in between. Connections already traced keep the address of this object, so they have to be
    // closed before it ends.
    ~WritesBetweenStatements() {
        trace_hooks().sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_open));
        active_ = nullptr;
    }
    // active_ and the traced connections hold this object's address, which a copy would not share.
    WritesBetweenStatements(const WritesBetweenStatements&) = delete;
    WritesBetweenStatements& operator=(const WritesBetweenStatements&) = delete;

    // Lets a test prove that writes did land during the read. Without any, agreement between count
    // and page would show nothing.
    int writes() const { return writes_; }

private:
    static int on_open(sqlite3* db, const char** /*error*/, const void* /*api*/) {
        // SQLITE_TRACE_STMT reports a statement as it starts to run, before it reads anything, and
        // that is the gap in which a write can land. A return value other than SQLITE_OK would
        // make the open itself fail.
        trace_hooks().sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, active_);
        return SQLITE_OK;
    }
    static int on_statement(unsigned /*type*/, void* context, void* /*statement*/, void* text) {
        auto* self = static_cast<WritesBetweenStatements*>(context);
        // The flag is tested before it is updated, so the COUNT statement itself triggers no write
        // but the next statement does. With BEGIN, COUNT, SELECT the write lands just before the
        // SELECT. The limit of five keeps the table small however many statements a reader runs.
        if (self->counted_ && self->writes_ < 5) {
            ++self->writes_;
            // Runs on the writer's connection. That one is not traced, so the write does not come
            // back into this callback.
            self->write_();
        }
        // Once set, the flag stays set, and it is shared by the connections opened while the
        // object lives. For this event the last argument is the SQL text of the statement.
        self->counted_ = self->counted_ || std::string_view(static_cast<const char*>(text)).find("COUNT(") !=
                                                   std::string_view::npos;
        return 0;
    }

    // An automatic extension is given no context of its own, so the object has to be reached
    // through a static. For that reason no more than one may live at a time.
    static inline WritesBetweenStatements* active_ = nullptr;
    std::function<void()> write_;
    bool counted_ = false;
    int writes_ = 0;
};

class LocalState : public ::testing::Test {
protected:
    // Works out the path but creates nothing, so each test starts from a project without any state
    // and makes just the stores it needs.
    void SetUp() override { state = dir / ".wrangler" / "state" / "v3"; }

    test::TmpDir dir;
    fs::path state;
    // Error messages use the binding name, "DB", while the files are found by the database id,
    // "db-id". The members are not const, so a test can change one, as the KV test does with its
    // preview id.
    wrangler::D1Binding d1{"DB", "app", "db-id", std::nullopt, std::nullopt, std::nullopt};
    wrangler::KvBinding kv{"CACHE", "kv-id", std::nullopt, std::nullopt};
    wrangler::R2Binding r2{"FILES", "bucket", std::nullopt, std::nullopt, std::nullopt};
};

TEST(LocalStateHelpers, QuotingPatternsAndObjectIds) {
    // A quote inside an identifier is doubled, so a table name that contains one stays a single
    // identifier in the SQL.
    EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
    // The percent sign, the underscore and the backslash are escaped, then an open % is added. An
    // empty prefix becomes "%", which matches every key. LIKE has no escape character by default,
    // so a query using this pattern has to name the backslash in an ESCAPE clause.
    EXPECT_EQ(like_prefix_pattern("50%_off\\"), "50\\%\\_off\\\\%");
    EXPECT_EQ(like_prefix_pattern(""), "%");
    const auto id = durable_object_id_hex("miniflare-KVNamespaceObject", "kv-id");
    EXPECT_EQ(id.size(), 64U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id, durable_object_id_hex("miniflare-KVNamespaceObject", "kv-id"));
    // Both inputs count, and so does their case: another spelling of the name or another unique
    // key gives another id, and with it another file.
    EXPECT_NE(id, durable_object_id_hex("miniflare-KVNamespaceObject", "KV-id"));
    EXPECT_NE(id, durable_object_id_hex("miniflare-R2BucketObject", "kv-id"));
    // The second half is the MAC of the first.
    EXPECT_NE(id.substr(0, 32), id.substr(32));
    for (const auto* hidden : {"_mf_x", "_cf_KV", "sqlite_sequence", "d1_migrations"}) {
        EXPECT_TRUE(is_hidden_d1_table(hidden)) << hidden;
    }
    // A name that merely starts like d1_migrations, in other letters, is a user's table and stays
    // visible.
    EXPECT_FALSE(is_hidden_d1_table("D1_notes"));
}

TEST_F(LocalState, MissingProjectsAndStoresAreReportedByName) {
    EXPECT_EQ(error_text(LocalBindings::d1_list_tables(dir / "nope", d1)),
              "project directory not found: " + (dir / "nope").string());
    // A regular file is refused with the same words as a missing path, so it is not enough for the
    // path to exist.
    test::write_text(dir / "file", "x");
    EXPECT_EQ(error_text(LocalBindings::kv_list_keys(dir / "file", kv, std::nullopt, 0, 10)),
              "project directory not found: " + (dir / "file").string());
    EXPECT_EQ(error_text(LocalBindings::d1_list_tables(dir.path(), d1)),
              "no local data found for binding 'DB' (has wrangler dev been run?)");
    // With no store at all the message names the binding alone. The key "k" is added once the
    // store is found but the key is not.
    EXPECT_EQ(error_text(LocalBindings::kv_get_entry(dir.path(), kv, "k")),
              "no local data found for binding 'CACHE' (has wrangler dev been run?)");
    EXPECT_EQ(error_text(LocalBindings::r2_get_object_data(dir.path(), r2, "k")),
              "no local data found for binding 'FILES' (has wrangler dev been run?)");
    // A fallback directory holding only the dev server's metadata file.
    make_store(state / "kv" / "kv-id" / "metadata.sqlite", "CREATE TABLE m (x)");
    // metadata.sqlite is the one database in the directory, and the lookup must pass it over
    // instead of taking the first .sqlite file it meets.
    EXPECT_FALSE(find_kv_db(StateRoot::of(dir.path()).value(), kv));
}

TEST_F(LocalState, D1TablesSchemasAndPages) {
    // The tables cover a name with a quote in it, a column without a type, a blob, a null,
    // internal tables that must stay hidden, and a view, which is not a table.
    make_store(object_file(state, "d1", "miniflare-D1DatabaseObject", "db-id"),
               "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL DEFAULT 'hi', untyped, score REAL);"
               "CREATE TABLE \"odd\"\"name\" (x);"
               "CREATE TABLE D1_visible (x);"
               "CREATE TABLE _cf_KV (k); CREATE TABLE d1_migrations (id); CREATE TABLE _mf_x (y);"
               "CREATE VIEW recent AS SELECT * FROM notes;"
               "INSERT INTO notes VALUES (1, 'first', NULL, 1.5), (2, 'second', x'ff00ff', NULL),"
               " (3, 'third', 'text', -2);"
               "INSERT INTO \"odd\"\"name\" VALUES (7);");
    auto tables = LocalBindings::d1_list_tables(dir.path(), d1);
    ASSERT_TRUE(tables) << error_text(tables);
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    for (const auto& t : *tables) {
        listed.emplace_back(t.name, t.row_count);
    }
    // Sorted by name and not by creation, since D1_visible was made last. The three internal
    // tables and the view are left out.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {"D1_visible", 0}, {"notes", 3}, {"odd\"name", 1}}));

    auto schema = LocalBindings::d1_table_schema(dir.path(), d1, "notes");
    ASSERT_TRUE(schema) << error_text(schema);
    ASSERT_EQ(schema->size(), 4U);
    // The fields are name, type, not-null, default and primary key. A primary key does not set the
    // not-null flag, which reflects just what the schema declares, and a column declared without a
    // type gets an empty one.
    EXPECT_EQ((*schema)[0], (D1ColumnInfo{"id", "INTEGER", false, std::nullopt, true}));
    EXPECT_EQ((*schema)[1], (D1ColumnInfo{"body", "TEXT", true, "'hi'", false}));
    EXPECT_EQ((*schema)[2], (D1ColumnInfo{"untyped", "", false, std::nullopt, false}));

    // Offset 1 and limit 5 give the second and third rows, while total_count stays at the three
    // rows of the whole table.
    auto page = LocalBindings::d1_query_table(dir.path(), d1, "notes", 1, 5);
    ASSERT_TRUE(page) << error_text(page);
    EXPECT_EQ(page->total_count, 3U);
    // json::Value sorts the members, so data_type comes before name here, unlike the OrderedValue
    // output used for the rows.
    EXPECT_EQ(json::to_compact(json::write<json::Value>(page->columns)),
              R"([{"data_type":"INTEGER","name":"id"},{"data_type":"TEXT","name":"body"},)"
              R"({"data_type":"","name":"untyped"},{"data_type":"REAL","name":"score"}])");
    // A row is a list of name and value pairs, which keeps the columns in table order. The three
    // bytes ff00ff become a placeholder, and the -2 that was inserted reads as -2.0 because the
    // column has REAL affinity.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(page->rows)),
              R"([{"columns":[["id",2],["body","second"],["untyped","[blob: 3 bytes]"],["score",null]]},)"
              R"({"columns":[["id",3],["body","third"],["untyped","text"],["score",-2.0]]}])");
    // The quote in the name has to survive both the check that the table exists and the SQL built
    // from it. An offset past the end is no error: the page is empty and the total still says 1.
    auto beyond = LocalBindings::d1_query_table(dir.path(), d1, "odd\"name", 9, 5);
    ASSERT_TRUE(beyond) << error_text(beyond);
    EXPECT_TRUE(beyond->rows.empty());
    EXPECT_EQ(beyond->total_count, 1U);

    // SQLite's integers are signed 64-bit: a larger limit or offset is taken
    // as the largest signed one, so it still pages (every row, or none).
    constexpr std::uint64_t kSignedMax = 9223372036854775807ULL;
    // Taken over as signed numbers, kSignedMax + 1 would become the lowest 64-bit value and
    // UINT64_MAX would become -1.
    for (const std::uint64_t limit : {kSignedMax, kSignedMax + 1, UINT64_MAX}) {
        auto widest = LocalBindings::d1_query_table(dir.path(), d1, "notes", 0, limit);
        ASSERT_TRUE(widest) << error_text(widest);
        EXPECT_EQ(widest->rows.size(), widest->total_count) << limit;
    }
    // SQLite treats a negative OFFSET as zero, so UINT64_MAX carried over as -1 would return all
    // three rows instead of none.
    for (const std::uint64_t offset : {kSignedMax, UINT64_MAX}) {
        auto past = LocalBindings::d1_query_table(dir.path(), d1, "notes", offset, UINT64_MAX);
        ASSERT_TRUE(past) << error_text(past);
        EXPECT_TRUE(past->rows.empty());
        EXPECT_EQ(past->total_count, 3U);
    }

    // A view, a name in the wrong case and an unknown name are all refused alike. SQLite itself
    // would accept NOTES for notes, so the name has to be compared exactly before it is queried.
    for (const auto* missing : {"recent", "NOTES", "nothing"}) {
        EXPECT_EQ(error_text(LocalBindings::d1_query_table(dir.path(), d1, missing, 0, 5)),
                  std::string("table not found: ") + missing);
    }
    // The database's own directory wins over the object file.
    make_store(state / "d1" / "db-id" / "db.sqlite", "CREATE TABLE other (x)");
    EXPECT_EQ(LocalBindings::d1_list_tables(dir.path(), d1).value().front().name, "other");
}

TEST_F(LocalState, KvKeysEntriesAndPrefixes) {
    // With a preview id set, both the object file and the blob directory are found by that id
    // instead of the main one.
    kv.preview_id = "kv-preview";
    // The keys 50%_off and 50xxoff differ where an unescaped pattern would match both. Apple has
    // no blob id at all, apricot names a blob with no file, and bin holds bytes that are not
    // UTF-8.
    make_store(object_file(state, "kv", "miniflare-KVNamespaceObject", "kv-preview"),
               "CREATE TABLE _mf_entries (key TEXT PRIMARY KEY, blob_id TEXT, expiration INTEGER, metadata TEXT);"
               "INSERT INTO _mf_entries VALUES ('50%_off', 'b1', 1700000000, '{\"a\":1}'),"
               " ('50xxoff', 'b2', NULL, 'not json'), ('Apple', NULL, NULL, NULL), ('apricot', 'gone', NULL, NULL),"
               " ('bin', 'b3', NULL, NULL);");
    // Under the main id: never looked at while a preview id is set.
    make_store(object_file(state, "kv", "miniflare-KVNamespaceObject", "kv-id"), "CREATE TABLE _mf_entries (x)");
    // Values do not lie beside the database. They are files in the blobs directory under the
    // namespace id, named by the row's blob_id.
    test::write_text(state / "kv" / "kv-preview" / "blobs" / "b1", "half price");
    test::write_text(state / "kv" / "kv-preview" / "blobs" / "b2", "");
    test::write_text(state / "kv" / "kv-preview" / "blobs" / "b3", std::string("\xff\xfe", 2));

    // Without escaping, the pattern 50%_% would match 50xxoff too and the total would be 2.
    auto literal = LocalBindings::kv_list_keys(dir.path(), kv, std::string("50%_"), 0, 10);
    ASSERT_TRUE(literal) << error_text(literal);
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*literal)),
              R"({"keys":[{"key":"50%_off","expiration":1700000000,"metadata":{"a":1},"has_value":true}],)"
              R"("total_count":1})");
    // Both "Apple" and "apricot" match "AP". Neither has a value: one row has a null blob id, the
    // other names a file that does not exist.
    auto any_case = LocalBindings::kv_list_keys(dir.path(), kv, std::string("AP"), 0, 10).value();
    ASSERT_EQ(any_case.keys.size(), 2U);
    EXPECT_FALSE(any_case.keys[0].has_value);
    EXPECT_FALSE(any_case.keys[1].has_value);
    // A limit of 0 is a way to ask for the count alone: no keys come back, but all five are
    // counted.
    auto count_only = LocalBindings::kv_list_keys(dir.path(), kv, std::nullopt, 0, 0).value();
    EXPECT_TRUE(count_only.keys.empty());
    EXPECT_EQ(count_only.total_count, 5U);
    auto past_end = LocalBindings::kv_list_keys(dir.path(), kv, std::nullopt, 5, 10).value();
    EXPECT_TRUE(past_end.keys.empty());
    EXPECT_EQ(past_end.total_count, 5U);

    auto entry = LocalBindings::kv_get_entry(dir.path(), kv, "50xxoff");
    ASSERT_TRUE(entry) << error_text(entry);
    // The value is written as an array of bytes, so an empty one is [] and not an empty string.
    // Metadata that does not parse as JSON reads as null and does not fail the entry.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*entry)),
              R"({"key":"50xxoff","value":[],"expiration":null,"metadata":null})");
    // Bytes that are not valid UTF-8 come back unchanged, unlike a secret's value, in which they
    // are replaced.
    EXPECT_EQ(LocalBindings::kv_get_entry(dir.path(), kv, "bin").value().value, std::string("\xff\xfe", 2));
    // A missing blob reads as an empty value and not as an error. The has_value flag of the
    // listing is what tells that its file is absent.
    EXPECT_EQ(LocalBindings::kv_get_entry(dir.path(), kv, "apricot").value().value, "");
    EXPECT_EQ(error_text(LocalBindings::kv_get_entry(dir.path(), kv, "k")),
              "no local data found for binding 'CACHE:k' (has wrangler dev been run?)");
}

// A count and the page it counts come from one state of the file, though the
// dev server writes rows between the reader's statements.
TEST_F(LocalState, CountsAndPagesAgreeWhileTheDevServerWrites) {
    // Each read returns the reported total and the number of rows on the page, so one loop can
    // check both readers.
    struct Case {
        fs::path file;
        std::string schema;
        std::string insert;
        std::function<std::pair<std::uint64_t, std::size_t>()> read;
    };
    // The limit of 100 is far above the two first rows plus five writes, so a full page cannot
    // hide a difference. The inserted rows get a generated id or a random key, so the same
    // statement can run again without breaking the primary key.
    const std::vector<Case> cases = {
        {object_file(state, "d1", "miniflare-D1DatabaseObject", "db-id"), "CREATE TABLE notes (id INTEGER PRIMARY KEY)",
         "INSERT INTO notes DEFAULT VALUES",
         [&] {
             auto page = LocalBindings::d1_query_table(dir.path(), d1, "notes", 0, 100).value();
             return std::pair(page.total_count, page.rows.size());
         }},
        {object_file(state, "kv", "miniflare-KVNamespaceObject", "kv-id"),
         "CREATE TABLE _mf_entries (key TEXT PRIMARY KEY, blob_id TEXT, expiration INTEGER, metadata TEXT)",
         "INSERT INTO _mf_entries (key) VALUES (hex(randomblob(8)))",
         [&] {
             auto page = LocalBindings::kv_list_keys(dir.path(), kv, std::nullopt, 0, 100).value();
             return std::pair(page.total_count, page.keys.size());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        // WAL lets the writer commit while a reader holds its snapshot; with a rollback journal
        // the two would block each other. The mode is stored in the file, so connections opened
        // later use it too. The two inserts give the reader rows to count from the start.
        make_store(c.file, c.schema + "; PRAGMA journal_mode=WAL; " + c.insert + "; " + c.insert);
        auto writer = sqlite::Database::open(c.file, sqlite::Database::default_flags()).value();
        // Declared outside the block so that it is compared after the hook has been removed.
        std::pair<std::uint64_t, std::size_t> read;
        {
            // The watch begins after the writer is open and ends before the second reading, so
            // that later reading runs undisturbed and sees a settled table.
            WritesBetweenStatements writes([&] { ASSERT_TRUE(writer.exec(c.insert)); });
            read = c.read();
            // Guards against an empty success: if no write landed during the read, equal numbers
            // would prove nothing.
            EXPECT_GT(writes.writes(), 0);
        }
        EXPECT_EQ(read.first, read.second);
        // What was written meanwhile is there for the next reading.
        const auto after = c.read();
        EXPECT_EQ(after.first, after.second);
        // The writes were committed and merely hidden from the first snapshot. With three writes,
        // for example, the first reading gives 2 and 2 and this one 5 and 5.
        EXPECT_GT(after.first, read.first);
    }
}

TEST_F(LocalState, R2ObjectsAndBodies) {
    // The rows differ in one point each: a time in whole seconds, a time with milliseconds and
    // unreadable metadata, a negative size, and a blob id without a file.
    make_store(object_file(state, "r2", "miniflare-R2BucketObject", "bucket"),
               "CREATE TABLE _mf_objects (key TEXT PRIMARY KEY, blob_id TEXT, size INTEGER, etag TEXT,"
               " uploaded INTEGER, http_metadata TEXT, custom_metadata TEXT);"
               "INSERT INTO _mf_objects VALUES ('a.txt', 'o1', 5, 'e1', 1714558830000, '{}', '{\"k\":\"v\"}'),"
               " ('b.txt', 'o2', 3, 'e2', 1714558830123, 'bad', '{}'), ('broken', 'o3', -1, 'e3', 0, '{}', '{}'),"
               " ('lost', 'nowhere', 1, 'e4', 0, '{}', '{}');");
    test::write_text(state / "r2" / "bucket" / "blobs" / "o1", "hello");

    auto listed = LocalBindings::r2_list_objects(dir.path(), r2, std::nullopt, 0, 2);
    ASSERT_TRUE(listed) << error_text(listed);
    // The stored milliseconds become a UTC time, with a fraction just where there is one:
    // 1714558830000 ends in 30 and 1714558830123 in 30.123. Unreadable metadata becomes null,
    // which keeps it apart from an empty object. The total counts all four rows although the page
    // holds two.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*listed)),
              R"({"objects":[{"key":"a.txt","size":5,"etag":"e1","uploaded":"2024-05-01T10:20:30+00:00",)"
              R"("http_metadata":{},"custom_metadata":{"k":"v"}},{"key":"b.txt","size":3,"etag":"e2",)"
              R"("uploaded":"2024-05-01T10:20:30.123+00:00","http_metadata":null,"custom_metadata":{}}],)"
              R"("total_count":4})");
    // The row with size -1 is left out, since the size is reported as an unsigned number. It is
    // still part of the total, so a page can hold fewer objects than the total suggests.
    EXPECT_EQ(LocalBindings::r2_list_objects(dir.path(), r2, std::nullopt, 0, 10).value().objects.size(), 3U);
    EXPECT_EQ(LocalBindings::r2_get_object_data(dir.path(), r2, "a.txt").value(), "hello");
    // A body whose file is missing is an error that names the path, whereas a KV value in the same
    // state reads as empty.
    EXPECT_EQ(error_text(LocalBindings::r2_get_object_data(dir.path(), r2, "lost")),
              "blob not found: " + (state / "r2" / "bucket" / "blobs" / "nowhere").string());
    EXPECT_EQ(error_text(LocalBindings::r2_get_object_data(dir.path(), r2, "x")),
              "no local data found for binding 'FILES:x' (has wrangler dev been run?)");
}

TEST_F(LocalState, SecretsAreCreatedListedReadAndDeleted) {
    // Listing does not create a store. The first create below makes the database, its table and
    // the blob directory.
    EXPECT_EQ(error_text(LocalBindings::secrets_store_list(dir.path(), "store", 0, 10)),
              "no local data found for binding 'secrets-store:store' (has wrangler dev been run?)");

    auto first = LocalBindings::secrets_store_create(dir.path(), "store", "API_KEY", "one");
    ASSERT_TRUE(first) << error_text(first);
    const auto db_path = state / "secrets-store" / "miniflare-secrets-store-KVNamespaceObject" /
                         (durable_object_id_hex("miniflare-secrets-store-KVNamespaceObject", "store") + ".sqlite");
    ASSERT_TRUE(fs::is_regular_file(db_path));
    {
        auto db = sqlite::Database::open(db_path, sqlite::Database::default_flags()).value();
        // The expiration index has to be made together with the table, so that a store first
        // created here has the layout the dev server expects.
        EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name='_mf_entries_expiration_idx'").value(), 1);
    }
    const auto blobs = state / "secrets-store" / "store" / "blobs";
    ASSERT_EQ(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()), 1);
    // Blob files are not named after the secret, so the name is read from the directory. This is
    // sound because the assertion above has shown that it holds exactly one file.
    const auto value_file = fs::directory_iterator(blobs)->path();
    EXPECT_EQ(test::read_text(value_file), "one");
    // A secret's value is its owner's alone.
    EXPECT_EQ(fs::status(value_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Creating a secret under an existing name replaces its entry and gives it a new id. The byte
    // 0xff is not valid UTF-8 and is there for the reading further down.
    auto second = LocalBindings::secrets_store_create(dir.path(), "store", "API_KEY", std::string("tw\xffo", 4));
    ASSERT_TRUE(second) << error_text(second);
    EXPECT_NE(second->secret_id, first->secret_id);
    // The replacing value gets a blob file of its own, beside the first one.
    EXPECT_EQ(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()), 2);
    ASSERT_TRUE(LocalBindings::secrets_store_create(dir.path(), "store", "B", "b"));
    {
        auto db = sqlite::Database::open(db_path, sqlite::Database::default_flags()).value();
        // These rows are written past the API to get metadata that it would not write: text that
        // is not JSON, and a uuid that is a number.
        ASSERT_TRUE(db.exec("INSERT INTO _mf_entries VALUES ('C', 'gone', NULL, 'not json'),"
                            " ('D', 'gone', NULL, '{\"uuid\":7}')"));
    }

    auto listed = LocalBindings::secrets_store_list(dir.path(), "store", 0, 10);
    ASSERT_TRUE(listed) << error_text(listed);
    EXPECT_EQ(listed->total_count, 4U);
    ASSERT_EQ(listed->secrets.size(), 4U);
    // API_KEY appears once, with the id of its second creation. C and D have no usable uuid, so
    // they are listed with an empty id instead of failing the page.
    EXPECT_EQ(listed->secrets[0], (SecretInfo{"API_KEY", second->secret_id}));
    EXPECT_EQ(listed->secrets[2], (SecretInfo{"C", ""}));
    EXPECT_EQ(listed->secrets[3], (SecretInfo{"D", ""}));
    EXPECT_TRUE(LocalBindings::secrets_store_list(dir.path(), "store", 0, 0).value().secrets.empty());
    EXPECT_TRUE(LocalBindings::secrets_store_list(dir.path(), "store", 9, 5).value().secrets.empty());
    EXPECT_TRUE(LocalBindings::secrets_store_contains(dir.path(), "store", "B").value());
    // Names match exactly here, unlike a KV prefix, which ignores case.
    EXPECT_FALSE(LocalBindings::secrets_store_contains(dir.path(), "store", "b").value());

    // A secret's value is returned as text, so the single byte 0xff becomes the three bytes ef bf
    // bd of the replacement character.
    EXPECT_EQ(LocalBindings::secrets_store_get(dir.path(), "store", "API_KEY").value(),
              (SecretEntry{"API_KEY", second->secret_id, "tw\xef\xbf\xbdo"}));
    EXPECT_EQ(LocalBindings::secrets_store_get(dir.path(), "store", "C").value().value, "");
    EXPECT_EQ(error_text(LocalBindings::secrets_store_get(dir.path(), "store", "E")),
              "no local data found for binding 'secrets-store:store:E' (has wrangler dev been run?)");

    ASSERT_TRUE(LocalBindings::secrets_store_delete(dir.path(), "store", "B"));
    EXPECT_FALSE(LocalBindings::secrets_store_contains(dir.path(), "store", "B").value());
    // Deleting B removed its blob file along with its row: there were three files, and the two of
    // API_KEY remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()), 2);
    // A second delete is reported as missing and is not taken for a success, so a caller can tell
    // whether anything was deleted.
    EXPECT_EQ(error_text(LocalBindings::secrets_store_delete(dir.path(), "store", "B")),
              "no local data found for binding 'secrets-store:store:B' (has wrangler dev been run?)");
}

TEST_F(LocalState, DurableObjectInstancesAndStorage) {
    const wrangler::DurableObjectBinding counter{"COUNTER", "Counter", std::nullopt, std::nullopt};
    const auto classes = state / "do";
    EXPECT_EQ(error_text(LocalBindings::do_list_instances(dir.path(), counter, "app")),
              "no local data found for binding 'COUNTER' (has wrangler dev been run?)");
    // The class directory's metadata file holds alarms by instance id. Such a row does not make an
    // instance: cc has no file of its own and must not be listed.
    make_store(classes / "app-Counter" / "metadata.sqlite",
               "CREATE TABLE _cf_ALARM (actor_id TEXT, scheduled_time INTEGER);"
               "INSERT INTO _cf_ALARM VALUES ('aa', 5000000000), ('bb', 7000000000), ('cc', NULL);");
    // Only the Worker-named directory is looked at while it exists.
    make_store(classes / "Counter" / "zz.sqlite", "CREATE TABLE x (y)");
    // The directory exists, so the answer is an empty list and not an error, and metadata.sqlite
    // is not taken for an instance.
    EXPECT_TRUE(LocalBindings::do_list_instances(dir.path(), counter, "app").value().empty());
    // Without a Worker name there is no prefix, so the directory named by the class alone is read.
    EXPECT_EQ(LocalBindings::do_list_instances(dir.path(), counter, "").value().front().id, "zz");

    // Writes an instance whose id is the file's stem and whose name is kept in a table inside the
    // file.
    const auto named = [&](const std::string& id, const std::string& name) {
        make_store(classes / "app-Counter" / (id + ".sqlite"),
                   "CREATE TABLE __miniflare_do_name (id INTEGER, name TEXT);"
                   "INSERT INTO __miniflare_do_name VALUES (1, '" + name + "');"
                   "CREATE TABLE _cf_KV (key TEXT PRIMARY KEY, value BLOB);");
    };
    named("dd", "beta");
    named("ee", "Alpha");
    named("ff", "alpha");
    // A name of spaces alone counts as no name, so bb is listed as "-" below.
    named("bb", "   ");
    // This instance has an alarm in its own file as well as one in metadata.sqlite, so the test
    // can show which of the two is used.
    make_store(classes / "app-Counter" / "aa.sqlite",
               "CREATE TABLE _cf_METADATA (key INTEGER, value INTEGER); INSERT INTO _cf_METADATA VALUES (1, 9000000000);"
               "CREATE TABLE _cf_KV (key TEXT PRIMARY KEY, value BLOB);"
               "INSERT INTO _cf_KV VALUES ('count', 3), ('label', 'hi'), ('raw', x'ff');");
    // The write-ahead log lies beside its database and must not be listed as an instance of its
    // own.
    test::write_text(classes / "app-Counter" / "aa.sqlite-wal", "");

    auto instances = LocalBindings::do_list_instances(dir.path(), counter, "app");
    ASSERT_TRUE(instances) << error_text(instances);
    std::vector<std::string> order;
    for (const auto& i : *instances) {
        order.push_back(i.id + ":" + i.name.value_or("-") + ":" +
                        (i.alarm_at ? std::to_string(*i.alarm_at) : std::string("-")));
    }
    // Named instances come first by name, then the unnamed ones by id. Alarm times are divided by
    // a million: 7000000000 gives 7000 for bb. For aa the value in its own file, 9000000000, wins
    // over the 5000000000 in metadata.sqlite and gives 9000.
    EXPECT_EQ(order, (std::vector<std::string>{"ee:Alpha:-", "ff:alpha:-", "dd:beta:-", "aa:-:9000", "bb:-:7000"}));
    EXPECT_GT(instances->front().size_bytes, 0U);
    EXPECT_TRUE(instances->front().last_activity_at.has_value());

    auto page = LocalBindings::do_list_storage(dir.path(), counter, "app", "aa", 1, 5);
    ASSERT_TRUE(page) << error_text(page);
    // Offset 1 skips "count", but the total still includes it. The single byte ff is shown as a
    // placeholder with its length.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*page)),
              R"({"entries":[{"key":"label","value":"hi"},{"key":"raw","value":"[blob: 1 bytes]"}],"total_count":3})");
    EXPECT_EQ(error_text(LocalBindings::do_list_storage(dir.path(), counter, "app", "nope", 0, 5)),
              "no local data found for binding 'COUNTER' (has wrangler dev been run?)");
    const wrangler::DurableObjectBinding elsewhere{"REMOTE", "Counter", "other-worker", std::nullopt};
    // The state directory does hold data for a class named Counter, but the binding names another
    // Worker, so the call is refused instead of showing this Worker's instances.
    EXPECT_EQ(error_text(LocalBindings::do_list_instances(dir.path(), elsewhere, "app")),
              "binding 'REMOTE' is defined in another Worker ('other-worker')");
}

TEST(WorkflowTimestamps, SecondsWithAndWithoutAFraction) {
    // The text carries no zone and is read as UTC. The fraction .250 adds 250 milliseconds.
    EXPECT_EQ(parse_states_timestamp_ms("2024-05-01 10:20:30"), 1714558830000);
    EXPECT_EQ(parse_states_timestamp_ms("2024-05-01 10:20:30.250"), 1714558830250);
    // The form is strict: an empty text, a T between date and time, or a trailing Z gives no value
    // instead of a guess.
    for (const auto* bad : {"", "2024-05-01T10:20:30", "yesterday", "2024-05-01 10:20:30Z"}) {
        EXPECT_EQ(parse_states_timestamp_ms(bad), std::nullopt) << bad;
    }
}

TEST_F(LocalState, WorkflowInstancesAndTheirSteps) {
    const wrangler::WorkflowBinding flow{"checkout", "FLOW", "Checkout", std::nullopt};
    EXPECT_EQ(error_text(LocalBindings::workflow_list_instances(dir.path(), flow)),
              "no local data found for binding 'FLOW' (has wrangler dev been run?)");
    // The directory is built from the workflow's name, "checkout", while the messages name the
    // binding, "FLOW".
    const auto wf = state / "workflows" / "miniflare-workflows-checkout";
    const std::string schema =
        "CREATE TABLE states (id INTEGER PRIMARY KEY, groupKey TEXT, target TEXT, metadata TEXT, event INTEGER,"
        " timestamp TEXT);"
        "CREATE TABLE priority_queue (id INTEGER PRIMARY KEY, created_on TEXT);";
    // A quote and 98 ASCII bytes, then a two-byte character across byte 100.
    const std::string long_params = "{\"params\":\"" + std::string(98, 'x') + "\xc3\xa9" + "tail\"}";
    // Rows without a groupKey concern the whole instance; the others belong to the steps A, B and
    // C. Step A's first row has unreadable metadata and its row 6 an empty timestamp, so the
    // reader has to get along with both.
    make_store(wf / "done.sqlite",
               schema + "INSERT INTO priority_queue VALUES (1, '2024-05-01 10:00:00');"
                        "INSERT INTO states VALUES (1, NULL, 'x', '" + long_params + "', 0, NULL),"
                        " (2, NULL, 'x', '{}', 1, NULL), (3, NULL, 'x', '{}', 2, NULL),"
                        " (4, 'A', 'charge-card-1', 'not json', 5, '2024-05-01 10:00:01'),"
                        " (5, 'B', 'nap-1', '{}', 8, '2024-05-01 10:00:02'),"
                        " (6, 'A', 'charge-card-1', '{\"config\":{\"retries\":2}}', 5, ''),"
                        " (7, 'A', 'charge-card-1', '{}', 10, '2024-05-01 10:00:03.500'),"
                        " (8, 'A', 'charge-card-1', '{\"result\":\"paid\"}', 6, '2024-05-01 10:00:04'),"
                        " (9, 'C', 'fetch', '{}', 11, NULL);");
    // No row in priority_queue, so this instance has no creation time. Its params are an explicit
    // null, which is shown as "null" and not as missing.
    make_store(wf / "fresh.sqlite", schema + "INSERT INTO states VALUES (1, NULL, 'x', '{\"params\":null}', 0, NULL);");
    make_store(wf / "metadata.sqlite", "CREATE TABLE m (x)");

    auto listed = LocalBindings::workflow_list_instances(dir.path(), flow);
    ASSERT_TRUE(listed) << error_text(listed);
    ASSERT_EQ(listed->total_count, 2U);
    // Kept by id, so the checks below do not depend on the order of the listing.
    std::map<std::string, WorkflowInstanceInfo> by_id;
    for (const auto& i : listed->instances) {
        by_id[i.instance_id] = i;
    }
    // The status comes from the instance's own rows, so it is Completed even though two of its
    // steps are still Running below.
    EXPECT_EQ(by_id["done"].status, WorkflowInstanceStatus::Completed);
    EXPECT_EQ(by_id["done"].step_count, 3U);
    EXPECT_EQ(by_id["done"].created_at, "2024-05-01 10:00:00");
    // The quote and the 98 letters fill 99 bytes, and the next character takes two. A cut at byte
    // 100 would split it, so the text ends before it and gets the dots.
    EXPECT_EQ(by_id["done"].params_summary, "\"" + std::string(98, 'x') + "...");
    EXPECT_EQ(by_id["fresh"].status, WorkflowInstanceStatus::Created);
    EXPECT_EQ(by_id["fresh"].params_summary, "null");
    EXPECT_EQ(by_id["fresh"].created_at, std::nullopt);

    auto detail = LocalBindings::workflow_instance_detail(dir.path(), flow, "done");
    ASSERT_TRUE(detail) << error_text(detail);
    // A trailing counter is dropped, so "charge-card-1" becomes "charge-card", while "fetch" has
    // none and stays as it is. The first step starts with row 7, at 10:00:03.500, not with row 4
    // at 10:00:01, and ends with row 8. Its config is null, although row 6 holds one. A missing
    // timestamp gives a null time.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(detail->steps)),
              R"([{"step_name":"charge-card","step_type":"Do","status":"Completed","config":null,"result":"paid",)"
              R"("started_at_ms":1714557603500,"ended_at_ms":1714557604000},)"
              R"({"step_name":"nap","step_type":"Sleep","status":"Running","config":null,"result":null,)"
              R"("started_at_ms":1714557602000,"ended_at_ms":null},)"
              R"({"step_name":"fetch","step_type":"Do","status":"Running","config":null,"result":null,)"
              R"("started_at_ms":null,"ended_at_ms":null}])");
    EXPECT_EQ(error_text(LocalBindings::workflow_instance_detail(dir.path(), flow, "nope")),
              "no local data found for binding 'FLOW:nope' (has wrangler dev been run?)");
    // The dev server names an instance's file by the object id of the
    // instance id; the detail finds it by the id the user gave.
    fs::copy_file(wf / "done.sqlite",
                  wf / (durable_object_id_hex("miniflare-workflows-checkout", "order-7") + ".sqlite"));
    auto by_name = LocalBindings::workflow_instance_detail(dir.path(), flow, "order-7");
    ASSERT_TRUE(by_name) << error_text(by_name);
    // The detail carries the id the caller asked with, not the hashed stem of the file it was
    // found in.
    EXPECT_EQ(by_name->instance_id, "order-7");
    EXPECT_EQ(by_name->steps.size(), 3U);
    fs::remove(wf / (durable_object_id_hex("miniflare-workflows-checkout", "order-7") + ".sqlite"));

    // A file without the events table fails the whole listing.
    make_store(wf / "broken.sqlite", "CREATE TABLE other (x)");
    // The call gives no partial list, although the other files are readable. Just the start of the
    // message is compared, because the rest is SQLite's own text.
    EXPECT_EQ(error_text(LocalBindings::workflow_list_instances(dir.path(), flow)).rfind("SQLite error: ", 0), 0U);
}

// From sixteen instance files on, they are read on several threads; the
// listing is the same as one read one after another.
TEST_F(LocalState, ManyDurableObjectInstancesListAsFewDo) {
    const wrangler::DurableObjectBinding counter{"COUNTER", "Counter", std::nullopt, std::nullopt};
    const auto dir_of = state / "do" / "Counter";
    const auto make = [&](int n) {
        // Every third instance has no name. The rest mix upper and lower case and repeat: n = 1
        // and n = 11 are both "name1". Equal names have to come out in the same order however the
        // files were read.
        const std::string name = n % 3 == 0 ? "" : (n % 2 == 0 ? "Name" : "name") + std::to_string(n % 5);
        // The ids count down from ff as n goes up, so the order of creation is the reverse of the
        // order of ids.
        make_store(dir_of / (fmt::format("{:02x}", 255 - n) + ".sqlite"),
                   "CREATE TABLE __miniflare_do_name (id INTEGER, name TEXT);"
                   "INSERT INTO __miniflare_do_name VALUES (1, '" + name + "');");
    };
    for (int n = 0; n < 15; ++n) {
        make(n);
    }
    const auto ids = [&] {
        std::vector<std::string> out;
        const auto listed = LocalBindings::do_list_instances(dir.path(), counter, "").value();
        for (const auto& i : listed) {
            out.push_back(i.id + ":" + i.name.value_or("-"));
        }
        return out;
    };
    // Fifteen files are one short of the number at which several threads are used, so this listing
    // is the reference.
    auto fifteen = ids();
    ASSERT_EQ(fifteen.size(), 15U);
    make(15);
    auto sixteen = ids();
    ASSERT_EQ(sixteen.size(), 16U);
    // The sixteenth instance has n = 15, a multiple of three, so it is unnamed and has the id f0.
    // With it taken out, the threaded listing must equal the other entry by entry.
    std::erase(sixteen, fmt::format("{:02x}:-", 255 - 15));
    EXPECT_EQ(sixteen, fifteen);

    // Active: modified within the last minute.
    const auto age = [&](int n, int seconds) {
        const auto path = dir_of / (fmt::format("{:02x}", 255 - n) + ".sqlite");
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    // All the files have just been written and would count as active, so they are first set back
    // by ten minutes.
    for (int n = 0; n < 16; ++n) {
        age(n, 600);
    }
    // 58 and 62 seconds lie on either side of the minute. The two seconds of margin allow for the
    // time that passes before the count, which must find the first file alone.
    age(1, 58);
    age(2, 62);
    const auto root = StateRoot::of(dir.path()).value();
    // The active count goes by the file's modification time, whereas the instance count takes all
    // sixteen whatever their age.
    EXPECT_EQ(do_count_active(root, counter, ""), 1U);
    EXPECT_EQ(do_count_instances(root, counter, ""), 16U);
}

// Names that become one path component come from state or configuration
// anyone may have committed: each must stay one plain name.
TEST_F(LocalState, NamesThatWouldLeaveTheStateDirectoryFindNothing) {
    for (const auto* bad : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_FALSE(is_safe_component(bad)) << bad;
    }
    // The length is given because a plain C string would end at the zero byte and leave "a", which
    // is a valid name.
    EXPECT_FALSE(is_safe_component(std::string("a\0b", 3)));
    // Leading dots are allowed: it is the whole names "." and ".." that are refused, not what
    // merely begins like them.
    EXPECT_TRUE(is_safe_component("..a"));

    // Blob ids read from rows: a KV value is missing, an R2 body is not
    // found by its text, a secret reads as empty and its delete removes no file.
    fs::create_directories(dir / "outside");
    // Placed where "../../secret" leads from the namespace's blobs directory. If the id were
    // followed, the key would have a value and it would read "not a blob".
    test::write_text(state / "kv" / "secret", "not a blob");
    make_store(object_file(state, "kv", "miniflare-KVNamespaceObject", "kv-id"),
               "CREATE TABLE _mf_entries (key TEXT PRIMARY KEY, blob_id TEXT, expiration INTEGER, metadata TEXT);"
               "INSERT INTO _mf_entries VALUES ('k', '../../secret', NULL, NULL);");
    auto keys = LocalBindings::kv_list_keys(dir.path(), kv, std::nullopt, 0, 10);
    ASSERT_TRUE(keys) << error_text(keys);
    EXPECT_FALSE(keys->keys.at(0).has_value);
    EXPECT_EQ(LocalBindings::kv_get_entry(dir.path(), kv, "k").value().value, "");
    make_store(object_file(state, "r2", "miniflare-R2BucketObject", "bucket"),
               "CREATE TABLE _mf_objects (key TEXT PRIMARY KEY, blob_id TEXT, size INTEGER, etag TEXT, uploaded "
               "INTEGER, http_metadata TEXT, custom_metadata TEXT);"
               "INSERT INTO _mf_objects VALUES ('o', '../../kv/secret', 1, 'e', 0, '{}', '{}');");
    // The message gives the blob id as it stands in the row. For a plain id whose file is missing
    // it gives the full path instead.
    EXPECT_EQ(error_text(LocalBindings::r2_get_object_data(dir.path(), r2, "o")), "blob not found: ../../kv/secret");
    ASSERT_TRUE(LocalBindings::secrets_store_create(dir.path(), "store", "S", "v"));
    {
        auto db = sqlite::Database::open(state / "secrets-store" / "miniflare-secrets-store-KVNamespaceObject" /
                                             (durable_object_id_hex("miniflare-secrets-store-KVNamespaceObject",
                                                                    "store") +
                                              ".sqlite"),
                                         sqlite::Database::default_flags())
                      .value();
        // create picks the blob id itself, so the row has to be changed directly. It is the one
        // row in this store.
        ASSERT_TRUE(db.exec("UPDATE _mf_entries SET blob_id = '../../kv/secret'"));
    }
    EXPECT_EQ(LocalBindings::secrets_store_get(dir.path(), "store", "S").value().value, "");
    ASSERT_TRUE(LocalBindings::secrets_store_delete(dir.path(), "store", "S"));
    EXPECT_EQ(test::read_text(state / "kv" / "secret"), "not a blob");

    // Store ids from callers: nothing is made outside the store.
    EXPECT_EQ(error_text(LocalBindings::secrets_store_create(dir.path(), "../x", "S", "v")),
              "IO error: unsafe path component: ../x");
    // From the secrets-store directory, "../x" leads to state/x, so that is where a created store
    // would have appeared.
    EXPECT_FALSE(fs::exists(state / "x"));
    EXPECT_FALSE(fs::exists(state / "secrets-store" / "x"));
    // Reading reports such an id like a store that does not exist. It is creating that gives the
    // error about the path component.
    EXPECT_EQ(error_text(LocalBindings::secrets_store_list(dir.path(), "../x", 0, 10)),
              "no local data found for binding 'secrets-store:../x' (has wrangler dev been run?)");

    // Instance ids from callers, and names from the configuration.
    const wrangler::DurableObjectBinding rooms{"ROOMS", "Room", std::nullopt, std::nullopt};
    make_store(state / "do" / "Room" / "a.sqlite", "CREATE TABLE _cf_KV (key TEXT PRIMARY KEY, value BLOB);");
    // This file lies exactly where "../x" leads from the Room directory. The refusal below
    // therefore comes from the name and not from a missing file.
    make_store(state / "do" / "x.sqlite", "CREATE TABLE _cf_KV (key TEXT PRIMARY KEY, value BLOB);");
    EXPECT_EQ(error_text(LocalBindings::do_list_storage(dir.path(), rooms, "", "../x", 0, 10)),
              "no local data found for binding 'ROOMS' (has wrangler dev been run?)");
    // As a directory under "do", the class name ".." would lead to the state directory itself,
    // which exists, so a check for existence alone would let it pass.
    const wrangler::DurableObjectBinding up{"UP", "..", std::nullopt, std::nullopt};
    EXPECT_EQ(error_text(LocalBindings::do_list_instances(dir.path(), up, "")),
              "no local data found for binding 'UP' (has wrangler dev been run?)");
    // Has to exist so that the workflow name below is a path that resolves: from here
    // "../../do/Room" leads to the Room directory, and a.sqlite there would be taken for instance
    // "a".
    fs::create_directories(state / "workflows" / "miniflare-workflows-a");
    const wrangler::WorkflowBinding flow{"a/../../do/Room", "FLOW", "F", std::nullopt};
    EXPECT_FALSE(workflow_data_exists(dir.path(), flow));
    EXPECT_EQ(error_text(LocalBindings::workflow_instance_detail(dir.path(), flow, "a")),
              "no local data found for binding 'FLOW:a' (has wrangler dev been run?)");
    // The place that the id "../x" leads to from the d1 directory. It holds a real database, so
    // the check can fail to find it just because the id is refused.
    make_store(state / "x" / "db.sqlite", "CREATE TABLE t (x)");
    const wrangler::D1Binding escaping{"DB", "app", "../x", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(d1_data_exists(dir.path(), escaping));
}

} // namespace
} // namespace tolvex::bindings
