/*
 * Checks the service catalog in three layers: reading and writing its JSON text, choosing a
 * version and platform from a parsed catalog, and fetching the text over HTTPS through a cache
 * file. The first two layers work on text and values in memory. The fetch tests share a fixture
 * with a temporary directory, a local HTTPS server and a fixed clock, so that a cache file's age
 * is set through its modification time and no test has to wait. They plant or leave out a cache
 * file, serve a body, fetch through a new manager, and look at the result and the file left on
 * disk.
 */
#include "core/runtime/blocking.hpp"
#include "core/services/catalog.hpp"

#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolvex::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives "(ok)" for a text that parses, so a caller can tell a document that was wrongly accepted
// from one that failed with some message.
std::string catalog_failure(std::string_view text) {
    auto c = parse_catalog(text);
    return c ? std::string("(ok)") : c.error().display();
}

// Takes the first service in the map, so the text must hold at least one. A text that does not
// parse is recorded as a test failure and yields an empty entry, which lets the calling test run
// on.
ServiceCatalogEntry only_entry(std::string_view text) {
    auto c = parse_catalog(text);
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? c->services.begin()->second : ServiceCatalogEntry{};
}

// The entry is pasted in unchecked as the service "pg", so broken or incomplete entries reach the
// parser as they are; the failure cases need that.
std::string entry_doc(std::string_view entry) {
    return R"({"schema_version": 2, "services": {"pg": )" + std::string(entry) + "}}";
}

// The two versions share no platform: 17.2.0 has linux-x64 and 16.6.0 has linux-arm64. That gap is
// what lets the resolution test ask for a known version on an unsupported platform. 16.6.0 also
// leaves out installed_size.
constexpr std::string_view kPostgresCatalog = R"({
  "schema_version": 2,
  "services": {
    "postgres": {
      "display_name": "PostgreSQL",
      "default_ports": {"sql": 5432},
      "needs_init": true,
      "versions": [
        {"version": "17.2.0", "platforms": {"linux-x64": {"path": "postgres/17.2.0.tar.gz",
          "checksum_sha256": "abcdef0123", "download_size": 10, "installed_size": 30}}},
        {"version": "16.6.0", "platforms": {"linux-arm64": {"path": "postgres/16.6.0.tar.gz",
          "checksum_sha256": "00", "download_size": 5}}}
      ],
      "default_version": "17.2.0"
    }
  }
})";

TEST(ServiceCatalogDocument, ReadingAndWriting) {
    // A display name is enough to read an entry. Written back, the plain fields appear with empty
    // values, while the unset icon, LTS branches and version policy are left out. The ordered JSON
    // type makes the exact text comparable.
    const auto minimal = only_entry(entry_doc(R"({"display_name": "PG"})"));
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(minimal)),
              R"({"display_name":"PG","categories":[],"description":"","default_ports":{},"needs_init":false,)"
              R"("has_web_ui":false,"versions":[],"default_version":""})");

    struct PortCase {
        std::string entry;
        std::map<std::string, std::uint16_t> ports;
    };
    // The single-port keys are folded into the port map as "main" and "web", but just when
    // default_ports is absent or null. An empty object counts as given: {} beside default_port
    // 5432 yields no ports, while null beside it yields main 5432.
    const std::vector<PortCase> port_cases{
        {R"({"display_name": "x", "default_port": 5432, "web_ui_port": 8080})", {{"main", 5432}, {"web", 8080}}},
        {R"({"display_name": "x", "web_ui_port": 8080})", {{"web", 8080}}},
        {R"({"display_name": "x"})", {}},
        {R"({"display_name": "x", "default_ports": {}, "default_port": 5432})", {}},
        {R"({"display_name": "x", "default_ports": null, "default_port": 5432})", {{"main", 5432}}},
        {R"({"display_name": "x", "default_ports": {"api": 9000}, "web_ui_port": 1})", {{"api", 9000}}},
    };
    for (const auto& c : port_cases) {
        const auto entry = only_entry(entry_doc(c.entry));
        EXPECT_EQ(entry.default_ports, c.ports) << c.entry;
        // The closing quote is part of the search text, so the key default_ports does not match
        // and a hit would mean that the older key was written.
        EXPECT_EQ(json::to_compact(json::write<json::Value>(entry)).find("default_port\""), std::string::npos);
    }

    // The schema number in the text does not decide whether it is accepted: a missing number, 1
    // and 7 are all read, and each document holds and writes 2.
    for (const std::string schema : {"", R"("schema_version": 1,)", R"("schema_version": 7,)"}) {
        const auto doc = parse_catalog("{" + schema + R"("services": {}})");
        ASSERT_TRUE(doc) << schema;
        EXPECT_EQ(doc->schema_version, 2U);
        EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*doc)), R"({"schema_version":2,"services":{}})");
    }

    const auto policy = only_entry(entry_doc(R"({"display_name": "x", "default_version_policy": "newest_lts",
                                                 "lts_branches": ["16"], "icon_url": null})"));
    EXPECT_EQ(policy.default_version_policy, DefaultVersionPolicy::NewestLts);
    EXPECT_EQ(policy.icon_url, std::nullopt);
    const auto written = json::to_compact(json::write<json::OrderedValue>(policy));
    // The closing brace in the search text also pins these two keys as the last ones of the
    // object.
    EXPECT_NE(written.find(R"("lts_branches":["16"],"default_version_policy":"newest_lts"})"), std::string::npos)
        << written;
    EXPECT_EQ(written.find("icon_url"), std::string::npos);

    // Unknown keys are dropped at every level; installed_size defaults to 0.
    const auto unknown = only_entry(entry_doc(R"({"display_name": "x", "name": "pg", "versions": [{"version": "1",
        "platforms": {"linux-x64": {"path": "p", "checksum_sha256": "c", "download_size": 1, "url": "u"}}}]})"));
    EXPECT_EQ(unknown.versions.at(0).platforms.at("linux-x64"), (CatalogPlatformEntry{"p", "c", 1, 0}));
    const auto unknown_text = json::to_compact(json::write<json::Value>(unknown));
    EXPECT_EQ(unknown_text.find("\"name\""), std::string::npos);
    EXPECT_EQ(unknown_text.find("\"url\""), std::string::npos);
    EXPECT_NE(unknown_text.find("\"installed_size\":0"), std::string::npos);

    // Reading, writing and reading again must give an equal document, so a field that the reader
    // fills and the writer forgets would show up here.
    const auto full = parse_catalog(kPostgresCatalog).value();
    EXPECT_EQ(parse_catalog(json::to_pretty(json::write<json::OrderedValue>(full))).value(), full);

    struct Bad {
        std::string text;
        std::string error;
    };
    // Each error is looked for as a part of the message. 65536 is one past the largest 16-bit
    // port, and service "b" without a name refuses the whole document although "a" is complete.
    const std::vector<Bad> bad{
        {R"({"schema_version": -1})", "invalid value: integer `-1`, expected u32"},
        {entry_doc(R"({"display_name": "x", "default_ports": {"main": 65536}})"),
         "invalid value: integer `65536`, expected u16"},
        {entry_doc(R"({"display_name": "x", "default_version_policy": "newest_ltss"})"),
         "unknown variant `newest_ltss`, expected `newest` or `newest_lts`"},
        {entry_doc(R"({"display_name": "x", "display_name": "y"})"), "duplicate field `display_name`"},
        {R"({"services": {"a": {"display_name": "A"}, "b": {"description": "no name"}}})",
         "missing field `display_name`"},
        {entry_doc(R"({"display_name": "x", "description": null})"), "invalid type: null, expected a string"},
        {entry_doc(R"({"display_name": "x", "versions": [{"version": "1", "platforms": {"l": {}}}]})"),
         "missing field `path`"},
        {entry_doc(R"({"display_name": "x", "versions": [{"version": "1", "platforms": {"l":
            {"path": "p", "checksum_sha256": "c", "download_size": 1.5}}}]})"),
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"services": {}} x)", ""},
    };
    for (const auto& b : bad) {
        const auto failure = catalog_failure(b.text);
        // The last case has an empty expected text, which is found in any string, so for trailing
        // text after the document this check is the one that counts.
        EXPECT_NE(failure, "(ok)") << b.text;
        EXPECT_NE(failure.find(b.error), std::string::npos) << failure;
    }
}

TEST(ServiceCatalogResolution, VersionsAndPlatforms) {
    auto catalog = parse_catalog(kPostgresCatalog).value();
    // A copy, so that changing its default version below leaves the catalog as it was for the
    // platform checks at the end.
    auto entry = catalog.services.at("postgres");
    EXPECT_EQ(resolve_catalog_version(entry, VersionSpec::any()).value()->version, "17.2.0");
    // A default that matches no listed version is an error; the newest version is not taken in its
    // place. The message says that the text came from the default.
    entry.default_version = "15";
    EXPECT_EQ(resolve_catalog_version(entry, VersionSpec::any()).error().display(),
              "version not found: PostgreSQL default='15' (available: 17.2.0, 16.6.0)");
    EXPECT_EQ(resolve_catalog_version(entry, VersionSpec::classify("15")).error().display(),
              "version not found: PostgreSQL 15 (available: 17.2.0, 16.6.0)");
    EXPECT_EQ(resolve_catalog_version(entry, VersionSpec::classify("16.6.0")).value()->version, "16.6.0");

    // Builds an entry with these versions in the given order and with no platforms.
    const auto with = [](std::vector<std::string> versions) {
        ServiceCatalogEntry e;
        e.display_name = "X";
        for (auto& v : versions) {
            e.versions.push_back(CatalogVersion{std::move(v), {}});
        }
        return e;
    };
    // Both 16.2.0 and 16.10.0 match "16". The parts compare as numbers, 10 above 2, where a
    // comparison as text would pick 16.2.0.
    const auto sixteen = with({"16.2.0", "16.10.0", "17.0.0"});
    EXPECT_EQ(resolve_catalog_version(sixteen, VersionSpec::classify("16")).value()->version, "16.10.0");
    EXPECT_EQ(resolve_catalog_version(with({}), VersionSpec::classify("16")).error().display(),
              "version not found: X 16 (available: none)");
    // The result points into the entry that was passed in, so the entry is a named variable that
    // outlives it. Comparing addresses tells the two equal versions apart: the first one listed
    // wins.
    auto twice = with({"16.6.0", "16.6.0"});
    twice.versions[1].platforms["linux-x64"] = {};
    EXPECT_EQ(resolve_catalog_version(twice, VersionSpec::classify("16.6.0")).value(), &twice.versions[0]);
    // Equal under the order: catalog order decides.
    const auto equal = with({"1.02", "1.2"});
    // "02" and "2" are the same number, so neither version is newer.
    EXPECT_EQ(resolve_catalog_version(equal, VersionSpec::classify("1")).value(), &equal.versions[0]);

    const auto& pg = catalog.services.at("postgres");
    const auto found = resolve_platform_entry(pg, "17.2.0", "linux-x64").value();
    EXPECT_EQ(found.second->path, "postgres/17.2.0.tar.gz");
    // A version that exists without the platform and a version that does not exist give different
    // errors. The platform is looked at once the version has been found.
    EXPECT_EQ(resolve_platform_entry(pg, "16.6.0", "linux-x64").error().display(), "unsupported platform: linux-x64");
    EXPECT_EQ(resolve_platform_entry(pg, "16.6.0", "darwin-arm64").error().display(),
              "unsupported platform: darwin-arm64");
    EXPECT_EQ(resolve_platform_entry(pg, "9.0.0", "linux-x64").error().display(), "version not found: PostgreSQL 9.0.0");
    const auto key = current_platform_key();
    EXPECT_TRUE(key == "linux-x64" || key == "linux-arm64") << key;
}

// The member order matters: the server is built from the CA, and the services path from the
// temporary directory, so each must come after what it uses.
struct ServiceCatalogFetch : ::testing::Test {
    test::TmpDir tmp;
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    // Empty until SetUp has written the CA file that the variable points at.
    std::optional<test::ScopedEnv> trust;
    // The managers read this value as their clock, so a cache age is exact to the nanosecond and
    // does not drift while a test runs.
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    fs::path dir = tmp / "services";

    // The client has to accept the local server's certificate, so the CA is written first and then
    // named in SSL_CERT_FILE.
    void SetUp() override {
        ca.write_ca(tmp / "ca.pem");
        trust.emplace("SSL_CERT_FILE", (tmp / "ca.pem").string());
    }
    // Each call builds a new manager over the same directory, so what one fetch passes on to the
    // next is the cache file. The clock callback refers to the fixture, which must outlive the
    // manager.
    CatalogManager manager() {
        return CatalogManager(dir, server.url("/services"), [this] { return now; });
    }
    std::size_t requests() const { return server.requests().size(); }
    // Writes the cache file with its modification time `age` before now.
    void cache(std::string_view text, std::chrono::nanoseconds age) {
        test::write_text(dir / "catalog.json", text);
        set_age(dir / "catalog.json", age);
    }
    // A negative age puts the file in the future. The time is split into seconds and nanoseconds:
    // an age of 3600 s and 1 ns gives 1'799'996'399 s and 999'999'999 ns.
    void set_age(const fs::path& path, std::chrono::nanoseconds age) {
        const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) - age;
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at.count() / 1'000'000'000);
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(at.count() % 1'000'000'000);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

TEST_F(ServiceCatalogFetch, FreshCacheSparesTheRequest) {
    // The served and the cached document name different services, so the result shows which of
    // them was used.
    server.serve_bytes("/services/catalog.json", std::string(R"({"services": {"fresh": {"display_name": "F"}}})"));
    const std::string cached = R"({"services": {"cached": {"display_name": "C"}}})";
    // The hour is inclusive: a cache exactly 3600 s old is still used.
    for (const auto age : {std::chrono::nanoseconds(3599s), std::chrono::nanoseconds(3600s)}) {
        cache(cached, age);
        const auto got = manager().fetch_blocking();
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_TRUE(got->services.contains("cached"));
        EXPECT_EQ(requests(), 0U);
    }
    // One nanosecond past the hour is stale, and so is a file dated one second in the future. The
    // old cache is planted again for each round because a good download replaces it.
    for (const auto age : {std::chrono::nanoseconds(3600s) + 1ns, std::chrono::nanoseconds(-1s)}) {
        const auto before = requests();
        cache(cached, age);
        const auto got = manager().fetch_blocking();
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_TRUE(got->services.contains("fresh"));
        EXPECT_EQ(requests(), before + 1);
        EXPECT_EQ(server.requests().back().target, "/services/catalog.json");
    }
}

TEST_F(ServiceCatalogFetch, UnreadableAndDamagedCaches) {
    server.serve_bytes("/services/catalog.json", std::string(kPostgresCatalog));
    // Root reads any file: a directory stands for an unreadable cache.
    fs::create_directories(dir / "catalog.json");
    set_age(dir / "catalog.json", 10s);
    // The entry is 10 s old and so counts as fresh; the failure to read it is returned, and no
    // download is tried in its place.
    const auto unreadable = manager().fetch_blocking();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), CatalogError::Kind::IoError);
    EXPECT_EQ(unreadable.error().display(), "IO error: Is a directory (os error 21)");
    EXPECT_EQ(requests(), 0U);
    fs::remove(dir / "catalog.json");

    // The first 40 bytes are an unfinished document. Unlike a read error, a fresh cache that does
    // not parse leads to a download, which then overwrites the file.
    cache(std::string(kPostgresCatalog).substr(0, 40), 10s);
    const auto repaired = manager().fetch_blocking();
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(requests(), 1U);
    EXPECT_EQ(test::read_text(dir / "catalog.json"), kPostgresCatalog);
}

TEST_F(ServiceCatalogFetch, DownloadFailuresLeaveTheCache) {
    // Two hours old, so each fetch below goes to the server. A failed fetch returns its error and
    // does not fall back on this text, which must stay on disk unchanged.
    const std::string stale = R"({"services": {}})";
    cache(stale, 2h);
    server.serve_bytes("/services/catalog.json", "gone", 404);
    const auto missing = manager().fetch_blocking();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CatalogError::Kind::FetchError);
    // The rest of the message is left open; finding the text at position 0 makes this a prefix
    // check.
    EXPECT_EQ(missing.error().display().rfind("catalog fetch failed: ", 0), 0U) << missing.error().display();
    EXPECT_EQ(test::read_text(dir / "catalog.json"), stale);

    server.serve_bytes("/services/catalog.json", R"({"services": {}} trailing)");
    const auto trailing = manager().fetch_blocking();
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().kind(), CatalogError::Kind::JsonError);
    EXPECT_EQ(test::read_text(dir / "catalog.json"), stale);

    // Well-formed JSON that breaks the catalog's rules is refused too, so the body is checked as a
    // catalog before it may replace the cache.
    server.serve_bytes("/services/catalog.json", R"({"services": {"x": {"description": "d"}}})");
    const auto invalid = manager().fetch_blocking();
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "JSON error: missing field `display_name`");
    EXPECT_EQ(test::read_text(dir / "catalog.json"), stale);
}

TEST_F(ServiceCatalogFetch, BodiesAreDecodedAndKeptAsReceived) {
    // No services directory yet: it is made.
    const std::string latin1 = "{\"services\": {\"x\": {\"display_name\": \"caf\xe9\", \"default_port\": 1025}}}";
    // The single byte e9 is an accented e in ISO-8859-1 and broken UTF-8 at this place, so the
    // right name comes out if the charset of the header is used.
    server.serve_bytes("/services/catalog.json", latin1, 200,
                       {{"Content-Type", "application/json; charset=iso-8859-1"}});
    const auto got = manager().fetch_blocking();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->services.at("x").display_name, "caf\u00e9");
    EXPECT_EQ(got->services.at("x").default_ports, (std::map<std::string, std::uint16_t>{{"main", 1025}}));
    // The text as received (the older layout kept), as UTF-8.
    EXPECT_EQ(test::read_text(dir / "catalog.json"),
              "{\"services\": {\"x\": {\"display_name\": \"caf\u00e9\", \"default_port\": 1025}}}");
    // Fresh: the next fetch reads it back without a request.
    set_age(dir / "catalog.json", 1s);
    // The download stamped the file with the real time, which has no relation to the fixture's
    // clock; without the new age set above it might not count as fresh.
    EXPECT_EQ(manager().fetch_blocking().value(), *got);
    EXPECT_EQ(requests(), 1U);

    // The same through the blocking pool.
    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    test::IoThreads runners(io, 1);
    const auto mgr = manager();
    EXPECT_EQ(runners.run(mgr.fetch(pool)).value(), *got);

    // With no charset given, a leading byte order mark decides the encoding and is dropped.
    EXPECT_EQ(decode_body_text("\xEF\xBB\xBF{}", ""), "{}");
    // The length is passed because the UTF-16 text holds zero bytes, at which a plain C string
    // would end.
    EXPECT_EQ(decode_body_text(std::string("\xFF\xFE{\0}\0", 6), ""), "{}");
    // The quotes around the charset name are accepted; byte 80 is the euro sign in that encoding.
    EXPECT_EQ(decode_body_text("\x80", "text/plain; charset=\"windows-1252\""), "\u20ac");
    // Without a charset the body is read as UTF-8, and a byte that does not fit becomes the
    // replacement character instead of an error.
    EXPECT_EQ(decode_body_text("a\xff", "application/json"), "a\ufffd");
}

} // namespace
} // namespace tolvex::services
