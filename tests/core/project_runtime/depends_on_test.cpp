// The service units a project's linked services resolve to.

#include "core/projects/registry.hpp"
#include "core/projects/runtime/controller.hpp"
#include "core/services/registry.hpp"
#include "core/services/runtime/controller.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace tolvex::projects {
namespace {

// Checks how a project's linked services are matched against the installed ones, giving the unit
// ids the project depends on and a warning for each link that fails. Each test builds a service
// registry in memory and a set of known unit ids, puts service specs into the project's settings
// and calls the controller's static functions, so no process or unit registry runs. Ids are
// random, so expected results refer to services by their place in the list.
services::InstalledService installed_service(const std::string& name, const std::string& version) {
    services::InstalledService s;
    s.id = units::UnitId(Uuid::new_v4());
    s.name = name;
    s.version = version;
    return s;
}

TEST(ProjectDependsOn, LinkedServicesResolveByVersionPrefixAndDefault) {
    services::ServiceRegistry reg;
    // The order is relied on below: indexes 1, 2 and 4 are postgres 16.4, postgres 15.1 and redis
    // 7.4. An entry inserted between them would shift the expected ids.
    reg.services = {installed_service("postgres", "16.2"), installed_service("postgres", "16.4"),
                    installed_service("postgres", "15.1"), installed_service("redis", "7.2"),
                    installed_service("redis", "7.4"), installed_service("mysql", "8.0")};
    std::set<units::UnitId> known;
    for (const auto& s : reg.services) {
        known.insert(s.id);
    }
    const units::UnitId pg164 = reg.services[1].id;
    const units::UnitId pg151 = reg.services[2].id;
    const units::UnitId redis74 = reg.services[4].id;

    Project project;
    project.id = Uuid::new_v4();
    EXPECT_TRUE(ProjectController::resolve_depends_on(project, reg, known).empty());

    // A spec without a version becomes `any()`, which is what makes redis depend on a default when
    // two versions are installed.
    auto spec = [](std::string name, std::optional<std::string> version) {
        return services::ServiceSpec{std::move(name), version ? services::VersionSpec::classify(*version)
                                                              : services::VersionSpec::any()};
    };
    // "16" picks the newest 16.x; "15.1" itself; redis is ambiguous without a
    // default; "1" matches no postgres version; memcached is not installed.
    project.settings.services = std::vector<services::ServiceSpec>{
        spec("postgres", "16"), spec("redis", std::nullopt), spec("postgres", "15.1"), spec("postgres", "1"),
        spec("memcached", std::nullopt)};
    // Five links give two ids. The failed ones are skipped without leaving a gap, and the rest
    // keep the order of the settings, not that of the registry.
    EXPECT_EQ(ProjectController::resolve_depends_on(project, reg, known), (std::vector<units::UnitId>{pg164, pg151}));

    // The default settles the choice between 7.2 and 7.4, and redis appears in the middle because
    // it is the second link.
    reg.default_versions["redis"] = "7.4";
    EXPECT_EQ(ProjectController::resolve_depends_on(project, reg, known),
              (std::vector<units::UnitId>{pg164, redis74, pg151}));

    // Only links that fail to resolve are named. With the default set, redis is no longer one of
    // them, which leaves postgres@1 and memcached.
    EXPECT_EQ(ProjectController::unresolved_service_warnings(project, reg),
              (std::vector<std::string>{
                  "Warning: failed to resolve service dependency postgres@1: no installed version of 'postgres' "
                  "matches '1'",
                  "Warning: failed to resolve service dependency memcached: no versions of service 'memcached' are "
                  "installed"}));
    // Without the default, redis fails again and its warning comes first, since the one link
    // before it resolves. The message lists 7.4 before 7.2, although the registry holds them the
    // other way round.
    reg.default_versions.clear();
    EXPECT_EQ(ProjectController::unresolved_service_warnings(project, reg).front(),
              "Warning: failed to resolve service dependency redis: ambiguous: multiple 'redis' versions installed "
              "(7.4, 7.2); use 'redis@<version>' or set a default with 'tolvex service set redis default-version "
              "<version>'");
    reg.default_versions["redis"] = "7.4";

    // A service whose unit is not registered yet is left out.
    known.erase(pg164);
    // With 16.4 unknown, postgres@16 gives no edge at all. It does not fall back to 16.2, whose id
    // is still known: the version is chosen first and only then checked against the known units.
    EXPECT_EQ(ProjectController::resolve_depends_on(project, reg, known), (std::vector<units::UnitId>{redis74, pg151}));
}

// The project's edges name the version `service start` would start: an
// exact version accepts only itself, and versions that compare equal keep
// their registry order.
TEST(ProjectDependsOn, LinkedServicesResolveAsTheServiceCommandsDo) {
    services::ServiceRegistry reg;
    reg.services = {installed_service("postgres", "16.4.0.1"), installed_service("postgres", "16.4.0"),
                    installed_service("valkey", "1.02"), installed_service("valkey", "1.2")};
    std::set<units::UnitId> known;
    for (const auto& s : reg.services) {
        known.insert(s.id);
    }
    struct Case {
        std::string spec;
        std::string version;
    };
    const std::vector<Case> cases{{"postgres@16.4.0", "16.4.0"}, {"postgres@16.4", "16.4.0.1"}, {"valkey@1", "1.02"}};
    for (const auto& c : cases) {
        const auto spec = services::ServiceSpec::parse(c.spec);
        ASSERT_TRUE(spec);
        Project project;
        project.id = Uuid::new_v4();
        project.settings.services = std::vector<services::ServiceSpec>{*spec};
        // The same spec goes through the lookup of the service commands and through the project's
        // edges, and both must arrive at the version in the table.
        const auto chosen = services::resolve_in(reg, *spec);
        ASSERT_TRUE(chosen) << c.spec;
        EXPECT_EQ(chosen->version, c.version) << c.spec;
        const auto edges = ProjectController::resolve_depends_on(project, reg, known);
        ASSERT_EQ(edges.size(), 1U) << c.spec;
        // An edge carries only an id, so the service is looked up again to compare versions. The
        // id must come from this registry, or `picked` would be the end iterator.
        const auto picked = std::find_if(reg.services.begin(), reg.services.end(),
                                         [&](const auto& s) { return s.id == edges.front(); });
        EXPECT_EQ(picked->version, c.version) << c.spec;
    }
}

} // namespace
} // namespace tolvex::projects
