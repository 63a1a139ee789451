/*
 * Pins down which Wrangler version resolve picks, and which reason it gives when nothing fits.
 * Each test fills a Facts, calls run, then changes a few fields and calls it again. Values carry
 * over between calls within a test, so the order of assignments matters.
 */
#include "core/wrangler/resolve.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

namespace tolvex::wrangler::resolve {
namespace {

using namespace std::chrono;

const node::NodeVersion kNode22{22, 12, 0};
const node::NodeVersion kNode18{18, 0, 0};

CatalogEntry entry(std::string version, std::optional<std::string> engines, std::optional<std::string> workerd) {
    return CatalogEntry{std::move(version), std::move(engines), std::move(workerd)};
}

// The inputs of one resolution. The defaults are neutral: an empty catalog, nothing installed, no
// own version and no compatibility date, so a test sets just what its case turns on.
struct Facts {
    std::vector<CatalogEntry> catalog;
    std::vector<std::string> installed;
    node::NodeVersion node = kNode22;
    std::optional<std::string> own;
    Date today = test::date_of(2025, 3, 20);
    std::optional<Date> compat;

    Result<Resolved, Unsatisfiable> run() const {
        return resolve(ResolveInput{catalog, installed, node, own, today, compat});
    }
};

TEST(ResolveTest, OwnWranglerWinsOutright) {
    Facts f;
    f.own = "3.90.0";
    EXPECT_EQ(f.run(), (Resolved{"3.90.0", ResolvedFrom::ProjectLocal}));
    // This entry refuses Node 22 and the date lies years ahead, yet the answer stays 3.90.0: the
    // project's own version is checked against neither.
    f.catalog = {entry("4.100.0", ">=99", std::nullopt)};
    f.compat = test::date_of(2030, 1, 1);
    EXPECT_EQ(f.run(), (Resolved{"3.90.0", ResolvedFrom::ProjectLocal}));
}

TEST(ResolveTest, AnEmptyCatalogueUsesTheNewestInstalledElseTheFallback) {
    Facts f;
    // "beta" does not parse and is passed over. The rest compare by number, not as text, where
    // "4.60.0" would sort above "4.100.0". Node 18 and the date in 2099 play no part while the
    // catalog is empty.
    f.installed = {"4.60.0", "beta", "4.100.0"};
    f.node = kNode18;
    f.compat = test::date_of(2099, 1, 1);
    EXPECT_EQ(f.run(), (Resolved{"4.100.0", ResolvedFrom::Installed}));
    f.installed = {"beta"};
    EXPECT_EQ(f.run(), (Resolved{"4.119.0", ResolvedFrom::Fallback}));
    f.installed.clear();
    EXPECT_EQ(f.run(), (Resolved{"4.119.0", ResolvedFrom::Fallback}));
}

TEST(ResolveTest, CatalogueChoiceHonoursFloorNodeAndDate) {
    Facts f;
    // Without a date: the newest from the floor up whose range accepts Node.
    f.catalog = {entry("4.58.0", std::nullopt, std::nullopt), entry("4.60.0", ">=18", std::nullopt),
                 entry("4.70.0", ">=20", std::nullopt), entry("4.80.0", ">=24", std::nullopt)};
    // An installed version has no pull once the catalog has entries: 4.70.0 wins although 4.60.0
    // is installed. 4.80.0 drops out because it wants Node 24.
    f.installed = {"4.60.0"};
    EXPECT_EQ(f.run(), (Resolved{"4.70.0", ResolvedFrom::Catalog}));
    f.node = kNode18;
    EXPECT_EQ(f.run(), (Resolved{"4.60.0", ResolvedFrom::Catalog}));

    // Below the floor nothing is chosen, even when it is all that fits.
    f.catalog = {entry("4.58.0", std::nullopt, "1.20250301.0")};
    // The date equals the one inside 1.20250301.0, so the floor alone rules this entry out.
    f.compat = test::date_of(2025, 3, 1);
    EXPECT_FALSE(f.run());

    // A range that does not parse, or none, accepts every Node.js; a version
    // that does not parse is never chosen.
    f.catalog = {entry("4.60.0", "not a range", std::nullopt), entry("latest", std::nullopt, std::nullopt)};
    f.compat.reset();
    EXPECT_EQ(f.run(), (Resolved{"4.60.0", ResolvedFrom::Catalog}));
}

TEST(ResolveTest, TheWeekAheadRuleStopsAtToday) {
    Facts f;
    // The middle part of the workerd version is its date, here 2025-03-01. From 4.117.0 on, an
    // entry reaches seven days further: March 8 passes and March 9 does not.
    f.catalog = {entry("4.117.0", std::nullopt, "1.20250301.0")};
    f.compat = test::date_of(2025, 3, 8);
    f.today = test::date_of(2025, 3, 20);
    EXPECT_EQ(f.run(), (Resolved{"4.117.0", ResolvedFrom::Catalog}));
    f.compat = test::date_of(2025, 3, 9);
    EXPECT_FALSE(f.run());
    // Today now caps the reach: the week would run to March 8, but March 5 is the limit. The error
    // for March 6 therefore reports March 5 as the newest supported date.
    f.today = test::date_of(2025, 3, 5);
    f.compat = test::date_of(2025, 3, 5);
    EXPECT_TRUE(f.run());
    f.compat = test::date_of(2025, 3, 6);
    EXPECT_EQ(f.run().error(), Unsatisfiable(DateBeyondCatalog{test::date_of(2025, 3, 6), test::date_of(2025, 3, 5)}));

    // Below 4.117.0 only the release date itself.
    f.catalog = {entry("4.116.0", std::nullopt, "1.20250301.0")};
    f.today = test::date_of(2025, 3, 20);
    f.compat = test::date_of(2025, 3, 1);
    EXPECT_TRUE(f.run());
    f.compat = test::date_of(2025, 3, 2);
    EXPECT_FALSE(f.run());
}

TEST(ResolveTest, NeedsNewerNodeNamesTheLowestVersionThatReachesTheDate) {
    Facts f;
    f.node = kNode18;
    // 4.60.0 accepts Node 18 but stops at 2024-01-01. The other three reach 2025-01-01 and refuse
    // Node 18, so the lowest of them, 4.90.0, is named although it is listed last.
    f.catalog = {entry("4.60.0", ">=18", "1.20240101.0"), entry("4.100.0", ">=20", "1.20250201.0"),
                 entry("4.95.0", ">=22", "1.20250102.0"), entry("4.90.0", ">=20", "1.20250101.0")};
    f.compat = test::date_of(2025, 1, 1);
    EXPECT_EQ(f.run().error(), Unsatisfiable(NeedsNewerNode{"4.90.0", ">=20", kNode18, test::date_of(2025, 1, 1)}));

    // An entry that declares no range accepts Node 18, so it is chosen.
    f.catalog = {entry("4.90.0", ">=99", "1.20250101.0"), entry("4.80.0", std::nullopt, "1.20250101.0")};
    EXPECT_EQ(f.run(), (Resolved{"4.80.0", ResolvedFrom::Catalog}));
    // Without a date every entry from the floor up reaches it.
    f.catalog = {entry("4.90.0", ">=99", std::nullopt)};
    f.compat.reset();
    EXPECT_EQ(f.run().error(), Unsatisfiable(NeedsNewerNode{"4.90.0", ">=99", kNode18, std::nullopt}));
}

TEST(ResolveTest, DateBeyondCatalogCarriesTheNewestSupportedDate) {
    Facts f;
    f.catalog = {entry("4.50.0", std::nullopt, "1.20250110.0"), entry("4.60.0", std::nullopt, "1.20250101.0")};
    f.compat = test::date_of(2025, 2, 1);
    // The newest date counts entries below the floor too.
    EXPECT_EQ(f.run().error(), Unsatisfiable(DateBeyondCatalog{test::date_of(2025, 2, 1), test::date_of(2025, 1, 10)}));

    // A missing workerd version and one whose date cannot be read both give no date, so the error
    // has no newest date to carry.
    f.catalog = {entry("4.60.0", std::nullopt, std::nullopt), entry("4.61.0", std::nullopt, "1.notadate.0")};
    EXPECT_EQ(f.run().error(), Unsatisfiable(DateBeyondCatalog{test::date_of(2025, 2, 1), std::nullopt}));

    // Entries reach the date but no version among them parses.
    f.catalog = {entry("latest", ">=99", "1.20250301.0")};
    EXPECT_EQ(f.run().error(), Unsatisfiable(DateBeyondCatalog{test::date_of(2025, 2, 1), std::nullopt}));
}

TEST(ResolveTest, OfEqualVersionsTheLaterWins) {
    Facts f;
    // Build metadata after the plus sign does not count in version order, so these two tie and
    // list position decides.
    f.catalog = {entry("4.60.0", std::nullopt, std::nullopt), entry("4.60.0+b", std::nullopt, std::nullopt)};
    EXPECT_EQ(f.run(), (Resolved{"4.60.0+b", ResolvedFrom::Catalog}));
    // A leading "v" is accepted and kept in the returned text. With nothing that parses, the
    // result is empty.
    const std::vector<std::string> versions{"1.0.0", "v1.0.0", "x"};
    EXPECT_EQ(newest_of(versions), "v1.0.0");
    EXPECT_FALSE(newest_of(std::vector<std::string>{"x", ""}));
}

} // namespace
} // namespace tolvex::wrangler::resolve
