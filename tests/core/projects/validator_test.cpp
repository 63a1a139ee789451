/*
 * Pins the address a project is displayed under, and the checks that refuse a subdomain or
 * localhost port another project holds. The address tests feed project_address the settings, the
 * subdomain and an AddressFacts value describing the proxy and the running process. The validation
 * functions take the full project list plus the id being changed and return an optional failure,
 * so a true result means the change is refused. The last test covers how a localhost front port is
 * picked from a pool.
 */
#include "core/process/port_pool.hpp"
#include "core/projects/url.hpp"
#include "core/projects/validator.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tolvex::projects {
namespace {

// The id depends on n alone, so two calls with the same n would build projects the checks cannot
// tell apart. Settings stay at their defaults: no custom subdomain, no localhost port, proxy mode.
Project project(std::uint64_t n, std::string name, std::string subdomain) {
    Project p;
    p.id = Uuid::from_u64_pair(0, n);
    p.name = std::move(name);
    p.subdomain = std::move(subdomain);
    return p;
}

TEST(DisplayUrl, ModesPortsAndScheme) {
    // With the reverse proxy; `pinned` is the running project's pinned port.
    const auto with_proxy = [](bool https, std::string tld, std::optional<std::uint16_t> pinned) {
        AddressFacts facts{https, std::move(tld), true, std::nullopt};
        if (pinned) {
            // The serving port 8000 appears in none of the expected addresses: behind the proxy
            // the pinned port may be shown, the process's own port is not.
            facts.running = AddressFacts::Running{8000, false, pinned};
        }
        return facts;
    };
    ProjectSettings tls;
    tls.address_mode = AddressMode::LocalhostTls;
    tls.localhost_port = 4000;
    // The scheme of a localhost address comes from the mode, not from the proxy's HTTPS flag,
    // which is false here.
    EXPECT_EQ(project_address(tls, "app", with_proxy(false, "test", std::nullopt)), "https://localhost:4000");

    ProjectSettings local;
    local.address_mode = AddressMode::Localhost;
    local.localhost_port = 4000;
    // The port pinned when the project started wins over the configured one, so a running project
    // shows 4100 and not 4000. The scheme stays http although the proxy's HTTPS flag is on.
    EXPECT_EQ(project_address(local, "app", with_proxy(true, "test", 4100)), "http://localhost:4100");
    local.localhost_port.reset();
    // With neither a pinned nor a configured port there is no localhost address to show, so the
    // name is used: "app" plus TLD "test" gives app.test, with the proxy's scheme.
    EXPECT_EQ(project_address(local, "app", with_proxy(true, "test", std::nullopt)), "https://app.test");

    ProjectSettings proxy;
    proxy.address_mode = AddressMode::Proxy;
    proxy.localhost_port = 4000;
    EXPECT_EQ(project_address(proxy, "app", with_proxy(false, "dev", std::nullopt)), "http://app.dev");
    // An unknown mode is handled as proxy mode, so even the pinned port 4100 is ignored.
    proxy.address_mode = AddressMode::Unknown;
    EXPECT_EQ(project_address(proxy, "app", with_proxy(true, "test", 4100)), "https://app.test");
}

// Without the reverse proxy neither the name nor a localhost mode's port is
// served: only the port the running project is served on.
TEST(DisplayUrl, WithoutTheProxyTheServingPort) {
    ProjectSettings local;
    local.address_mode = AddressMode::LocalhostTls;
    local.localhost_port = 4000;
    for (const ProjectSettings& settings : {ProjectSettings{}, local}) {
        AddressFacts facts{true, "test", false, std::nullopt};
        // An empty string means the project has no address, which is the case when it is not
        // running and no proxy serves its name.
        EXPECT_EQ(project_address(settings, "app", facts), "");
        // Serving port 3000 and pinned port 4000 differ on purpose, to show which one is taken.
        facts.running = AddressFacts::Running{3000, false, 4000};
        EXPECT_EQ(project_address(settings, "app", facts), "http://localhost:3000");
        // Here the scheme follows the process's own tls flag; the facts' HTTPS flag was true in
        // the http case above as well.
        facts.running->tls = true;
        EXPECT_EQ(project_address(settings, "app", facts), "https://localhost:3000");
    }
}

// A project's effective subdomain is its custom one if set, otherwise the generated one.
// Collisions are judged on that value, and the project being changed is left out of the
// comparison.
TEST(SubdomainCheck, CollisionsAgainstEffectiveSubdomains) {
    std::vector<Project> all{project(1, "Shop", "api"), project(2, "Blog", "blog"), project(3, "Docs", "docs")};
    const Uuid blog = all[1].id;

    auto taken = validate_set_subdomain(all, blog, "api");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->user_message, "The subdomain \"api\" is already used by Shop. Pick a different one.");
    EXPECT_EQ(taken->kind, units::FailureKind(units::FailureKind::SubdomainTaken{"api", all[0].id}));

    all[0].settings.custom_subdomain = "shop";
    EXPECT_FALSE(validate_set_subdomain(all, blog, "api"));  // hidden by the custom one
    EXPECT_TRUE(validate_set_subdomain(all, blog, "shop"));
    EXPECT_FALSE(validate_set_subdomain(all, blog, "blog")); // its own

    // Clearing falls back to the generated subdomain.
    all[1].settings.custom_subdomain = "news";
    // Blog now answers to "news", and Docs has taken "blog" as its custom subdomain. Clearing
    // Blog's custom value would bring back its generated "blog" and collide, so the clear itself
    // is refused.
    all[2].settings.custom_subdomain = "blog";
    auto clear = validate_set_subdomain(all, blog, std::nullopt);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->user_message, "The subdomain \"blog\" is already used by Docs. Pick a different one.");
    // An id that is not in the list has no generated subdomain to fall back to, so clearing it
    // reports nothing.
    EXPECT_FALSE(validate_set_subdomain(all, Uuid::from_u64_pair(9, 9), std::nullopt));
}

TEST(SubdomainCheck, RequestedValueMustBeDnsLabels) {
    const std::vector<Project> all{project(1, "Shop", "shop")};
    const Uuid other = Uuid::from_u64_pair(0, 2);
    auto spaced = validate_set_subdomain(all, other, "My Shop");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->user_message, "The subdomain \"My Shop\" can't be used \u2014 it must contain only lowercase "
                                    "letters, digits, and hyphens.");
    EXPECT_EQ(spaced->kind, units::FailureKind(units::FailureKind::ConfigInvalid{"invalid subdomain"}));
    EXPECT_EQ(validate_set_subdomain(all, other, "")->user_message,
              "The subdomain \"\" can't be used \u2014 it must not be empty.");
    // The two dots enclose an empty label, which is refused, while "api.v2" below is accepted as
    // two valid labels.
    EXPECT_TRUE(validate_set_subdomain(all, other, "a..b"));
    EXPECT_TRUE(validate_set_subdomain(all, other, "Shop")); // upper case refused outright
    EXPECT_FALSE(validate_set_subdomain(all, other, "api.v2"));
}

TEST(AddressModeCheck, RangeAndOtherProjectsPorts) {
    std::vector<Project> all{project(1, "Shop", "shop"), project(2, "Blog", "blog")};
    all[0].settings.localhost_port = 4000; // in proxy mode: does not count
    const Uuid blog = all[1].id;

    // 0 and 1023 lie below the lower bound of 1024. The upper bound needs no failing case, because
    // a 16-bit port cannot exceed 65535.
    for (std::uint16_t bad : {std::uint16_t{0}, std::uint16_t{1023}}) {
        auto f = validate_set_address_mode(all, blog, AddressMode::Localhost, bad);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->user_message,
                  "Port " + std::to_string(bad) + " can't be used \u2014 choose a port from 1024 to 65535.");
    }
    EXPECT_FALSE(validate_set_address_mode(all, blog, AddressMode::Localhost, 1024));
    EXPECT_FALSE(validate_set_address_mode(all, blog, AddressMode::LocalhostTls, 65535));
    EXPECT_FALSE(validate_set_address_mode(all, blog, AddressMode::Localhost, 4000));
    // The range applies to the localhost modes only: in proxy mode even port 80 passes.
    EXPECT_FALSE(validate_set_address_mode(all, blog, AddressMode::Proxy, 80));

    // Shop's port starts to count once its mode is a localhost one. TLS and plain modes share one
    // set of ports, so Blog's plain 4000 collides with Shop's TLS 4000.
    all[0].settings.address_mode = AddressMode::LocalhostTls;
    auto used = validate_set_address_mode(all, blog, AddressMode::Localhost, 4000);
    ASSERT_TRUE(used);
    EXPECT_EQ(used->user_message, "Port 4000 is already the localhost port for Shop. Pick a different one.");
    EXPECT_EQ(used->kind, units::FailureKind::port_in_use_by("localhost", 4000, units::UnitId(all[0].id)));
    // A project may switch between localhost modes and keep its own port.
    EXPECT_FALSE(validate_set_address_mode(all, all[0].id, AddressMode::Localhost, 4000));

    // Through the validator contract, with the controller's snapshot.
    const ProjectValidator validator;
    units::OwnedValidatorContext ctx{units::OwnedValidatorContext::AddressMode{
        units::UnitId(blog), AddressMode::Localhost, 4000, std::make_shared<ProjectsSnapshot>(all)}};
    const units::ConfigChange change{units::ConfigChange::SetAddressMode{AddressMode::Localhost, 4000}};
    EXPECT_EQ(validator.validate(change, ctx).size(), 1u);
    // A default context carries no project list to compare with, so the same change yields no
    // failures.
    EXPECT_TRUE(validator.validate(change, units::OwnedValidatorContext{}).empty());
}

TEST(LocalhostPort, ResolutionLeavesThePoolUnreserved) {
    process::PortPool pool(41700, 41710);
    std::unordered_set<std::uint16_t> none;
    // The second argument is the requested port and the third a port already in use for the
    // project. Proxy mode ignores the request and keeps 6000; a localhost mode prefers the request
    // and otherwise keeps 6000.
    EXPECT_EQ(*resolve_localhost_front_port(AddressMode::Proxy, 5000, 6000, pool, none), 6000);
    EXPECT_EQ(*resolve_localhost_front_port(AddressMode::Localhost, std::nullopt, 6000, pool, none), 6000);
    EXPECT_EQ(*resolve_localhost_front_port(AddressMode::Localhost, 5000, 6000, pool, none), 5000);
    // With neither port given, one is drawn from the pool, skipping the excluded 41700. The result
    // is an optional inside an expected, hence the double dereference.
    auto chosen = resolve_localhost_front_port(AddressMode::LocalhostTls, std::nullopt, std::nullopt, pool, {41700});
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(*chosen);
    EXPECT_GT(**chosen, 41700);
    EXPECT_TRUE(pool.reserved().empty());

    process::PortPool tiny(41720, 41721);
    // Excluding 41720 alone exhausts this pool, so the upper bound 41721 is not itself offered.
    auto exhausted = resolve_localhost_front_port(AddressMode::Localhost, std::nullopt, std::nullopt, tiny, {41720});
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().display(), "no ports available in range 41720..41721");
}

} // namespace
} // namespace tolvex::projects
