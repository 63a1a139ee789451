/*
 * Pins the verdict on which Wrangler a project can run, down to the exact sentence shown. Each
 * case starts from a workable set of facts, changes a few, and passes them to summarize() as plain
 * values, so no network, disk or clock is involved. The table also fixes which finding wins when
 * several apply. Further tests cover the date limit of a project's own Wrangler and the JSON form
 * of a verdict.
 */
#include "core/wrangler/catalog.hpp"
#include "core/wrangler/health.hpp"

#include "core/base/json.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

namespace tolvex::wrangler {
namespace {

using namespace std::chrono;

// The defaults describe a project with Node 22.12.0, no Wrangler of its own, no compatibility date
// and an empty catalogue. A case names only what differs, so changing a default here changes the
// meaning of many cases.
struct Facts {
    std::optional<node::NodeVersion> node = node::NodeVersion{22, 12, 0};
    std::vector<CatalogEntry> catalog;
    std::vector<std::string> installed;
    std::vector<std::string> removed;
    std::optional<std::string> own;
    Date today = test::date_of(2025, 3, 1);
    std::optional<Date> compat;

    WranglerCompat run() const {
        // The fetch time is left unset: verdicts rest on the entries and on `today`, not on how
        // old the catalogue is.
        const CatalogDoc doc{catalog, std::nullopt};
        return summarize(CompatInputs{node, doc, installed, removed, own, today, compat});
    }
};

// Both versions are below 4.117.0, so their workerd dates apply without the extra week. They are
// listed newest first, the reverse of what entries_from_packument() returns, and the newer and
// older verdicts below still come out right.
const std::vector<CatalogEntry> kCatalog{{"4.30.0", ">=20", "1.20240801.0"}, {"3.100.0", std::nullopt, "1.20240701.0"}};

TEST(CompatTest, EveryVerdictWordForWord) {
    struct Case {
        const char* what;
        Facts facts;
        WranglerCompat want;
    };
    // Every change is applied to a new Facts, so no case can leak into the next.
    auto with = [](auto change) {
        Facts f;
        change(f);
        return f;
    };
    const std::vector<Case> cases{
        {"removed keys come first",
         with([](Facts& f) {
             // All three findings are present at once; the removed keys must win over the missing
             // Node and the own Wrangler. The keys appear in the order given, joined by commas.
             f.removed = {"node_compat", "env.staging.usage_model"};
             f.node.reset();
             f.own = "4.1.0";
         }),
         {"problem", "This config uses node_compat, env.staging.usage_model, which Wrangler 4 removed.", std::nullopt}},
        {"no node before an own wrangler", with([](Facts& f) {
             // Without Node the own version isn't reported either, so the verdict's version stays
             // empty although `own` is set.
             f.node.reset();
             f.own = "4.1.0";
         }),
         {"unknown", "No Node.js version is installed yet, so Tolvex can't tell which Wrangler this project needs.",
          std::nullopt}},
        {"own, empty catalogue", with([](Facts& f) { f.own = "4.1.0"; }),
         {"unknown",
          "This project uses its own Wrangler 4.1.0. Tolvex hasn't been able to reach npm, so it can't check that "
          "against the compatibility date.",
          "4.1.0"}},
        {"own, date past its workerd (no week below 4.117.0)", with([](Facts& f) {
             // 1.20240701.0 reaches 2024-07-01, one day short. The catalogued 4.30.0 would reach
             // 2024-08-01, but the project's own Wrangler is the one judged and it isn't swapped
             // for a better one.
             f.catalog = kCatalog;
             f.own = "3.100.0";
             f.compat = test::date_of(2024, 7, 2);
         }),
         {"warning",
          "This project's own Wrangler 3.100.0 only supports compatibility dates up to 2024-07-01, but the config asks "
          "for 2024-07-02. Wrangler will run it under the older date.",
          "3.100.0"}},
        {"own, date within", with([](Facts& f) {
             // The limit is inclusive: asking for exactly the workerd date is fine.
             f.catalog = kCatalog;
             f.own = "3.100.0";
             f.compat = test::date_of(2024, 7, 1);
         }),
         {"ok", "Running this project's own Wrangler 3.100.0.", "3.100.0"}},
        {"own, newer than the catalogue", with([](Facts& f) {
             // A version without an entry of its own can't be checked, so the answer is "unknown"
             // and not "problem". The wording depends on whether it is above the newest entry,
             // here 4.30.0.
             f.catalog = kCatalog;
             f.own = "5.0.0";
         }),
         {"unknown",
          "This project uses its own Wrangler 5.0.0, which is newer than anything Tolvex has fetched from npm — it "
          "can't be checked against the compatibility date yet.",
          "5.0.0"}},
        {"own, older than the catalogue", with([](Facts& f) {
             f.catalog = kCatalog;
             f.own = "3.0.0";
         }),
         {"unknown",
          "This project uses its own Wrangler 3.0.0, which is older than any version Tolvex tracks — it may not "
          "support the configured compatibility date.",
          "3.0.0"}},
        {"own, not a version", with([](Facts& f) {
             // Text that can't be read as a version falls into the same branch as an old one and
             // is quoted unchanged.
             f.catalog = kCatalog;
             f.own = "latest";
         }),
         {"unknown",
          "This project uses its own Wrangler latest, which is older than any version Tolvex tracks — it may not "
          "support the configured compatibility date.",
          "latest"}},
        {"own with a leading v is not the catalogued entry", with([](Facts& f) {
             // The version is matched as written, so the "v" is enough to miss 4.30.0. It then
             // isn't taken for a newer version either.
             f.catalog = kCatalog;
             f.own = "v4.30.0";
         }),
         {"unknown",
          "This project uses its own Wrangler v4.30.0, which is older than any version Tolvex tracks — it may not "
          "support the configured compatibility date.",
          "v4.30.0"}},
        {"no own, empty catalogue", Facts{},
         {"unknown", "Tolvex hasn't been able to reach npm, so it can't say which Wrangler this project needs.",
          std::nullopt}},
        {"chosen", with([](Facts& f) { f.catalog = {{"4.173.1", ">=20", "1.20250201.0"}}; }),
         {"ok", "Tolvex will run Wrangler 4.173.1.", "4.173.1"}},
        {"node too old, no date", with([](Facts& f) {
             // Node 20.1.0 fails ">=22.19". With no compatibility date the sentence speaks of the
             // project; the next case has a date and names it instead.
             f.catalog = {{"4.173.1", ">=22.19", std::nullopt}};
             f.node = node::NodeVersion{20, 1, 0};
         }),
         {"problem",
          "This project needs Wrangler 4.173.1 or newer, which requires Node >=22.19. This project resolves to Node "
          "v20.1.0.",
          std::nullopt}},
        {"node too old, with date", with([](Facts& f) {
             f.catalog = {{"4.173.1", ">=22.19", "1.20250201.0"}};
             f.node = node::NodeVersion{20, 1, 0};
             f.compat = test::date_of(2025, 2, 1);
         }),
         {"problem",
          "This compatibility date (2025-02-01) needs Wrangler 4.173.1 or newer, which requires Node >=22.19. This "
          "project resolves to Node v20.1.0.",
          std::nullopt}},
        {"nothing runs at all", with([](Facts& f) { f.catalog = {{"4.0.0", std::nullopt, std::nullopt}}; }),
         {"problem", "Tolvex can't find any Wrangler it can run for this project.", std::nullopt}},
        {"date, no supported date known", with([](Facts& f) {
             // An entry without a workerd version can't show that it supports any date, so it
             // doesn't qualify once a date is asked for.
             f.catalog = {{"4.100.0", std::nullopt, std::nullopt}};
             f.compat = test::date_of(2025, 2, 1);
         }),
         {"problem", "Tolvex can't find any Wrangler that supports this compatibility date (2025-02-01).",
          std::nullopt}},
        {"date past every wrangler", with([](Facts& f) {
             // 4.100.0 gets no extra week, so the reach quoted is the workerd date itself,
             // 2025-01-10.
             f.catalog = {{"4.100.0", std::nullopt, "1.20250110.0"}};
             f.compat = test::date_of(2025, 2, 1);
         }),
         {"problem", "This compatibility date (2025-02-01) is past every published Wrangler — the newest reaches "
                     "2025-01-10.",
          std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.facts.run(), c.want) << c.what;
    }
}

TEST(CompatTest, TheWeekAheadRuleForAnOwnWranglerStopsAtToday) {
    Facts f;
    f.catalog = {{"4.117.0", std::nullopt, "1.20250101.0"}};
    f.own = "4.117.0";
    // 2025-01-01 plus seven days is exactly the date asked for. With today in March the limit is
    // 2025-01-08 and the verdict is "ok"; with today at 2025-01-03 the limit shrinks to that day
    // and the same config gets a warning.
    f.compat = test::date_of(2025, 1, 8);
    f.today = test::date_of(2025, 3, 1);
    EXPECT_EQ(f.run().severity, "ok");
    f.today = test::date_of(2025, 1, 3);
    EXPECT_EQ(f.run().detail,
              "This project's own Wrangler 4.117.0 only supports compatibility dates up to 2025-01-03, but the config "
              "asks for 2025-01-08. Wrangler will run it under the older date.");
    // Without a usable workerd date the own Wrangler is always fine.
    for (const char* workerd : {"", "1.2025.0", "nodots"}) {
        // An empty text, a short date part and a text without dots all mean "no limit known". That
        // passes for an own Wrangler, whereas a catalogue without dates can't satisfy a date when
        // Tolvex has to choose.
        f.catalog = {{"4.117.0", std::nullopt, std::string(workerd)}};
        EXPECT_EQ(f.run().severity, "ok") << workerd;
    }
}

TEST(CompatTest, JsonForm) {
    const auto without = WranglerCompat::make(CompatSeverity::Unknown, "x.", std::nullopt);
    // A missing version leaves the key out; it isn't written as null. The text comparison also
    // fixes the order of the keys.
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(without)), R"({"severity":"unknown","detail":"x."})");
    const auto with = WranglerCompat::make(CompatSeverity::Warning, "y.", "4.1.0");
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(with)),
              R"({"severity":"warning","detail":"y.","version":"4.1.0"})");

    // The parse result is dereferenced unchecked, so `text` must be valid JSON; only the step from
    // JSON to verdict is under test.
    auto read = [](std::string_view text) { return json::read<WranglerCompat>(*json::parse(text)); };
    auto extra = read(R"({"severity":"odd","detail":"d.","other":1})");
    ASSERT_TRUE(extra);
    // Severity is read as plain text, so an unknown word like "odd" survives. Unknown keys are
    // skipped and an absent version is simply empty.
    EXPECT_EQ(*extra, (WranglerCompat{"odd", "d.", std::nullopt}));
    auto missing = read(R"({"severity":"ok"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `detail`");
}

} // namespace
} // namespace tolvex::wrangler
