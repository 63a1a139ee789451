#include "core/units/change.hpp"

#include "core/units/validator.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

namespace tolvex::units {
namespace {

const std::string kChangeId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UnitsChange, ReadsEveryVariant) {
    const UnitId id = *UnitId::parse(kChangeId);
    struct Case {
        std::string json;
        ConfigChange want;
    };
    const Case cases[] = {
        {R"({"SetPort": {"role": "http", "port": 5432}})", ConfigChange::SetPort{"http", 5432}},
        // Keys other than the variant's fields are ignored where every field
        // is given.
        {R"({"SetPort": {"role": "http", "port": 65535, "note": 1}})", ConfigChange::SetPort{"http", 65535}},
        {R"({"AddDependency": {"on": ")" + kChangeId + "\"}}", ConfigChange::AddDependency{id}},
        {R"({"RemoveDependency": {"on": ")" + kChangeId + "\"}}", ConfigChange::RemoveDependency{id}},
        {R"({"SetSubdomain": {}})", ConfigChange::SetSubdomain{std::nullopt}},
        {R"({"SetSubdomain": {"subdomain": null}})", ConfigChange::SetSubdomain{std::nullopt}},
        {R"({"SetSubdomain": {"subdomain": "shop"}})", ConfigChange::SetSubdomain{"shop"}},
        {R"({"SetSubdomain": {"subdomain": "shop", "note": 1}})", ConfigChange::SetSubdomain{"shop"}},
        {R"({"SetSubdomain": {"subdomain": null, "note": 1}})", ConfigChange::SetSubdomain{std::nullopt}},
        {R"({"SetAddressMode": {"mode": "Localhost"}})",
         ConfigChange::SetAddressMode{AddressMode::Localhost, std::nullopt}},
        {R"({"SetAddressMode": {"mode": "LocalhostTls", "localhost_port": 8443}})",
         ConfigChange::SetAddressMode{AddressMode::LocalhostTls, 8443}},
        {R"({"SetAddressMode": {"mode": "Localhost", "localhost_port": 3000, "note": 1}})",
         ConfigChange::SetAddressMode{AddressMode::Localhost, 3000}},
        {R"({"SetAddressMode": {"mode": "Proxy", "localhost_port": null}})",
         ConfigChange::SetAddressMode{AddressMode::Proxy, std::nullopt}},
        {R"({"AddMember": {"member": ")" + kChangeId + R"(", "note": 1}})", ConfigChange::AddMember{id}},
        {R"({"RemoveMember": {"member": ")" + kChangeId + "\"}}", ConfigChange::RemoveMember{id}},
        // A key the request text repeats keeps its last value.
        {R"({"SetPort": {"role": "a", "role": "b", "port": 1}})", ConfigChange::SetPort{"b", 1}},
    };
    for (const auto& c : cases) {
        auto r = json::read<ConfigChange>(test::json_of(c.json));
        ASSERT_TRUE(r) << c.json << ": " << r.error().display();
        EXPECT_EQ(*r, c.want) << c.json;
    }
}

TEST(UnitsChange, RefusesWhatItDoesNotKnow) {
    struct Case {
        std::string json;
        std::string error; // empty: any
    };
    const Case cases[] = {
        {R"({"SetPort": {"port": 8080}})", "missing field `role`"},
        {R"({"SetPort": {"role": "http", "port": 70000}})",
         "`port` in `SetPort`: invalid value: integer `70000`, expected u16"},
        {R"({"SetPort": {"role": "http", "port": -1}})", ""},
        {R"({"AddDependency": {"on": "x"}})", ""},
        {R"({"AddDependency": {}})", "missing field `on`"},
        {R"({"SetAddressMode": {"localhost_port": 3000}})", "missing field `mode`"},
        {R"({"SetAddressMode": {"mode": 1}})", "`mode` in `SetAddressMode`: invalid type: integer `1`, expected string or map"},
        // A change is only ever a request: a mode none of the names, or a key
        // beside an absent optional field (that field misspelt, perhaps),
        // would be judged as another change.
        {R"({"SetAddressMode": {"mode": "Carrier pigeon"}})",
         "`mode` in `SetAddressMode`: unknown variant `Carrier pigeon`, expected one of `Proxy`, `Localhost`, "
         "`LocalhostTls`"},
        {R"({"SetSubdomain": {"subdomian": "shop"}})",
         "unknown field `subdomian` in `SetSubdomain`, expected `subdomain`"},
        {R"({"SetAddressMode": {"mode": "Localhost", "localhost_prot": 3000}})",
         "unknown field `localhost_prot` in `SetAddressMode`, expected one of `mode`, `localhost_port`"},
        {R"({"SetAddressMode": {"mode": "Proxy", "note": 1}})",
         "unknown field `note` in `SetAddressMode`, expected one of `mode`, `localhost_port`"},
        {R"({"Restart": {}})",
         "unknown variant `Restart`, expected one of `SetPort`, `AddDependency`, `RemoveDependency`, "
         "`SetSubdomain`, `SetAddressMode`, `AddMember`, `RemoveMember`"},
        {R"({"setport": {"role": "x", "port": 1}})", ""},
        {R"("SetPort")", "invalid type: unit variant, expected struct variant"},
        {R"({"SetPort": ["http", 80]})",
         "invalid type: sequence, expected struct variant ConfigChange::SetPort"},
        {R"({"SetPort": {"role": "h", "port": 1}, "AddMember": {}})", ""},
        {"7", ""},
    };
    for (const auto& c : cases) {
        auto r = json::read<ConfigChange>(test::json_of(c.json));
        ASSERT_FALSE(r) << c.json;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().display(), c.error) << c.json;
        }
    }
}

TEST(UnitsChange, NoopValidatorAcceptsEveryChange) {
    const UnitId id = *UnitId::parse(kChangeId);
    const ConfigChange changes[] = {
        ConfigChange::SetPort{"http", 1},
        ConfigChange::AddDependency{id},
        ConfigChange::RemoveDependency{id},
        ConfigChange::SetSubdomain{"x"},
        ConfigChange::SetAddressMode{AddressMode::Proxy, std::nullopt},
        ConfigChange::AddMember{id},
        ConfigChange::RemoveMember{id},
    };
    const ConfigChangeValidator& validator = NOOP_VALIDATOR;
    for (const auto& change : changes) {
        EXPECT_TRUE(validator.validate(change, OwnedValidatorContext{}).empty()) << change.variant_name();
        EXPECT_TRUE(validator.validate(change, OwnedValidatorContext{OwnedValidatorContext::Dependency{id}})
                        .empty());
    }
}

} // namespace
} // namespace tolvex::units
