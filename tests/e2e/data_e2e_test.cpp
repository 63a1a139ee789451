// `tolvex data` through the built program: the project list comes from a
// scripted daemon (so the projects need no registration), the binding state
// from the project directory, written once by a real `wrangler dev` and
// otherwise made here the way it lays it out.

#include "cli/roster_fixture.hpp"
#include "core/base/json.hpp"
#include "core/bindings/local.hpp"
#include "core/projects/registry.hpp"
#include "scripted_daemon.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/wrangler_dev.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tolvex::e2e {
namespace {

// One GET of "/" on 127.0.0.1:port; the whole answer ("" when refused).
std::string get_root(int port) {
    // The test goes on to start other programs, and close-on-exec keeps this descriptor from
    // leaking into them.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The cast narrows an int, so `port` must lie in 0..65535; htons then puts it in network byte
    // order.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sixty seconds and no microseconds, applied to each recv and not to the whole answer. A
    // timeout makes recv return -1, which ends the loop below with whatever has arrived so far.
    timeval deadline{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    std::string answer;
    // While nothing listens on the port yet, connect fails and the empty string is returned, which
    // a polling caller takes as "try again".
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        // `Connection: close` asks the server to hang up after its response. On a connection kept
        // open, the recv loop would have no end to see and would sit until the timeout.
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[4096];
        ssize_t n = 0;
        // Zero means the peer has closed and -1 an error or a timeout; both end the loop. The
        // answer keeps its status line and headers, so callers search it and do not compare it
        // whole.
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

projects::Project worker_project(std::uint64_t n, std::string name, fs::path path,
                                 std::string framework = "cloudflare-worker") {
    projects::Project p;
    p.id = cli::testing::nid(n);
    p.path = std::move(path);
    p.framework_id = std::move(framework);
    // Copied here and moved on the next line; in the other order `p.name` would be taken from a
    // moved-from string.
    p.name = name;
    p.subdomain = std::move(name);
    return p;
}

class DataE2e : public ScriptedDaemonE2e {
protected:
    // Builds the JSON array that the scripted daemon hands out for `list_projects`, in the order
    // given. Each fixture passes its whole list in one call.
    void register_projects(const std::vector<projects::Project>& projects) {
        auto listed = json::Value::array();
        for (const auto& p : projects) {
            listed.push_back(projects::write_project<json::Value>(p).value());
        }
        answer("list_projects", listed);
    }
};

// One request to a live worker fills a D1 table and a KV key. The server is then stopped, and the
// commands read the files it left on disk.
TEST_F(DataE2e, ReadsWhatARealDevServerWrote) {
    const fs::path project = root_ / "worker";
    test::write_text(project / "wrangler.toml",
                     "name = \"notes\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n\n"
                     "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"notes-db\"\n"
                     "database_id = \"7f1c2d3e-0000-4000-8000-000000000001\"\n\n"
                     "[[kv_namespaces]]\nbinding = \"CACHE\"\nid = \"0123456789abcdef0123456789abcdef\"\n");
    // The table is created only once, but the INSERT runs on every request. The exact "2 of 2"
    // rows expected below therefore depend on the handler having run a single time; a second run
    // would leave four rows.
    test::write_text(project / "index.js",
                     "export default {\n"
                     "  async fetch(request, env) {\n"
                     "    await env.DB.prepare('CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, body TEXT, "
                     "extra TEXT)').run();\n"
                     "    await env.DB.prepare(\"INSERT INTO notes (body, extra) VALUES ('first', NULL), ('second', "
                     "'x')\").run();\n"
                     "    await env.CACHE.put('greeting', 'hello from kv');\n"
                     "    return new Response('stored');\n"
                     "  },\n"
                     "};\n");
    const int port = test::free_port();
    const fs::path log = root_ / "wrangler.log";
    {
        // The block bounds the server's life: `dev` is gone before the first `data` command reads
        // the state directory.
        test::WranglerDevProcess dev(project, root_ / "home", root_ / "registry", log, port);
        std::string answer;
        // Any non-empty answer stops the polling, an error page included, so a worker that fails
        // shows up at once in the next check and does not use up the 180 seconds.
        ASSERT_TRUE(eventually(
            [&] {
                answer = get_root(port);
                return !answer.empty();
            },
            180s))
            << slurp(log);
        ASSERT_NE(answer.find("stored"), std::string::npos) << answer << slurp(log);
        // The server is stopped before anything is read, and a failed stop ends the test here,
        // since the checks below are meant for files that nothing writes to any more.
        ASSERT_TRUE(dev.interrupt()) << slurp(log);
    }
    register_projects({worker_project(1, "notes", project)});

    // The two "notes" differ: the first is the project, the last the table inside the database
    // bound as DB.
    auto rows = tolvex(on_data({"data", "d1", "query", "notes", "DB", "notes"}));
    ASSERT_EQ(rows.status, 0) << rows.err;
    // The INSERT leaves `id` out, so SQLite numbers the rows 1 and 2. The missing `extra` of the
    // first row has to read NULL and not blank.
    EXPECT_EQ(rows.out, " id  body    extra\n"
                        " 1   first   NULL\n"
                        " 2   second  x\n"
                        "  (2 of 2 total rows)\n");
    auto value = tolvex(on_data({"data", "kv", "get", "notes", "CACHE", "greeting"}));
    ASSERT_EQ(value.status, 0) << value.err;
    EXPECT_EQ(value.out, "hello from kv\n");
    auto tables = tolvex(on_data({"--json", "data", "d1", "tables", "notes", "DB"}));
    ASSERT_EQ(tables.status, 0) << tables.err;
    const auto listed = nlohmann::ordered_json::parse(tables.out);
    // Exactly one entry: listing any other table found in the same database file would fail here.
    ASSERT_EQ(listed.size(), 1U) << tables.out;
    EXPECT_EQ(listed[0]["name"], "notes");
    EXPECT_EQ(listed[0]["row_count"], 2);
}

// A project whose state is laid out here, with values that show the
// renderings: a NULL, a binary KV value, objects of 1023, 1024 and 1 MiB.
class LaidOutState : public DataE2e {
protected:
    // The base SetUp runs first because everything below is built under `root_`. Names and ids in
    // the config have to match the paths made after it, or a binding would read as having no data.
    void SetUp() override {
        DataE2e::SetUp();
        project_ = root_ / "app";
        // The `//` comment inside the JSON is deliberate test input: the config must be read as
        // JSONC. ARCHIVE gets no files at all below, which makes it the binding without data.
        test::write_text(project_ / "wrangler.jsonc",
                         R"({"name": "app", "compatibility_date": "2025-01-01", // local state only
                            "d1_databases": [{"binding": "DB", "database_name": "app", "database_id": "d1-id"},
                                             {"binding": "ARCHIVE", "database_name": "old", "database_id": "gone"}],
                            "secrets_store_secrets": [{"binding": "KEYS", "store_id": "st", "secret_name": "api"}],
                            "services": [{"binding": "API", "service": "api"}], "vars": {"MODE": "dev"},
                            "kv_namespaces": [{"binding": "CACHE", "id": "kv-id"}],
                            "r2_buckets": [{"binding": "FILES", "bucket_name": "files"}],
                            "durable_objects": {"bindings": [{"name": "ROOMS", "class_name": "Room"},
                                                             {"name": "EMPTY", "class_name": "Nothing"}]},
                            "workflows": [{"name": "signup", "binding": "FLOW", "class_name": "Signup"}]})");
        const fs::path state = project_ / ".wrangler" / "state" / "v3";
        // `note` is declared without a type, and its three values are a NULL, a real and a text,
        // so one column exercises the "(none)" type and three renderings.
        make(state / "d1" / "d1-id" / "db.sqlite",
             "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', note);"
             "INSERT INTO items VALUES (1, 'one', NULL), (2, 'two', 2.5), (3, 'three', 'n');");
        // The metadata file is named by a value computed from the namespace id, while the blobs
        // further down sit under the plain id. Changing "kv-id" means changing it in the config,
        // here and in both blob paths.
        make(state / "kv" / "miniflare-KVNamespaceObject" /
                 (bindings::durable_object_id_hex("miniflare-KVNamespaceObject", "kv-id") + ".sqlite"),
             "CREATE TABLE _mf_entries (key TEXT PRIMARY KEY, blob_id TEXT, expiration INTEGER, metadata TEXT);"
             "INSERT INTO _mf_entries VALUES ('bin', 'b1', NULL, NULL), ('empty', 'b2', NULL, NULL);");
        // The length is passed because the middle byte is zero; from the bare literal the string
        // would end after one byte. 0xff cannot occur in UTF-8, so the value has to be reported as
        // binary.
        test::write_text(state / "kv" / "kv-id" / "blobs" / "b1", std::string("\xff\x00\xfe", 3));
        // The blob exists but is empty, which keeps an empty value apart from a missing key: `kv
        // get` prints just a line feed for it.
        test::write_text(state / "kv" / "kv-id" / "blobs" / "b2", "");
        // Object sizes come from these rows, not from the blobs. Only o1 gets a file, of 10 bytes
        // although its row says 1023, so listings show 1023 B while `r2 get` returns 10 bytes. The
        // absence of o2 is what the "blob not found" refusal relies on.
        make(state / "r2" / "miniflare-R2BucketObject" /
                 (bindings::durable_object_id_hex("miniflare-R2BucketObject", "files") + ".sqlite"),
             "CREATE TABLE _mf_objects (key TEXT PRIMARY KEY, blob_id TEXT, size INTEGER, etag TEXT, uploaded "
             "INTEGER, http_metadata TEXT, custom_metadata TEXT);"
             "INSERT INTO _mf_objects VALUES ('a', 'o1', 1023, 'e', 0, '{}', '{}'), ('b', 'o2', 1024, 'e', 0, '{}', "
             "'{}'), ('c', 'o3', 1048576, 'e', 0, '{}', '{}');");
        test::write_text(state / "r2" / "files" / "blobs" / "o1", std::string("raw\0bytes\n", 10));
        // Three entries holding a text, an integer and a NULL; a limit of 2 shows `members` and
        // `open` and still counts three in total.
        make(state / "do" / "app-Room" / "0a1b.sqlite",
             "CREATE TABLE _cf_KV (key TEXT PRIMARY KEY, value BLOB);"
             "INSERT INTO _cf_KV VALUES ('members', '[\"ann\"]'), ('open', 1), ('topic', NULL);");
        // A directory without any instance file: the summary counts it as local data, while `do
        // instances` finds nothing to list.
        fs::create_directories(state / "do" / "app-Nothing");
        // Row 1 carries the params that the detail view prints. Row 3, the only one with a
        // groupKey, accounts for its single step, whose target `send-mail-1` is shown as
        // `send-mail`.
        make(state / "workflows" / "miniflare-workflows-signup" / "run1.sqlite",
             "CREATE TABLE states (id INTEGER PRIMARY KEY, groupKey TEXT, target TEXT, metadata TEXT, event INTEGER,"
             " timestamp TEXT);"
             "INSERT INTO states VALUES (1, NULL, 'w', '{\"params\":{\"email\":\"a@b\"}}', 0, NULL),"
             " (2, NULL, 'w', '{}', 1, NULL), (3, 'k1', 'send-mail-1', '{}', 10, NULL);");
        // `next` has a valid config, so its refusal can only come from its framework; `bare` has
        // the right framework but no config file; `plain` has a config without bindings.
        fs::create_directories(root_ / "next");
        test::write_text(root_ / "next" / "wrangler.toml", "name = \"n\"\n");
        fs::create_directories(root_ / "bare");
        test::write_text(root_ / "plain" / "wrangler.toml", "name = \"plain\"\ncompatibility_date = \"2025-01-01\"\n");
        register_projects({worker_project(1, "app", project_), worker_project(2, "site", root_ / "next", "nextjs"),
                           worker_project(3, "bare", root_ / "bare"), worker_project(4, "plain", root_ / "plain")});
    }
    // Creates the parent directories first, since SQLite creates a file but not the path to it.
    // The database closes on return, before the program opens it. The ASSERT needs a void function
    // and leaves only this one, so SetUp would carry on after a failure.
    static void make(const fs::path& path, const std::string& sql) {
        fs::create_directories(path.parent_path());
        auto db = sqlite::Database::open(path, sqlite::Database::default_flags()).value();
        ASSERT_TRUE(db.exec(sql));
    }

    fs::path project_;
};

TEST_F(LaidOutState, TextFormsOfEachReading) {
    struct Case {
        std::vector<std::string> args;
        // A std::string and not a char pointer, because the `r2 get` output contains a zero byte
        // and must be compared in full.
        std::string out;
    };
    // Sizes switch unit at 1024: 1023 stays "1023 B", 1024 becomes "1.0 KB" and 1048576 "1.0 MB".
    // Offset 1 with limit 2 skips id 1 and shows ids 2 and 3 of three. In the JSON form the
    // object's 10 bytes become 16 base64 characters, the last two being padding.
    const Case cases[] = {
        {{"d1", "tables", "app", "DB"}, " TABLE  ROWS\n items  3\n"},
        {{"d1", "schema", "app", "DB", "items"},
         " COLUMN  TYPE     NULLABLE  DEFAULT  PK\n"
         " id      INTEGER  yes       (none)   PK\n"
         " name    TEXT     no        \"'x'\"\n"
         " note    (none)   yes       (none)\n"},
        {{"d1", "query", "app", "DB", "items", "--limit", "2", "--offset", "1"},
         " id  name   note\n 2   two    2.5\n 3   three  n\n  (2 of 3 total rows)\n"},
        {{"kv", "keys", "app", "CACHE"}, "  bin\n  empty\n  (2 of 2 total keys)\n"},
        {{"kv", "keys", "app", "CACHE", "--prefix", "zz"}, "  (0 of 0 total keys)\n"},
        {{"kv", "get", "app", "CACHE", "bin"}, "[binary data: 3 bytes]\n"},
        {{"kv", "get", "app", "CACHE", "empty"}, "\n"},
        {{"r2", "objects", "app", "FILES"},
         " KEY  SIZE\n a    1023 B\n b    1.0 KB\n c    1.0 MB\n  (3 of 3 total objects)\n"},
        {{"r2", "get", "app", "FILES", "a"}, std::string("raw\0bytes\n", 10)},
        {{"do", "storage", "app", "ROOMS", "0a1b", "--limit", "2"},
         " KEY      VALUE\n members  [\"ann\"]\n open     1\n  (2 of 3 total entries)\n"},
        {{"do", "instances", "app", "EMPTY"}, "No Durable Object instances found.\n"},
        {{"workflow", "detail", "app", "FLOW", "run1"},
         "Instance: run1\nStatus:   Running\nParams:   {\"email\":\"a@b\"}\n\n STEP       TYPE  STATUS\n"
         " send-mail  Do    Running\n"},
        {{"--json", "r2", "get", "app", "FILES", "a"},
         "{\n  \"data_base64\": \"cmF3AGJ5dGVzCg==\",\n  \"key\": \"a\",\n  \"size\": 10\n}\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // `--json` is a global flag and stays in front of the subcommand: {"--json", "r2", ...}
        // becomes {"--json", "data", "r2", ...}, and {"d1", ...} becomes {"data", "d1", ...}.
        args.insert(args[0] == "--json" ? args.begin() + 1 : args.begin(), "data");
        auto ran = tolvex(on_data(args));
        EXPECT_EQ(ran.status, 0) << c.args[0] << " " << c.args[1] << ": " << ran.err;
        EXPECT_EQ(ran.out, c.out) << c.args[0] << " " << c.args[1];
    }

    // Read from disk because the size depends on how SQLite pages the file, which the test does
    // not fix.
    const auto room_size = std::to_string(fs::file_size(project_ / ".wrangler/state/v3/do/app-Room/0a1b.sqlite"));
    auto rooms = tolvex(on_data({"data", "do", "instances", "app", "ROOMS"}));
    ASSERT_EQ(rooms.status, 0) << rooms.err;
    // The integer division with a literal ".0" is exact only for a whole number of KiB, which
    // holds for ordinary SQLite page sizes; 12288 bytes, for instance, give "12.0 KB".
    EXPECT_EQ(rooms.out, " INSTANCE ID  SIZE\n 0a1b         " + std::to_string(std::stoull(room_size) / 1024) + ".0 KB\n");

    auto saved = tolvex(on_data({"data", "r2", "get", "app", "FILES", "a", "--output", (root_ / "a.bin").string()}));
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, kGreenOk + " Saved 10 bytes to " + (root_ / "a.bin").string() + "\n");
    // The copy must match byte for byte, with the zero byte in the middle and no line feed added.
    EXPECT_EQ(test::read_text(root_ / "a.bin"), std::string("raw\0bytes\n", 10));

    // A write that fails (here no file may grow past 0 bytes) leaves the
    // user's file as it was, and nothing beside it.
    test::write_text(root_ / "a.bin", "the user's own bytes\n");
    const auto out = root_ / "limited.out";
    // The limit holds inside the parentheses only. Ignoring XFSZ survives exec, so the write fails
    // with an error instead of the signal killing the program. The limit would also stop output
    // redirected to a file, so messages go through a pipe to `cat`, which runs outside the limit.
    // After `-c`, the word following the script is `$0` and the rest are `$@`, so arguments pass
    // unsplit.
    std::vector<std::string> args{"-c", "(ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\") 2>&1 | cat",
                                  test::kTolvexPath};
    for (auto& word : on_data({"data", "r2", "get", "app", "FILES", "a", "--output", (root_ / "a.bin").string()})) {
        args.push_back(std::move(word));
    }
    RunOptions options;
    options.env = env();
    // The last argument makes the shell the program to run; the tolvex path travels inside `args`
    // as `$0`.
    const pid_t pid = cli::testing::spawn_tolvex(args, options, out, "/dev/null", "/bin/sh");
    int status = 0;
    // Waiting comes before reading `out`, which is complete only once the pipeline has ended. The
    // pipeline's status is that of `cat`, so the failure is checked by its message and not by
    // `status`.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(test::read_text(out), "Error: File too large (os error 27)\n");
    EXPECT_EQ(test::read_text(root_ / "a.bin"), "the user's own bytes\n");
    std::vector<std::string> left;
    // Not recursive: it looks at the directory that holds a.bin, where a leftover temporary file
    // would lie beside it.
    for (const auto& entry : fs::directory_iterator(root_)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".tmp"); }), 0);
}

TEST_F(LaidOutState, BindingSummaryListsTheInspectableKinds) {
    auto text = tolvex(on_data({"data", "bindings", "app"}));
    ASSERT_EQ(text.status, 0) << text.err;
    // Kinds come in a fixed order, and bindings of one kind in config order. The service and the
    // variable have no line here and appear only in the JSON form. KEYS has no data because no
    // secret has been stored.
    EXPECT_EQ(text.out, "  D1:  DB (app) -- local data\n"
                        "  D1:  ARCHIVE (old) -- no data\n"
                        "  KV:  CACHE -- local data\n"
                        "  R2:  FILES (files) -- local data\n"
                        "  DO:  ROOMS (Room) -- local data\n"
                        "  DO:  EMPTY (Nothing) -- local data\n"
                        "  Secrets: KEYS -> st/api -- no data\n"
                        "  Workflow: FLOW (signup) -- local data\n");

    auto none = tolvex(on_data({"data", "bindings", "plain"}));
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "No bindings configured.\n");

    auto json = tolvex(on_data({"--json", "data", "bindings", "app"}));
    ASSERT_EQ(json.status, 0) << json.err;
    // An ordered parse keeps the keys as printed; the default nlohmann object sorts them, and the
    // order check below would then prove nothing.
    const auto summary = nlohmann::ordered_json::parse(json.out);
    std::vector<std::string> keys;
    for (const auto& item : summary.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"remote_bindings", "d1", "kv", "r2", "durable_objects", "secrets",
                                              "workflows", "ai", "vectorize", "queues", "services", "analytics",
                                              "vars", "hyperdrive"}));
    EXPECT_EQ(summary["d1"][0]["table_count"], 1);
    // Null and not 0: ARCHIVE has no database file, which differs from a database without tables.
    EXPECT_TRUE(summary["d1"][1]["table_count"].is_null());
    EXPECT_EQ(summary["kv"][0]["key_count"], 2);
    EXPECT_EQ(summary["r2"][0]["object_count"], 3);
    // The sum of the sizes in the rows, 1050623; the blob files could not give it, as only one of
    // the three exists.
    EXPECT_EQ(summary["r2"][0]["size_bytes"], 1023 + 1024 + 1048576);
    EXPECT_EQ(summary["workflows"][0]["running_count"], 1);
    // Comparing the dumped text fixes the order of the fields as well as their values.
    EXPECT_EQ(summary["services"][0].dump(),
              R"({"binding_name":"API","service_name":"api","entrypoint":null,"target_running":false})");
    EXPECT_EQ(summary["vars"][0].dump(), R"({"name":"MODE","value":"dev"})");
}

TEST_F(LaidOutState, RefusalsNameWhatIsWrong) {
    // The framework is checked before the binding, so `site` gets the same refusal whatever is
    // asked of it. Bindings are looked up by kind and binding name: DB exists but not as KV, and
    // neither the class name `Room` nor the workflow name `signup` stands in for ROOMS or FLOW.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"bindings", "site"},
         "The `data` commands are only supported for Cloudflare Worker projects.\nProject \"site\" uses framework "
         "\"nextjs\"."},
        {{"bindings", "bare"}, "No wrangler.toml or wrangler.json found in " + (root_ / "bare").string()},
        {{"d1", "tables", "site", "DB"},
         "The `data` commands are only supported for Cloudflare Worker projects.\nProject \"site\" uses framework "
         "\"nextjs\"."},
        {{"kv", "keys", "bare", "CACHE"}, "No wrangler.toml or wrangler.json found in " + (root_ / "bare").string()},
        {{"d1", "tables", "app", "OTHER"}, "No D1 binding named \"OTHER\""},
        {{"kv", "get", "app", "DB", "k"}, "No KV binding named \"DB\""},
        {{"r2", "objects", "app", "CACHE"}, "No R2 binding named \"CACHE\""},
        {{"do", "instances", "app", "Room"}, "No DO binding named \"Room\""},
        {{"workflow", "instances", "app", "signup"}, "No Workflow binding named \"signup\""},
        {{"do", "instances", "site", "ROOMS"},
         "The `data` commands are only supported for Cloudflare Worker projects.\nProject \"site\" uses framework "
         "\"nextjs\"."},
        {{"d1", "query", "app", "DB", "nothing"}, "table not found: nothing"},
        {{"kv", "get", "app", "CACHE", "k"}, "no local data found for binding 'CACHE:k' (has wrangler dev been run?)"},
        {{"r2", "get", "app", "FILES", "b"},
         "blob not found: " + (project_ / ".wrangler/state/v3/r2/files/blobs/o2").string()},
    };
    for (const auto& [args, message] : cases) {
        std::vector<std::string> full = args;
        full.insert(full.begin(), "data");
        auto ran = tolvex(on_data(full));
        EXPECT_EQ(ran.status, 1) << args[0] << " " << args[1];
        // A refusal writes nothing to standard output, so a caller that captures it never takes an
        // error for data.
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "Error: " + message + "\n") << args[0] << " " << args[1];
    }
}

TEST_F(LaidOutState, ADatabaseErrorNamesItsCause) {
    // Overwrites the whole database with 4096 bytes that lack the SQLite header, which SQLite
    // reports as "file is not a database".
    test::write_text(project_ / ".wrangler/state/v3/d1/d1-id/db.sqlite", std::string(4096, 'x'));
    auto ran = tolvex(on_data({"data", "d1", "tables", "app", "DB"}));
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: SQLite error: file is not a database\n  Caused by: file is not a database\n");
}

class SecretsE2e : public DataE2e {
protected:
    // Only the config is written; the store has no files until a test creates its first secret.
    void SetUp() override {
        DataE2e::SetUp();
        project_ = root_ / "shop";
        test::write_text(project_ / "wrangler.toml",
                         "name = \"shop\"\ncompatibility_date = \"2025-01-01\"\n\n[[secrets_store_secrets]]\n"
                         "binding = \"KEYS\"\nstore_id = \"store-1\"\nsecret_name = \"api\"\n");
        register_projects({worker_project(1, "shop", project_)});
    }
    // Runs a `data` command with `input` as its standard input, which is a file and so not a
    // terminal. Each call overwrites that file.
    Ran piped(std::vector<std::string> args, const std::string& input) {
        test::write_text(root_ / "stdin", input);
        RunOptions options;
        options.env = env();
        options.stdin_path = root_ / "stdin";
        args.insert(args.begin(), "data");
        return cli::testing::run_tolvex(on_data(args), options);
    }
    // Runs a `data` command on a pseudo-terminal; each answer pairs the prompt to wait for with
    // the keys to send.
    PtyRan typed(std::vector<std::string> args, std::vector<PtyAnswer> answers) {
        args.insert(args.begin(), "data");
        return on_terminal(std::move(args), std::move(answers));
    }
    // Reads the store through the library and not through `secrets get`, so a create is checked
    // without relying on another command. Meant for secrets that exist, as it takes the value
    // unchecked.
    std::string stored(const std::string& name) {
        return bindings::LocalBindings::secrets_store_get(project_, "store-1", name).value().value;
    }

    fs::path project_;
};

TEST_F(SecretsE2e, ValuesComeFromAPipeOrAnUnechoedTerminalLine) {
    // Both trailing line feeds are dropped. The next case shows that only line feeds are: "v\r\n"
    // is stored as "v\r", with its carriage return.
    auto created = piped({"secrets", "create", "shop", "KEYS", "token"}, "s3cret\n\n");
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, kGreenOk + " Created secret \"token\"\n");
    EXPECT_EQ(stored("token"), "s3cret");
    ASSERT_EQ(piped({"secrets", "create", "shop", "KEYS", "crlf"}, "v\r\n").status, 0);
    EXPECT_EQ(stored("crlf"), "v\r");

    auto wrong = piped({"secrets", "create", "shop", "NOPE", "x"}, "v");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "Error: No secrets store binding named \"NOPE\"\n");

    auto on_tty = typed({"secrets", "create", "shop", "KEYS", "typed"}, {{"Enter secret value: ", "hidden-value\n"}});
    EXPECT_EQ(on_tty.status, 0) << on_tty.screen;
    // The screen holds whatever the terminal echoed, so finding the value there would mean that
    // echo was on while it was typed.
    EXPECT_EQ(on_tty.screen.find("hidden-value"), std::string::npos) << on_tty.screen;
    ASSERT_TRUE(on_tty.modes_at_end.has_value());
    // The modes belong to the terminal and outlive the command; without ECHO restored, the user's
    // shell would go on hiding what is typed.
    EXPECT_NE(on_tty.modes_at_end->c_lflag & ECHO, 0u);
    EXPECT_EQ(stored("typed"), "hidden-value");

    auto listed = tolvex(on_data({"data", "secrets", "list", "shop", "KEYS"}));
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The three are token, crlf and typed; the create refused for the unknown binding must not
    // have added a fourth.
    EXPECT_NE(listed.out.find("  (3 of 3 total secrets)\n"), std::string::npos) << listed.out;
    auto got = tolvex(on_data({"data", "secrets", "get", "shop", "KEYS", "token"}));
    EXPECT_EQ(got.out, "s3cret\n");
}

// The interrupt and quit keys at the hidden prompt end the command, and the
// terminal has its echo back; nothing is stored.
TEST_F(SecretsE2e, AKeyThatEndsTheHiddenPromptGivesTheTerminalItsEchoBack) {
    // 0x03 is Ctrl-C and 0x1c is Ctrl-\, which a terminal in its default modes turns into SIGINT
    // and SIGQUIT.
    const struct {
        std::string key;
        int signal;
    } cases[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        // "half" is sent without a line feed, so the key arrives while the prompt is still reading
        // an unfinished line.
        auto ended = typed({"secrets", "create", "shop", "KEYS", "cut"}, {{"Enter secret value: ", "half" + c.key}});
        EXPECT_EQ(ended.signal, c.signal) << ended.screen;
        ASSERT_TRUE(ended.modes_at_end.has_value());
        EXPECT_NE(ended.modes_at_end->c_lflag & ECHO, 0u) << ended.screen;
        EXPECT_EQ(ended.screen.find("half"), std::string::npos) << ended.screen;
    }
    // Checked once after both runs, since they use the same secret name: neither may have stored
    // the partial value.
    EXPECT_FALSE(bindings::LocalBindings::secrets_store_get(project_, "store-1", "cut").has_value());
}

TEST_F(SecretsE2e, DeletionIsStrictAndAsksOnlyOnATerminal) {
    ASSERT_EQ(piped({"secrets", "create", "shop", "KEYS", "token"}, "v").status, 0);
    // "sho" is a prefix of the real project name; deleting demands the full name, and the secret
    // has to survive for the steps below.
    auto prefix = tolvex(on_data({"data", "secrets", "delete", "sho", "KEYS", "token"}));
    EXPECT_EQ(prefix.status, 1);
    EXPECT_EQ(prefix.err.find("Error: No project"), 0U) << prefix.err;

    auto kept = typed({"secrets", "delete", "shop", "KEYS", "token"}, {{"[y/N] ", "n\n"}});
    // Declining is a normal outcome and not an error, hence status 0.
    EXPECT_EQ(kept.status, 0) << kept.screen;
    EXPECT_NE(kept.screen.find("Delete secret \"token\" from KEYS in shop? It cannot be recovered. [y/N] "),
              std::string::npos)
        << kept.screen;
    EXPECT_NE(kept.screen.find("\x1b[2m•\x1b[0m Kept \"\x1b[1mtoken\x1b[0m\"."), std::string::npos) << kept.screen;
    EXPECT_EQ(stored("token"), "v");

    // Without a terminal there is nobody to ask, so the deletion goes ahead with no prompt, and
    // the output is the JSON alone.
    auto deleted = tolvex(on_data({"--json", "data", "secrets", "delete", "shop", "KEYS", "token"}));
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "{\n  \"deleted\": \"token\"\n}\n");
    // Deleting the same name twice is an error, which also shows that the first deletion really
    // removed the secret.
    auto again = tolvex(on_data({"data", "secrets", "delete", "shop", "KEYS", "token"}));
    EXPECT_EQ(again.err, "Error: no local data found for binding 'secrets-store:store-1:token' (has wrangler dev "
                         "been run?)\n");
}

} // namespace
} // namespace tolvex::e2e
