#include "core/certs/roots.hpp"

#include "core/net/net.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvex::certs {
namespace {

// On a machine whose outbound HTTPS goes through a TLS-inspecting proxy
// whose root sits in the system's local CA directory: the supply-chain
// client (built-in roots only) refuses the registry until the detected
// roots are applied, while the system-trust client accepts it as it is.
TEST(CorporateRootsLive, SupplyChainTrustsTheInterceptingRootOnlyAfterTheApply) {
    using namespace std::chrono_literals;
    const net::HttpRequest request{"https://registry.npmjs.org/wrangler", {}};
    auto system = net::system_trust_builder().connect_timeout(30s).timeout(60s).build();
    ASSERT_TRUE(system.has_value()) << system.error().display();
    auto direct = system->get(request, 64 << 20);
    if (!direct) {
        GTEST_SKIP() << "the registry is not reachable from here: " << direct.error().display();
    }
    EXPECT_EQ(direct->status, 200);

    const auto roots = detect_corporate_roots(SystemTrustSettingsSource(), std::nullopt);
    net::set_supply_chain_extra_roots({});
    auto plain = net::supply_chain_builder().connect_timeout(30s).timeout(60s).build();
    ASSERT_TRUE(plain.has_value());
    auto refused = plain->get(request, 64 << 20);
    if (refused) {
        GTEST_SKIP() << "outbound HTTPS is not intercepted here";
    }
    ASSERT_FALSE(roots.empty()) << "intercepted, but no corporate root was detected: " << refused.error().display();

    std::vector<std::string> pems;
    for (const auto& root : roots) {
        pems.push_back(der_to_pem(root.der));
    }
    net::set_supply_chain_extra_roots(pems);
    auto armed = net::supply_chain_builder().connect_timeout(30s).timeout(60s).build();
    net::set_supply_chain_extra_roots({});
    ASSERT_TRUE(armed.has_value());
    auto accepted = armed->get(request, 64 << 20);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
    EXPECT_EQ(accepted->status, 200);
}

} // namespace
} // namespace tolvex::certs
