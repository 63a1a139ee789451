/*
 * Moves a test clock around the catalogue's freshness limit, calls the warm-up at each point and
 * counts the requests that reach the loopback server. Fetches finish in the background, so the
 * test polls for their effects. The steps build on one another: the first fetch writes the file
 * that the later failure must leave alone.
 */
#include "core/daemon/server/warmups.hpp"

#include "core/runtime/blocking.hpp"
#include "core/wrangler/catalog.hpp"
#include "support/catalog_server.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

namespace tolvex::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

rt::Awaitable<void> warmup_test_nothing() {
    co_return;
}

struct WarmupCatalogTest : test::CatalogServerTest {
    void SetUp() override {
        serve_wrangler(R"({"name":"wrangler","versions":{"4.60.0":{"version":"4.60.0"}}})");
    }
    void warm(const wrangler::WranglerCatalog& catalog) {
        warm_wrangler_catalog(io.get_executor(), catalog, pool, clock);
    }
};

TEST_F(WarmupCatalogTest, OnlyAStaleCatalogueIsFetchedAndAFailedFetchKeepsTheFile) {
    auto catalog = wrangler::WranglerCatalog::load(dir, server.url("/"));
    warm(catalog);
    ASSERT_TRUE(test::eventually([&] { return catalog.snapshot()->fetched_at.has_value(); }));
    EXPECT_EQ(server.requests().size(), 1u);
    const fs::path file = dir / "wrangler-catalog.json";
    const std::string saved = test::read_text(file);
    EXPECT_NE(saved.find("4.60.0"), std::string::npos);

    // A day less a second later the catalogue is fresh.
    clock.set_utc_now(clock.utc_now() + 86399s);
    warm(catalog);
    // A skipped fetch leaves no event to wait for, so an empty coroutine is run first to give
    // queued work a chance to start.
    runners.run(warmup_test_nothing());
    EXPECT_EQ(server.requests().size(), 1u);

    // Two seconds more and it is stale, but the registry fails: the attempt
    // is recorded, the catalogue and its file stay.
    server.serve_bytes("/wrangler", "{}", 500);
    clock.set_utc_now(clock.utc_now() + 2s);
    // With 1 s spacing the first attempt is now old, so only a newly recorded attempt can turn
    // this false below.
    ASSERT_TRUE(catalog.attempt_is_due(1s, clock.utc_now()));
    warm(catalog);
    ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 2u; }));
    EXPECT_TRUE(test::eventually([&] { return !catalog.attempt_is_due(1s, clock.utc_now()); }));
    EXPECT_EQ(test::read_text(file), saved);
    EXPECT_EQ(catalog.snapshot()->versions.size(), 1u);
}

} // namespace
} // namespace tolvex::daemon
