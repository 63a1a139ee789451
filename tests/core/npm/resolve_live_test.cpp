// Version choice against the public npm registry. Skipped, saying why, only
// when the registry cannot be reached within 5 s.
#include "core/npm/resolve.hpp"

#include "core/net/http_client.hpp"
#include "core/net/net.hpp"
#include "core/npm/packument.hpp"
#include "core/runtime/blocking.hpp"
#include "support/io_threads.hpp"

#include <gtest/gtest.h>

namespace tolvex::npm {
namespace {

using namespace std::chrono_literals;

TEST(NpmResolveLiveNpmTest, PnpmAndYarnResolveFromThePublicRegistry) {
    auto probe = net::system_trust_builder().connect_timeout(5s).timeout(5s).build();
    ASSERT_TRUE(probe) << probe.error().display();
    auto answer = probe->get({std::string(kNpmRegistry) + "/-/ping", {}}, 1 << 16);
    if (!answer) {
        GTEST_SKIP() << "the npm registry is not reachable: " << answer.error().display();
    }

    boost::asio::io_context io;
    rt::BlockingPool pool{1}; // joined before the context goes
    test::IoThreads runners{io, 1};
    const Host host = Host::current({22, 23, 5});

    auto pnpm = runners.run(resolve_shape(pool, "pnpm", candidate_packages("pnpm"), VersionWant::range("9"), host));
    ASSERT_TRUE(pnpm) << pnpm.error().debug();
    const auto* pnpm_entry = std::get_if<InstallShape::NodeEntry>(&pnpm->value);
    ASSERT_NE(pnpm_entry, nullptr);
    EXPECT_EQ(pnpm_entry->package, "pnpm");
    EXPECT_TRUE(pnpm_entry->version.starts_with("9.")) << pnpm_entry->version;
    EXPECT_EQ(pnpm_entry->entry, "bin/pnpm.cjs");
    EXPECT_TRUE(pnpm_entry->integrity && pnpm_entry->integrity->starts_with("sha512-"));

    // The "yarn" package stops at 1.x: Berry comes from the second candidate.
    auto yarn = runners.run(resolve_shape(pool, "yarn", candidate_packages("yarn"), VersionWant::range("^4"), host));
    ASSERT_TRUE(yarn) << yarn.error().debug();
    EXPECT_EQ(yarn->package(), "@yarnpkg/cli-dist");
    EXPECT_TRUE(yarn->version().starts_with("4.")) << yarn->version();
}

} // namespace
} // namespace tolvex::npm
