/*
 * Checks how the Wrangler catalogue is decoded, dated, aged, saved and refreshed. The first tests
 * call the decoding and date functions directly on literal input. The fixture tests then run the
 * same code end to end: a local server hands out a registry document, the catalogue fetches it
 * through the pool, and the result lands both in the shared snapshot and in a file. Time comes
 * from a fake clock that the tests move by hand, and the number of requests the server has seen
 * tells whether a call went to the network.
 */
#include "core/wrangler/catalog.hpp"

#include "core/base/json.hpp"
#include "core/runtime/blocking.hpp"
#include "support/catalog_server.hpp"
#include "support/values.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/scoped_env.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvex::wrangler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// `extra` is pasted in unescaped right after the version string, so it must be empty or start with
// a comma. With no extra, "4.59.0" gives {"version":"4.59.0"}.
std::string version_doc(std::string_view version, std::string_view extra = "") {
    return std::string(R"({"version":")") + std::string(version) + "\"" + std::string(extra) + "}";
}

// Registry document with versions in no particular order.
const std::string kPackument = std::string(R"({"name":"wrangler","versions":{)") +
                               R"("5.0.0-beta.1":)" + version_doc("5.0.0-beta.1") + "," +
                               R"("4.117.0":)" +
                               version_doc("4.117.0", R"(,"engines":{"node":">=20"},"dependencies":{"workerd":"1.20250101.0","x":"1"})") +
                               "," + R"("4.58.9":)" + version_doc("4.58.9") + "," + R"("4.59.0":)" +
                               version_doc("4.59.0") + "," + R"("banana":)" + version_doc("banana") + "," +
                               R"("4.59.1":)" + version_doc("4.59.1", R"(,"dependencies":{"esbuild":"0.1"})") + "}}";

TEST(CatalogTest, EntriesFromThePackageDocument) {
    auto entries = entries_from_packument(kPackument);
    ASSERT_TRUE(entries) << entries.error().message();
    // Of six versions two survive: the beta, "banana", 4.58.9 and 4.59.0 are dropped. The order is
    // numeric, since as text "4.117.0" would come before "4.59.1". A dependency other than workerd
    // leaves the workerd field unset.
    EXPECT_EQ(*entries, (std::vector<CatalogEntry>{{"4.59.1", std::nullopt, std::nullopt},
                                                   {"4.117.0", ">=20", "1.20250101.0"}}));

    // In turn: not an object, no `versions`, a record holding nothing but an empty `engines`, and
    // text that breaks off. One bad record fails the whole document; it isn't skipped the way an
    // unwanted version is.
    for (const char* bad : {"[]", R"({"name":"x"})", R"({"versions":{"1.0.0":{"engines":{}}}})", "{"}) {
        auto r = entries_from_packument(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), CatalogError::Kind::Decode) << bad;
        EXPECT_FALSE(r.error().message().empty()) << bad;
    }
}

TEST(CatalogTest, DatesFromWorkerdVersions) {
    struct Case {
        const char* text;
        std::optional<Date> want;
    };
    // The date is the part after the first dot and must be eight digits that name a real day, so
    // 30 February yields nothing. A third part is optional, but text without a dot has no date at
    // all.
    for (const Case& c : {Case{"1.20250124.0", test::date_of(2025, 1, 24)}, Case{"1.20240701", test::date_of(2024, 7, 1)},
                          Case{"1.20240230.0", std::nullopt}, Case{"1.2024.0", std::nullopt},
                          Case{"1.2024070a.0", std::nullopt}, Case{"20240701", std::nullopt},
                          Case{"1..0", std::nullopt}}) {
        EXPECT_EQ(workerd_release_date(c.text), c.want) << c.text;
    }

    CatalogDoc doc{{{"4.116.0", std::nullopt, "1.20250101.0"}}, std::nullopt};
    // Below 4.117.0 the workerd date counts as it stands: 1.20250101.0 reaches 2025-01-01 and no
    // further.
    EXPECT_EQ(doc.max_known_compatibility_date(test::date_of(2025, 3, 1)), test::date_of(2025, 1, 1));
    doc.versions.push_back({"4.117.0", std::nullopt, "1.20250101.0"});
    doc.versions.push_back({"4.200.0", std::nullopt, std::nullopt});
    // From 4.117.0 on a week is added, so the same workerd now reaches 2025-01-08. The newer
    // 4.200.0 has no workerd and must not wipe out that answer.
    EXPECT_EQ(doc.max_known_compatibility_date(test::date_of(2025, 3, 1)), test::date_of(2025, 1, 8));
    // The added week never passes today: 2025-01-08 is cut back to 2025-01-05. An empty catalogue
    // gives no date at all, not today.
    EXPECT_EQ(doc.max_known_compatibility_date(test::date_of(2025, 1, 5)), test::date_of(2025, 1, 5));
    EXPECT_EQ(CatalogDoc{}.max_known_compatibility_date(test::date_of(2025, 1, 5)), std::nullopt);
}

TEST(CatalogTest, StalenessStartsAfterExactlyOneDay) {
    const UtcTime fetched = UtcTime::from_unix_nanos(1'700'000'000'000'000'000);
    const CatalogDoc doc{{}, fetched};
    // The limit is inclusive, and one nanosecond more makes the document stale. A clock set back
    // to before the fetch still counts as fresh, while a document with no fetch time is stale at
    // once. The version list plays no part, as it is empty here.
    EXPECT_FALSE(doc.is_stale_at(fetched + 86400s));
    EXPECT_TRUE(doc.is_stale_at(fetched + 86400s + 1ns));
    EXPECT_FALSE(doc.is_stale_at(fetched - 10s));
    EXPECT_TRUE(CatalogDoc{}.is_stale_at(fetched));
}

// Joins the catalogue to the base fixture's directory, server, clock and runners. Each load()
// builds a new catalogue over the same directory, so a second call stands for a program restart.
// covering() pins today to 2025-03-01 however far a test moves the clock, which keeps the
// reachable dates fixed.
struct CatalogRefreshTest : test::CatalogServerTest {
    void SetUp() override { serve_wrangler(kPackument); }

    WranglerCatalog load() { return WranglerCatalog::load(dir, server.url("/")); }
    // Counts the requests of all catalogues in the test together, since they share one server.
    std::size_t fetches() const { return server.requests().size(); }
    std::shared_ptr<const CatalogDoc> get(const WranglerCatalog& c) { return runners.run(c.get(pool, clock)); }
    std::shared_ptr<const CatalogDoc> covering(const WranglerCatalog& c, std::optional<Date> date) {
        return runners.run(c.covering(date, test::date_of(2025, 3, 1), pool, clock));
    }
};

TEST_F(CatalogRefreshTest, AMissingFileIsEmptyAndTheFirstGetFetchesAndSaves) {
    auto catalog = load();
    EXPECT_TRUE(catalog.snapshot()->versions.empty());
    // With no fetch time the empty catalogue is stale, and that is what makes the first get() go
    // to the network.
    EXPECT_FALSE(catalog.snapshot()->fetched_at);

    auto doc = get(catalog);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, "/wrangler");
    const auto& headers = requests[0].headers;
    // This media type asks npm for the abbreviated package document, which still carries the
    // `engines` and `dependencies` the entries are built from.
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>{"Accept", "application/vnd.npm.install-v1+json"}),
              headers.end());
    EXPECT_EQ(doc->versions.size(), 2U);
    EXPECT_EQ(doc->fetched_at, clock.utc_now());
    // This compares shared pointers: get() hands out the very object the catalogue now holds, not
    // an equal copy.
    EXPECT_EQ(catalog.snapshot(), doc);

    // The file holds the envelope, fetched_at before versions, and loads back.
    const std::string text = test::read_text(dir / "wrangler-catalog.json");
    // rfind with position 0 can only match at the start, so this is a prefix test. It pins the
    // envelope, the key order and the indentation.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"data\": {\n    \"fetched_at\": \"2025-03-01T00:00:00Z\",\n"
                         "    \"versions\": [",
                         0),
              0U)
        << text;
    // A second load builds its own object, so here the contents are compared, not the pointers.
    EXPECT_EQ(*load().snapshot(), *doc);
}

TEST_F(CatalogRefreshTest, GetServesAFreshCatalogueWithoutTheNetwork) {
    auto catalog = load();
    get(catalog);
    // Exactly one day after the fetch is still fresh. The extra second added further down is what
    // sets off the second request.
    clock.set_utc_now(clock.utc_now() + 86400s);
    get(catalog);
    EXPECT_EQ(fetches(), 1U);
    // Survives a restart: staleness is judged from the file's fetched_at.
    get(load());
    EXPECT_EQ(fetches(), 1U);
    clock.set_utc_now(clock.utc_now() + 1s);
    auto doc = get(catalog);
    EXPECT_EQ(fetches(), 2U);
    EXPECT_EQ(doc->fetched_at, clock.utc_now());
}

TEST_F(CatalogRefreshTest, AFailingRegistryKeepsTheOldCatalogueAndFile) {
    auto catalog = load();
    get(catalog);
    const std::string saved = test::read_text(dir / "wrangler-catalog.json");
    // Holding the pointer lets the loop show that a failed refresh leaves the snapshot object
    // itself in place.
    const auto before = catalog.snapshot();

    struct Case {
        const char* what;
        std::string body;
        int status;
        CatalogError::Kind kind;
        std::string message;
    };
    // An empty message means the text isn't checked, only the kind. A reply that arrives but can't
    // be read is a Decode error; a bad status is a Fetch error.
    const std::vector<Case> cases{
        {"not found", "{}", 404, CatalogError::Kind::Fetch, "no such package: wrangler"},
        {"server error", "{}", 500, CatalogError::Kind::Fetch, ""},
        {"not json", "<html>", 200, CatalogError::Kind::Decode, ""},
        {"not utf-8", std::string("{\"versions\":{\"\xff\":1}}"), 200, CatalogError::Kind::Decode, ""},
    };
    for (const auto& c : cases) {
        server.serve_bytes("/wrangler", c.body, c.status);
        auto r = runners.run(catalog.refresh(pool, clock));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), c.kind) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message) << c.what;
        }
        EXPECT_EQ(catalog.snapshot(), before) << c.what;
        EXPECT_EQ(test::read_text(dir / "wrangler-catalog.json"), saved) << c.what;
    }

    // A stale catalogue is served, with a new attempt on every get.
    const std::size_t n = fetches();
    // The server still gives the last bad reply, so both calls below try, fail and fall back to
    // the old document. get() returns that document where refresh() would return the error.
    clock.set_utc_now(clock.utc_now() + 2 * 86400s);
    EXPECT_EQ(get(catalog), before);
    EXPECT_EQ(get(catalog), before);
    EXPECT_EQ(fetches(), n + 2);
}

TEST_F(CatalogRefreshTest, CoveringRefreshesForAnUnknownDateAtMostEveryHalfHour) {
    get(load());
    ASSERT_EQ(fetches(), 1U);
    // Loaded fresh from the file: no attempt recorded yet.
    auto catalog = load();
    // Known up to 2025-01-08; an earlier date needs nothing more.
    covering(catalog, test::date_of(2025, 1, 8));
    // Without a date there is nothing to cover, so no fetch is due.
    covering(catalog, std::nullopt);
    EXPECT_EQ(fetches(), 1U);

    // A later date: one more fetch, then none within 1800 s.
    covering(catalog, test::date_of(2025, 2, 1));
    EXPECT_EQ(fetches(), 2U);
    // The wait is inclusive: at 1800 s no new attempt is made, at 1801 s one is. It runs from the
    // last attempt although that one succeeded, because the reply still reaches only 2025-01-08.
    clock.set_utc_now(clock.utc_now() + 1800s);
    covering(catalog, test::date_of(2025, 2, 1));
    EXPECT_EQ(fetches(), 2U);
    clock.set_utc_now(clock.utc_now() + 1s);
    covering(catalog, test::date_of(2025, 2, 1));
    EXPECT_EQ(fetches(), 3U);

    // The registry now knows a newer Wrangler: covering returns it.
    server.serve_bytes("/wrangler", std::string(R"({"versions":{"4.200.0":)") +
                                        version_doc("4.200.0", R"(,"dependencies":{"workerd":"1.20250220.0"})") + "}}");
    clock.set_utc_now(clock.utc_now() + 1801s);
    auto doc = covering(catalog, test::date_of(2025, 2, 1));
    EXPECT_EQ(fetches(), 4U);
    // A refresh replaces the list and doesn't merge into it: 4.59.1 and 4.117.0 are gone. The new
    // workerd date, 2025-02-20, covers the requested 2025-02-01.
    ASSERT_EQ(doc->versions.size(), 1U);
    EXPECT_EQ(doc->versions[0].version, "4.200.0");
}

} // namespace
} // namespace tolvex::wrangler
