// The small records of neighbouring subsystems that the unit model reads:
// projects and stacks as selector items, stack members, Wrangler summaries.

#include "core/projects/registry.hpp"
#include "core/stacks/info.hpp"
#include "core/units/selector.hpp"
#include "core/wrangler/health.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

namespace tolvex::units {
namespace {

// Distinct n give distinct ids, and the shift also carries n into the leading hex digits: nid(1)
// is built from 0x5000'0100'0000'0000 and 1. Keep n below 2^24, because the shift drops higher
// bits.
Uuid nid(std::uint64_t n) {
    return Uuid::from_u64_pair(0x5000'0000'0000'0000ULL + (n << 40), n);
}

projects::Project project(std::uint64_t n, std::string name, std::string subdomain,
                          std::optional<std::string> custom = std::nullopt) {
    projects::Project p;
    p.id = nid(n);
    p.name = std::move(name);
    // Built from p.name because name has already been moved from. For "web" the path is
    // "/src/web".
    p.path = "/src/" + p.name;
    p.subdomain = std::move(subdomain);
    p.settings.custom_subdomain = std::move(custom);
    return p;
}

TEST(UnitsProjects, AddressModeAndSelectorItem) {
    struct Case {
        const char* json;
        projects::AddressMode mode;
    };
    const Case cases[] = {
        {R"("Proxy")", projects::AddressMode::Proxy},
        {R"("Localhost")", projects::AddressMode::Localhost},
        {R"("LocalhostTls")", projects::AddressMode::LocalhostTls},
        {R"("localhost")", projects::AddressMode::Unknown},
        {R"("Unknown")", projects::AddressMode::Unknown},
    };
    // Reading is case-sensitive but lenient about text: "localhost" does not match "Localhost" and
    // becomes Unknown instead of failing.
    for (const auto& c : cases) {
        EXPECT_EQ(*json::read<projects::AddressMode>(test::json_of(c.json)), c.mode) << c.json;
    }
    // The leniency covers strings only; a number is an error, not Unknown.
    EXPECT_FALSE(json::read<projects::AddressMode>(test::json_of("1")));
    EXPECT_EQ(json::write<json::Value>(projects::AddressMode::LocalhostTls), "LocalhostTls");

    // Once a custom subdomain is set, the generated web-a1b2 drops out of both the aliases and the
    // detail, and "shop" takes its place.
    const auto custom = project(1, "web", "web-a1b2", "shop");
    EXPECT_EQ(projects::addressable_aliases(custom), std::vector<std::string>{"shop"});
    EXPECT_EQ(projects::addressable_detail(custom), "/src/web \u00b7 shop");
    EXPECT_EQ(projects::addressable_kind(custom), UnitKind::Project);

    // Two projects named web are told apart by their subdomains.
    const std::vector<projects::Project> list = {project(1, "web", "web-one"), project(2, "web", "web-two"),
                                                 project(3, "api", "same"), project(4, "api2", "same")};
    // Both projects match by name, so the candidates come back in list order, each with a selector
    // that picks it alone.
    auto r = resolve(*UnitSelector::parse("web"), list);
    ASSERT_TRUE(r.ambiguous());
    EXPECT_EQ(r.ambiguous()->candidates[0].selector, "web-one");
    EXPECT_EQ(r.ambiguous()->candidates[1].selector, "web-two");
    EXPECT_EQ(r.ambiguous()->candidates[1].detail, "/src/web \u00b7 web-two");
    // Aliases match regardless of letter case: WEB-TWO finds web-two, here behind a kind prefix.
    auto by_alias = resolve(*UnitSelector::parse("project:WEB-TWO"), list);
    ASSERT_TRUE(by_alias.match());
    // The match points into the caller's vector instead of holding a copy, so list has to outlive
    // the result.
    EXPECT_EQ(by_alias.match()->item, &list[1]);
    // A shared subdomain between two projects is ambiguous (never defaults).
    EXPECT_TRUE(resolve_with(*UnitSelector::parse("same"), list, true).ambiguous());
}

TEST(UnitsStacks, SummaryDetailAndMemberRecord) {
    // The trailing {1} fills aggregate.total, the number shown in the detail. A total of 1 gives
    // "member"; 0 and 4 below give "members".
    stacks::StackSummary s{nid(1), "shop", stacks::StackOrigin::CloudflareDerived, {1}};
    EXPECT_EQ(stacks::addressable_detail(s), "cloudflare \u00b7 1 member");
    s.origin = stacks::StackOrigin::Manual;
    s.aggregate.total = 0;
    EXPECT_EQ(stacks::addressable_detail(s), "manual \u00b7 0 members");
    // An unknown origin is displayed as manual, so the detail text cannot tell the two apart.
    s.origin = stacks::StackOrigin::Unknown;
    s.aggregate.total = 4;
    EXPECT_EQ(stacks::addressable_detail(s), "manual \u00b7 4 members");
    // Two stacks of one name have no distinguishing selector.
    const std::vector<stacks::StackSummary> two = {s, {nid(2), "shop", stacks::StackOrigin::Manual, {2}}};
    // The ids differ, yet candidate does not fall back to them: the selector stays empty when the
    // name is shared.
    EXPECT_EQ(candidate(two[0], two).selector, std::nullopt);

    const std::string id = UnitId(nid(3)).to_string();
    stacks::StackMember m{UnitId(nid(3)), UnitKind::Service, "db", std::nullopt, Lifecycle::idle(),
                          Health::nominal()};
    // OrderedValue keeps the keys in the order written, so this pins field order as well as
    // values. An empty service_ref is written as null, not left out.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(m)),
              R"({"id":")" + id +
                  R"(","kind":"Service","name":"db","service_ref":null,"lifecycle":"Idle","health":"Nominal"})");
    EXPECT_EQ(*json::read<stacks::StackMember>(json::write<json::Value>(m)), m);

    // Unfamiliar values degrade one field at a time: an unheard-of kind, an unknown lifecycle
    // variant and a health of the wrong type each become unknown, while the extra key is ignored
    // and the absent service_ref is empty.
    auto tolerant = json::read<stacks::StackMember>(test::json_of(
        R"({"id": ")" + id +
        R"(", "kind": "Hovercraft", "name": "db", "lifecycle": {"Dreaming": {}}, "health": 7, "extra": 1})"));
    ASSERT_TRUE(tolerant) << tolerant.error().display();
    EXPECT_EQ(tolerant->kind, UnitKind::Unknown);
    EXPECT_EQ(tolerant->lifecycle, Lifecycle::unknown());
    EXPECT_EQ(tolerant->health, Health::unknown());
    EXPECT_EQ(tolerant->service_ref, std::nullopt);

    struct Bad {
        std::string json;
        std::string error;
    };
    // These inputs are refused outright. A missing lifecycle fails although an unrecognised one is
    // accepted, and service_ref must be a string if present. The array form is positional and
    // needs exactly six elements, so both five and seven fail, with different messages.
    const Bad bad[] = {
        {R"({"kind": "Service"})", "missing field `id`"},
        {R"({"id": ")" + id + R"(", "kind": "Service", "name": "db", "health": "Nominal"})",
         "missing field `lifecycle`"},
        {R"({"id": ")" + id + R"(", "kind": "Service", "name": "db", "service_ref": 5, "lifecycle": "Idle", "health": "Nominal"})",
         "invalid type: integer `5`, expected a string"},
        {R"([")" + id + R"(", "Service", "db", null, "Idle"])",
         "invalid length 5, expected struct StackMember with 6 elements"},
        {R"([")" + id + R"(", "Service", "db", null, "Idle", "Nominal", 1])",
         "invalid length 7, expected fewer elements in array"},
    };
    for (const auto& b : bad) {
        auto r = json::read<stacks::StackMember>(test::json_of(b.json));
        ASSERT_FALSE(r) << b.json;
        EXPECT_EQ(r.error().display(), b.error) << b.json;
    }
}

TEST(UnitsWrangler, CompatSummaryForms) {
    const wrangler::WranglerCompat with{"warning", "Update Wrangler.", "3.80.0"};
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(with)),
              R"({"severity":"warning","detail":"Update Wrangler.","version":"3.80.0"})");
    // The array form lists the fields in declaration order and reads back to the same value as the
    // object form.
    EXPECT_EQ(*json::read<wrangler::WranglerCompat>(test::json_of(R"(["warning", "Update Wrangler.", "3.80.0"])")),
              with);
    // In the object form version may be absent and unknown keys are skipped.
    EXPECT_EQ(json::read<wrangler::WranglerCompat>(test::json_of(R"({"severity": "ok", "detail": "Fine.", "x": 1})"))->version,
              std::nullopt);
    EXPECT_EQ(json::read<wrangler::WranglerCompat>(test::json_of(R"({"severity": "ok"})")).error().display(),
              "missing field `detail`");
    // The array form has no such allowance: without version it holds two elements and is rejected,
    // although the matching object is accepted.
    EXPECT_EQ(json::read<wrangler::WranglerCompat>(test::json_of(R"(["ok", "Fine."])")).error().display(),
              "invalid length 2, expected struct WranglerCompat with 3 elements");
}

} // namespace
} // namespace tolvex::units
