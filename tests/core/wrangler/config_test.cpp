/*
 * Checks how a Wrangler configuration is found, read, parsed, validated and examined. A file goes
 * through find_config_file(), then WranglerConfigFile::read(), which settles format, size and
 * encoding, then parse(), which builds the typed configuration and validates it last. Most tests
 * enter at parse() with literal text, and the file tests cover the steps before it. The search for
 * keys removed in Wrangler 4 works on raw text instead, and so also sees keys the typed
 * configuration doesn't hold.
 */
#include "core/wrangler/config.hpp"

#include "core/base/json.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

namespace tolvex::wrangler {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(test::kFixturesDir) / "wrangler";

// Builds the file object by hand, so the size, extension and encoding checks of read() are
// bypassed and only parsing and validation run.
Result<WranglerConfig, ConfigError> parse_text(std::string text, ConfigFormat format) {
    return WranglerConfigFile{std::move(text), format}.parse();
}

// The reader's message of a failed read, format by format.
std::string failure(std::string text, ConfigFormat format) {
    // If the text is accepted after all, "(read)" comes back. It matches none of the expected
    // messages, so the case fails and prints why.
    auto r = parse_text(std::move(text), format);
    if (r) {
        return "(read)";
    }
    return r.error().display();
}

TEST(WranglerConfig, FullFixtureReadsEqualFromTomlAndJsonc) {
    auto toml = parse_wrangler_config(kFixtures / "full.toml");
    auto jsonc = parse_wrangler_config(kFixtures / "full.jsonc");
    ASSERT_TRUE(toml) << toml.error().display();
    ASSERT_TRUE(jsonc) << jsonc.error().display();
    // Because both forms are equal here, every check below on the TOML result holds for the JSONC
    // one too.
    EXPECT_EQ(*toml, *jsonc);

    const WranglerConfig& c = *toml;
    EXPECT_EQ(c.name, "shop-api");
    EXPECT_EQ(c.compatibility_date, "2025-03-10");
    ASSERT_EQ(c.routes.size(), 2u);
    // std::get throws if the route has the other shape, so these lines also check that a bare
    // string became a Pattern and a table a Detailed.
    EXPECT_EQ(std::get<Route::Pattern>(c.routes[0].value).pattern, "a.example.com/*");
    EXPECT_EQ(std::get<Route::Detailed>(c.routes[1].value).zone_name, "example.com");
    EXPECT_FALSE(std::get<Route::Detailed>(c.routes[1].value).zone_id);
    // An empty variable is kept as an empty string, which is not the same as a missing one.
    EXPECT_EQ(c.vars->at("EMPTY"), "");
    EXPECT_EQ(c.d1_databases.at(0).preview_database_id, "d1-preview");
    EXPECT_EQ(c.kv_namespaces.at(0).remote, true);
    EXPECT_EQ(c.r2_buckets.at(0).jurisdiction, "eu");
    EXPECT_FALSE(c.r2_buckets.at(0).preview_bucket_name);
    // This is the largest value a u32 holds; one more is refused in the failure table below.
    EXPECT_EQ(c.queues->producers.at(0).delivery_delay, 4294967295u);
    EXPECT_EQ(c.queues->consumers.at(0).max_concurrency, 2u);
    EXPECT_EQ(c.hyperdrive.at(0).localConnectionString, "postgres://localhost/shop");
    EXPECT_EQ(c.dev->port, 8787);
    EXPECT_EQ(c.dev->local_protocol, "HTTPS");
    EXPECT_EQ(c.observability->head_sampling_rate, 1.0);
    // Free-form settings are kept as compact JSON text with their keys sorted, so the two formats
    // can compare equal whatever order each file uses.
    EXPECT_EQ(c.observability->logs, R"({"fields":["a","b"],"invocation_logs":true})");
    EXPECT_EQ(c.limits->cpu_ms, 50u);
    EXPECT_TRUE(c.triggers->crons == std::vector<std::string>{"0 * * * *"});

    // Environments hold what they say and nothing more.
    const auto& staging = c.env.at("staging");
    EXPECT_EQ(staging.name, "shop-api-staging");
    // An environment's lists are optional so that "set to empty" and "not mentioned" stay apart:
    // staging empties its KV list, while prod leaves it out and gets no value.
    ASSERT_TRUE(staging.kv_namespaces);
    EXPECT_TRUE(staging.kv_namespaces->empty());
    EXPECT_FALSE(staging.d1_databases);
    EXPECT_FALSE(staging.compatibility_date);
    EXPECT_EQ(staging.vars->at("API_BASE"), "https://staging.example.com");
    const auto& prod = c.env.at("prod");
    EXPECT_FALSE(prod.kv_namespaces);
    EXPECT_FALSE(prod.main);
    EXPECT_EQ(prod.d1_databases->at(0).database_id, "prod-id");

    EXPECT_EQ(c.project_type(), ProjectType::DurableObject);
    const std::vector<RemoteBinding> remote = {
        {"d1_databases", "DB"}, {"kv_namespaces", "CACHE"}, {"ai", "AI"}};
    // The list is in the order of kinds built into the code, with the key of the table as `kind`.
    EXPECT_EQ(c.remote_bindings(), remote);
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(remote[0])),
              R"({"kind":"d1_databases","binding":"DB"})");
}

TEST(WranglerConfig, MinimalConfigHasEmptyDefaults) {
    auto c = parse_text("name = \"w\"\ncompatibility_date = \"2024-01-01\"\n", ConfigFormat::Toml);
    ASSERT_TRUE(c) << c.error().display();
    // Starting from a default WranglerConfig means that any value the reader fills in without
    // being told to shows up as a difference.
    WranglerConfig want;
    want.name = "w";
    want.compatibility_date = "2024-01-01";
    EXPECT_EQ(*c, want);
    EXPECT_EQ(c->project_type(), ProjectType::Worker);
}

// Each case fails the whole file; the message must hold `want`.
TEST(WranglerConfig, ReadFailuresNameTheirCause) {
    struct Case {
        ConfigFormat format;
        std::string text;
        std::string want;
    };
    const std::string head = "name = \"w\"\ncompatibility_date = \"2024-01-01\"\n";
    const std::string jhead = R"("name": "w", "compatibility_date": "2024-01-01")";
    using enum ConfigFormat;
    // "Invalid type" means the wrong sort of value, such as the string "8787" for a port; "invalid
    // value" means the right sort out of range, such as 70000 or -1 for a u16. Positional records
    // differ by format: JSON refuses surplus elements, TOML ignores them. In the last case the
    // stray brace follows two spaces, the quoted name, a colon and a space, so it stands at column
    // 11, counted from 1.
    const Case cases[] = {
        // Required keys, in declared order.
        {Toml, "main = \"x\"\n", "failed to parse TOML: missing field `name`"},
        {Toml, "name = \"w\"\ncompatibility-date = \"2024-01-01\"\n", "missing field `compatibility_date`"},
        {Json, "{}", "failed to parse JSON: missing field `name`"},
        {Toml, head + "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"d\"\n",
         "missing field `database_id` for key `d1_databases[0]`"},
        {Toml, head + "[[d1_databases]]\nbinding = \"DB\"\n", "missing field `database_name`"},
        {Toml, head + "[[kv_namespaces]]\nbinding = \"K\"\n", "missing field `id`"},
        {Toml, head + "[[workflows]]\nbinding = \"W\"\n", "missing field `name`"},
        {Toml, head + "[[d1_databases]]\nBinding = \"DB\"\ndatabase_name = \"d\"\ndatabase_id = \"i\"\n",
         "missing field `binding`"},
        // The alias counts as the same key; JSON objects may not repeat a record's key.
        {Toml, head + "[[services]]\nbinding = \"S\"\nservice = \"s\"\nremote = true\nexperimental_remote = false\n",
         "duplicate field `remote`"},
        {Json, R"({"name": "a", "name": "b", "compatibility_date": "2024-01-01"})", "duplicate field `name`"},
        {Json, "{" + jhead + R"(, "kv_namespaces": [{"binding": "a", "binding": "b", "id": "i"}]})",
         "duplicate field `binding`"},
        // A record's key repeated around values that themselves repeat keys:
        // the repeats inside the replaced value are gone with it.
        {Json, "{" + jhead + R"(, "dev": {"ip": {"a": 1, "a": 2}}, "dev": {"port": 3}})", "duplicate field `dev`"},
        {Json, "{" + jhead + R"(, "env": {"s": {"dev": {"x": {"k": 1, "k": 2}}, "dev": 5}}})",
         "duplicate field `dev` for key `env.s`"},
        {Json, "{" + jhead + R"(, "d1_databases": [{"binding": "a", "binding": "b"}], "d1_databases": []})",
         "duplicate field `d1_databases`"},
        // Types and ranges.
        {Toml, "name = \"w\"\ncompatibility_date = 2024-01-01\n", "invalid type: datetime `2024-01-01`, expected a string"},
        {Toml, head + "[vars]\nDEBUG = true\n", "invalid type: boolean `true`, expected a string for key `vars.DEBUG`"},
        {Toml, head + "[vars]\nPORT = 1\n", "invalid type: integer `1`, expected a string"},
        {Toml, head + "[dev]\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
        {Toml, head + "[dev]\nport = -1\n", "invalid value: integer `-1`, expected u16"},
        {Toml, head + "[dev]\nport = \"8787\"\n", "invalid type: string \"8787\", expected u16"},
        {Toml, head + "[[queues.producers]]\nbinding = \"q\"\nqueue = \"q\"\ndelivery_delay = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32"},
        {Toml, head + "[[queues.producers]]\nbinding = \"q\"\nqueue = \"q\"\ndelivery_delay = 1.5\n",
         "invalid type: floating point `1.5`, expected u32"},
        {Toml, head + "[[d1_databases]]\nbinding = \"a\"\ndatabase_name = \"b\"\ndatabase_id = \"c\"\nremote = \"yes\"\n",
         "expected a boolean"},
        {Toml, head + "[build]\nwatch_dir = [\"src\"]\n", "invalid type: sequence, expected a string"},
        {Toml, head + "[d1_databases]\nbinding = \"a\"\n", "invalid type: map, expected a sequence"},
        {Toml, head + "[[ai]]\nbinding = \"AI\"\n", "invalid type: map, expected a string"},
        {Toml, head + "env = { staging = 5 }\n", "invalid type: integer `5`, expected struct EnvironmentConfig"},
        // A broken table in an environment nothing uses still fails the file.
        {Toml, head + "[env.unused]\nkv_namespaces = \"x\"\n",
         "expected a sequence for key `env.unused.kv_namespaces` at line 4"},
        // Routes report only that neither shape fitted.
        {Toml, head + "route = 5\n", "data did not match any variant of untagged enum Route"},
        {Toml, head + "route = { zone_name = \"z\" }\n", "data did not match any variant of untagged enum Route"},
        {Json, "{" + jhead + R"(, "routes": ["a", 5]})", "data did not match any variant of untagged enum Route"},
        // Positional records.
        {Toml, head + "d1_databases = [[\"a\", \"b\"]]\n",
         "invalid length 2, expected struct D1Binding with 6 elements"},
        {Json, R"(["w"])", "invalid length 1, expected struct WranglerConfig with 28 elements"},
        {Json, "{" + jhead + R"(, "kv_namespaces": [["a", "b", null, true, "surplus"]]})",
         "invalid length 5, expected fewer elements"},
        // Null is "absent" only where absence means none.
        {Json, "{" + jhead + R"(, "d1_databases": null})", "invalid type: null, expected a sequence"},
        {Json, "{" + jhead + R"(, "routes": null})", "invalid type: null, expected a sequence"},
        {Json, "{" + jhead + R"(, "triggers": {"crons": null}})", "invalid type: null, expected a sequence"},
        {Json, "{" + jhead + R"(, "kv_namespaces": [{"binding": null, "id": "i"}]})",
         "invalid type: null, expected a string"},
        // Syntax errors carry their position.
        {Toml, "name = \n", "failed to parse TOML:"},
        {Json, "{\n  \"name\": }", "at line 2 column 11"},
    };
    for (const auto& c : cases) {
        const std::string got = failure(c.text, c.format);
        // Only a part of the message is compared, because the full text may also carry the format
        // prefix, the key path and the position.
        EXPECT_NE(got.find(c.want), std::string::npos) << c.text << "\n  got: " << got;
    }
}

TEST(WranglerConfig, AcceptedShapes) {
    using enum ConfigFormat;
    const std::string head = "name = \"w\"\ncompatibility_date = \"2024-01-01\"\n";
    const std::string jhead = R"("name": "w", "compatibility_date": "2024-01-01")";

    // A positional D1 binding fills the first keys; TOML ignores surplus elements.
    auto d1 = parse_text(head + "d1_databases = [[\"a\", \"b\", \"c\"], [\"a\", \"b\", \"c\", \"p\", \"m\", true, 9]]\n", Toml);
    ASSERT_TRUE(d1) << d1.error().display();
    // Three elements fill the three required keys and leave the optional ones empty. In the second
    // row the sixth element is `remote`, and the seventh, 9, is dropped.
    EXPECT_EQ(d1->d1_databases[0], (D1Binding{"a", "b", "c", {}, {}, {}}));
    EXPECT_EQ(d1->d1_databases[1].remote, true);

    // Null means absent for optional values, in an environment for lists too.
    auto nulls = parse_text("{" + jhead +
                                R"(, "main": null, "kv_namespaces": [{"binding": "K", "id": "i", "preview_id": null, "remote": null}],
                                    "env": {"a": {"d1_databases": null}, "a": {"routes": null}, "": {}}})",
                            Json);
    ASSERT_TRUE(nulls) << nulls.error().display();
    EXPECT_FALSE(nulls->main);
    EXPECT_EQ(nulls->kv_namespaces[0], (KvBinding{"K", "i", {}, {}}));
    // A null `remote` reads as absent, so the KV binding doesn't count as remote.
    EXPECT_TRUE(nulls->remote_bindings().empty());
    // A repeated environment name keeps the later table; the empty name is a name.
    EXPECT_EQ(nulls->env.size(), 2u);
    // The later "a" holds only a null `routes`, which an environment reads as absent. The same
    // null at the top level is an error, since the list there isn't optional.
    EXPECT_EQ(nulls->env.at("a"), EnvironmentConfig{});

    // A repeated variable keeps the later value; unknown keys may repeat.
    auto vars = parse_text("{" + jhead + R"(, "vars": {"A": "1", "A": "2"}, "x": 1, "x": 2})", Json);
    ASSERT_TRUE(vars) << vars.error().display();
    // Variable names are the user's own keys, so repeating one is allowed. Repeating a key the
    // configuration itself defines, such as `name`, fails the file.
    EXPECT_EQ(vars->vars->at("A"), "2");

    // A value replaced by a later repeat of its key may have repeated keys
    // of its own, in records or maps, where the surviving value has other
    // keys, other elements or no object at all.
    const std::string shadowed[] = {
        R"("env": {"staging": {"vars": {"API": "old", "API": "new"}}, "staging": {"main": "src/staging.ts"}})",
        R"("x": {"y": 1, "y": 2}, "x": 3)",
        R"("x": [{"y": 1}, {"z": {"q": 1, "q": 2}}], "x": [1])",
        R"("env": {"s": {"kv_namespaces": [{"binding": "a", "binding": "b", "id": "i"}]}, "s": {}})",
        R"("env": {"s": {"d1_databases": [{"binding": "a", "binding": "b"}]}, "s": {"d1_databases": [[]]}, "s": {}})",
    };
    // Duplicates count only in values that survive. In the last text the inner repeat of `binding`
    // would fail the file by itself, as would the repeat of `d1_databases`, but the final empty
    // "s" replaces the whole table and both go with it. A check made while the text is still being
    // read would refuse these too early.
    for (const auto& text : shadowed) {
        auto read = parse_text("{" + jhead + ", " + text + "}", Json);
        EXPECT_TRUE(read) << text << "\n  got: " << read.error().display();
    }
    auto staging = parse_text("{" + jhead + ", " + shadowed[0] + "}", Json);
    ASSERT_TRUE(staging);
    // The second "staging" table is the one that remains, not the first, which held only `vars`.
    EXPECT_EQ(staging->env.at("staging").main, "src/staging.ts");

    // Unknown keys are skipped whatever they hold; nested env tables too.
    auto unknown = parse_text(head + "[[unknown]]\na = [1, {b = 2}]\n[env.s]\nenv = { t = { name = 1 } }\n", Toml);
    ASSERT_TRUE(unknown) << unknown.error().display();
    // `name = 1` has the wrong type, but an environment has no `env` key of its own, so the nested
    // table is unknown and is never looked at.
    EXPECT_EQ(unknown->env.at("s"), EnvironmentConfig{});

    // Free-form values: TOML dates keep their text, non-finite floats become null.
    auto logs = parse_text(head + "[observability.logs]\nsince = 2024-01-02\nrate = inf\n", Toml);
    ASSERT_TRUE(logs) << logs.error().display();
    // JSON has neither dates nor infinity, hence the string and the null. `rate` comes out before
    // `since` although the file has them the other way round: keys are sorted.
    EXPECT_EQ(logs->observability->logs, R"({"rate":null,"since":"2024-01-02"})");
}

TEST(WranglerConfig, ValidationAfterReading) {
    struct Case {
        std::string name;
        std::string date;
        std::string want; // empty: accepted
    };
    // Two blanks are an accepted name, since only a truly empty one is refused and nothing is
    // trimmed. The third case has both a bad name and a bad date and reports the name, which is
    // checked first. 29 February passes in 2024, a leap year, and fails in 2023.
    const Case cases[] = {
        {"w", "2024-02-29", ""},
        {"  ", "2024-01-05", ""},
        {"", "not a date", "validation error: name must not be empty"},
        {"w", "2024/01/01", "validation error: compatibility_date '2024/01/01' must be a valid YYYY-MM-DD date"},
        {"w", "2023-02-29", "validation error: compatibility_date '2023-02-29' must be a valid YYYY-MM-DD date"},
        {"w", "2024-02-30", "validation error: compatibility_date '2024-02-30' must be a valid YYYY-MM-DD date"},
        {"w", "2024-01-01x", "validation error: compatibility_date '2024-01-01x' must be a valid YYYY-MM-DD date"},
        {"w", "", "validation error: compatibility_date '' must be a valid YYYY-MM-DD date"},
        // Exactly four, two and two digits: the form the Wrangler version choice reads.
        {"w", "2024-1-5", "validation error: compatibility_date '2024-1-5' must be a valid YYYY-MM-DD date"},
        {"w", "24-01-05", "validation error: compatibility_date '24-01-05' must be a valid YYYY-MM-DD date"},
        {"w", "2024-01-5", "validation error: compatibility_date '2024-01-5' must be a valid YYYY-MM-DD date"},
    };
    for (const auto& c : cases) {
        // Name and date are pasted between quotes unescaped, so case values must not contain
        // quotes or backslashes.
        auto r = parse_text("name = \"" + c.name + "\"\ncompatibility_date = \"" + c.date + "\"\n",
                            ConfigFormat::Toml);
        if (c.want.empty()) {
            // GoogleTest evaluates the streamed text only when the check fails, so error() isn't
            // called on a good result.
            EXPECT_TRUE(r) << c.date << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r) << c.date;
            // The text is well-formed TOML with the right types, so the kind must tell a rejected
            // value apart from a parse failure.
            EXPECT_EQ(r.error().kind(), ConfigError::Kind::ValidationError);
            EXPECT_EQ(r.error().display(), c.want);
        }
    }
}

// The files are added from the least preferred name to the most preferred: jsonc, json, toml. Each
// newcomer has to win over those already there, which proves the order without removing anything
// in between.
TEST(WranglerConfigFile, FindsTheFirstConfigurationFile) {
    test::TmpDir dir;
    EXPECT_FALSE(find_config_file(dir.path()));
    test::write_text(dir / "wrangler.jsonc", "{}");
    EXPECT_EQ(find_config_file(dir.path()), dir / "wrangler.jsonc");
    test::write_text(dir / "wrangler.json", "{}");
    EXPECT_EQ(find_config_file(dir.path()), dir / "wrangler.json");
    // A dangling link is passed over; a directory of the name counts.
    fs::create_symlink(dir / "missing", dir / "wrangler.toml");
    EXPECT_EQ(find_config_file(dir.path()), dir / "wrangler.json");
    // This removes the link itself and frees the name for the directory created next.
    fs::remove(dir / "wrangler.toml");
    fs::create_directory(dir / "wrangler.toml");
    // The search goes by name and existence alone. A directory is returned here, and it is left to
    // read() to refuse it.
    EXPECT_EQ(find_config_file(dir.path()), dir / "wrangler.toml");
    // Names match exactly.
    test::TmpDir upper;
    test::write_text(upper / "wrangler.TOML", "");
    EXPECT_FALSE(find_config_file(upper.path()));
}

TEST(WranglerConfigFile, ReadRefusesWhatItCannotTake) {
    test::TmpDir dir;
    using Kind = ConfigError::Kind;

    auto missing = WranglerConfigFile::read(dir / "wrangler.toml");
    ASSERT_FALSE(missing);
    // A missing file has its own message with the path, unlike other failures to read.
    EXPECT_EQ(missing.error().display(), "config file not found: " + (dir / "wrangler.toml").string());

    fs::create_directory(dir / "wrangler.toml");
    auto directory = WranglerConfigFile::read(dir / "wrangler.toml");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), Kind::ReadError);
    // 21 is the Linux number for "Is a directory". The system's own text is part of the message,
    // and the underlying error stays available as the cause.
    EXPECT_EQ(directory.error().display(), "failed to read config file: Is a directory (os error 21)");
    ASSERT_NE(directory.error().cause(), nullptr);

    // A FIFO would block a plain read forever.
    ASSERT_EQ(::mkfifo((dir / "wrangler.json").c_str(), 0600), 0);
    // The pipe has no writer, so a plain open would wait and the test would hang instead of
    // failing. Its name has an accepted extension, so the refusal comes from what the file is and
    // not from its format.
    auto fifo = WranglerConfigFile::read(dir / "wrangler.json");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind(), Kind::ReadError);

    // The byte 0xFF never occurs in UTF-8. The file is refused while reading, with ReadError,
    // before the TOML parser sees it.
    test::write_text(dir / "bad.toml", "name = \"\xff\"");
    auto bad = WranglerConfigFile::read(dir / "bad.toml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Kind::ReadError);

    // 1048576 bytes, which is 1024 times 1024, is the last size accepted, and one byte more is
    // refused. The content is a single long comment and is never parsed here, so only the size
    // matters.
    test::write_text(dir / "exact.toml", std::string(1048576, '#'));
    EXPECT_TRUE(WranglerConfigFile::read(dir / "exact.toml"));
    test::write_text(dir / "large.toml", std::string(1048577, '#'));
    auto large = WranglerConfigFile::read(dir / "large.toml");
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().display(),
              "config file too large: " + (dir / "large.toml").string() + " is 1048577 bytes (max 1048576)");
    // The measured size is also available as a number, so callers needn't take it out of the
    // message.
    EXPECT_EQ(large.error().size(), 1048577u);

    for (const auto& [name, extension] : {std::pair{"wrangler.yaml", "yaml"}, std::pair{"wrangler.TOML", "TOML"},
                                          std::pair{"wrangler", ""}}) {
        // The files really exist, so the refusal can't be the "not found" error. The extension is
        // reported without its dot and compared with its capitals, so "TOML" is unsupported; a
        // name without a dot leaves the end of the message empty.
        test::write_text(dir / name, "");
        auto r = WranglerConfigFile::read(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display(), std::string("unsupported config file format: ") + extension);
    }

    // Comments and trailing commas are accepted under the plain .json name too, and there is no
    // separate format value for them.
    test::write_text(dir / "w.json", "// a comment\n{\"name\": \"w\", \"compatibility_date\": \"2024-01-01\",}\n");
    auto json = WranglerConfigFile::read(dir / "w.json");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->format, ConfigFormat::Json);
    EXPECT_TRUE(json->parse());

    // A parse failure shows the reader's message once more as its cause.
    auto parse = parse_text("{}", ConfigFormat::Json);
    ASSERT_FALSE(parse);
    ASSERT_NE(parse.error().cause(), nullptr);
    // The cause holds the bare message, without the "failed to parse JSON:" prefix that display()
    // puts in front of it.
    EXPECT_EQ(parse.error().cause()->display(), "missing field `name`");
}

TEST(WranglerConfigChecks, RemovedKeysInOrderWithHints) {
    const std::string text = R"(
name = "w"
compatibility_date = "2024-01-01"
legacy_assets = "x"
Usage_model = "ignored: other capitals"
[build]
node_compat = true
[env.staging]
usage_model = "bundled"
[env.prod]
node_compat = false
[env.other]
vars = { usage_model = "nested deeper" }
)";
    // Top-level keys come first, then environments by name, so prod precedes staging although the
    // file has them reversed. A key counts by being present, which is why `node_compat = false` is
    // listed. The one under [build], the one inside `vars` and the capitalised one are passed
    // over: only exact names directly at the top level or in an environment matter.
    const std::vector<RemovedConfigKey> want = {
        {std::nullopt, "legacy_assets", "use `assets`"},
        {"prod", "node_compat", "use `compatibility_flags = [\"nodejs_compat\"]`"},
        {"staging", "usage_model", "remove it \u2014 usage model is account-level now"},
    };
    EXPECT_EQ(removed_wrangler_4_keys(text, false), want);
    // The backslashes belong to the C++ literal and not to the hint. Counted without them, from
    // the first letter to the closing backtick, the text is 45 characters long.
    EXPECT_EQ(want[1].hint.size(), 45u);

    const std::string jsonc = R"({
  // comments are stripped first
  "node_compat": false, "usage_model": "x",
  "env": { "a": 5, "b": { "legacy_assets": null } },
})";
    // Neither false nor null hides a key. Environment "a" is a number and not a table, so it is
    // skipped without spoiling the search in "b".
    const std::vector<RemovedConfigKey> json_want = {
        {std::nullopt, "node_compat", "use `compatibility_flags = [\"nodejs_compat\"]`"},
        {std::nullopt, "usage_model", "remove it \u2014 usage model is account-level now"},
        {"b", "legacy_assets", "use `assets`"},
    };
    // The flag selects the JSON reader, which also has to cope with the comment and the trailing
    // comma.
    EXPECT_EQ(removed_wrangler_4_keys(jsonc, true), json_want);

    // Text that can't be parsed, or whose top level isn't a table, gives an empty list and no
    // error. An empty result therefore doesn't prove that the file is valid. An `env` of the wrong
    // type costs only the environments, and the top-level key is still found.
    EXPECT_TRUE(removed_wrangler_4_keys("node_compat = ", false).empty());
    EXPECT_TRUE(removed_wrangler_4_keys("[1, 2]", true).empty());
    EXPECT_TRUE(removed_wrangler_4_keys("node_compat = true\nenv = 5\n", false).size() == 1);
}

TEST(WranglerConfigChecks, RemoteBindingsAndProjectType) {
    const std::string head = "name = \"w\"\ncompatibility_date = \"2024-01-01\"\n";
    // KV first in the file, D1 first in the answer; environments are not examined.
    auto c = parse_text(head + R"(
kv_namespaces = [{ binding = "K", id = "k", remote = true }]
d1_databases = [{ binding = "D", database_name = "d", database_id = "i", experimental_remote = true }]
queues = { producers = [{ binding = "Q", queue = "q", remote = true }], consumers = [{ queue = "q" }] }
services = [{ binding = "S1", service = "s", remote = true }, { binding = "S2", service = "s" }]
secrets_store_secrets = [{ binding = "SEC", store_id = "s", secret_name = "n", remote = true }]
[env.e]
r2_buckets = [{ binding = "R", bucket_name = "b", remote = true }]
)",
                        ConfigFormat::Toml);
    ASSERT_TRUE(c) << c.error().display();
    // S2 is left out because it isn't marked remote, the queue consumer because only producers are
    // bindings here, and R because it belongs to an environment. D gets in through
    // `experimental_remote`, the other spelling of the same setting.
    const std::vector<RemoteBinding> want = {{"d1_databases", "D"},
                                             {"kv_namespaces", "K"},
                                             {"queues", "Q"},
                                             {"services", "S1"},
                                             {"secrets_store_secrets", "SEC"}};
    EXPECT_EQ(c->remote_bindings(), want);

    struct TypeCase {
        std::string extra;
        ProjectType type;
    };
    // A Pages output directory decides the type before any Durable Object is considered. A binding
    // with `script_name` refers to a class in another Worker, so it doesn't count, and neither
    // does an empty table. One binding to a class of this Worker is enough, even when it comes
    // after one that doesn't count.
    const TypeCase types[] = {
        {"", ProjectType::Worker},
        {"pages_build_output_dir = \"dist\"\ndurable_objects = { bindings = [{ name = \"A\", class_name = \"A\" }] }\n",
         ProjectType::Pages},
        {"durable_objects = { bindings = [{ name = \"A\", class_name = \"A\", script_name = \"x\" }] }\n",
         ProjectType::Worker},
        {"[durable_objects]\n", ProjectType::Worker},
        {"durable_objects = { bindings = [{ name = \"A\", class_name = \"A\", script_name = \"x\" }, "
         "{ name = \"B\", class_name = \"B\" }] }\n",
         ProjectType::DurableObject},
    };
    for (const auto& t : types) {
        // The extra text follows the two top-level keys directly, so it may start with further
        // top-level keys or open a table of its own.
        auto r = parse_text(head + t.extra, ConfigFormat::Toml);
        ASSERT_TRUE(r) << t.extra << r.error().display();
        EXPECT_EQ(r->project_type(), t.type) << t.extra;
    }
    EXPECT_EQ(to_string(ProjectType::DurableObject), "DurableObject");
}

} // namespace
} // namespace tolvex::wrangler
