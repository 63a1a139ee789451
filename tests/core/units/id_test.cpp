/*
 * Feeds literal JSON and text to the readers of unit ids, kinds and scopes, then checks the value,
 * the written form or the exact error text. The three types differ in strictness. An id must be
 * well formed, a kind turns an unrecognized name into Unknown but still refuses a wrong shape, and
 * a scope read directly refuses an unrecognized name. Reading and writing are tested together,
 * because a written value has to read back as an equal one.
 */
#include "core/units/id.hpp"

#include "core/base/json.hpp"
#include "core/units/kind.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tolvex::units {
namespace {

// Expected strings below are compared with this text, so it has to stay in the written form: lower
// case, with hyphens.
constexpr std::string_view kLower = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UnitsId, ReadsEveryStandardTextFormAndWritesHyphenatedLowerCase) {
    // The escaped quotes belong to the data, since json_of takes JSON text and an id is a JSON
    // string. All five spell the id in kLower.
    const char* forms[] = {
        "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"",
        "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"",
        "\"67e5504410b1426f9247bb680e5fe0c8\"",
        "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"",
        "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"",
    };
    for (const char* form : forms) {
        auto id = json::read<UnitId>(test::json_of(form));
        // The assertion ends the test before the dereferences below can touch a failed result.
        ASSERT_TRUE(id) << form << ": " << id.error().display();
        EXPECT_EQ(id->to_string(), kLower);
        EXPECT_EQ(json::write<json::Value>(*id), json::Value(std::string(kLower)));
        EXPECT_EQ(json::write<json::OrderedValue>(*id), json::OrderedValue(std::string(kLower)));
    }
}

TEST(UnitsId, RefusesMalformedIds) {
    const char* bad[] = {
        "\"67e55044-10b1-426f-9247-bb680e5fe0c\"",   // 35 characters
        "\"67e55044-10b1-426f-9247-bb680e5fe0c8a\"", // 37 characters
        "\"67e55044-10b1-426f-9247-bb680e5fe0cg\"",  // not hexadecimal
        "\"\"",
        "12345",
        "null",
        "[]",
    };
    // A wrong length, a bad digit, an empty string and a wrong JSON type must all give the same
    // expectation phrase, so only that part is searched for.
    for (const char* text : bad) {
        auto id = json::read<UnitId>(test::json_of(text));
        ASSERT_FALSE(id) << text;
        EXPECT_NE(id.error().display().find("expected a formatted UUID string"), std::string::npos)
            << id.error().display();
    }
    EXPECT_EQ(json::read<UnitId>(test::json_of("7")).error().display(),
              "invalid type: integer `7`, expected a formatted UUID string");
}

TEST(UnitsId, DebugFormOrderAndHash) {
    // The leading bytes are 0x0f, 0x10 and 0xa0. Comparing them as signed values would put 0xa0,
    // which is -96, before 0x10, so the second pair below guards the unsigned order.
    auto a = *UnitId::parse("0fffffff-ffff-ffff-ffff-ffffffffffff");
    auto b = *UnitId::parse("10000000-0000-0000-0000-000000000000");
    auto c = *UnitId::parse("a0000000-0000-0000-0000-000000000000");
    EXPECT_EQ(a.debug(), "UnitId(0fffffff-ffff-ffff-ffff-ffffffffffff)");
    // That is 7 characters for the prefix, 36 for the hyphenated id and 1 for the closing
    // parenthesis, 44 in total.
    EXPECT_EQ(a.debug().size(), std::string("UnitId(").size() + 36 + 1);
    // The byte order is the order of the lower-case texts.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(a.to_string(), b.to_string());
    EXPECT_LT(b.to_string(), c.to_string());
    // Inserting a twice must leave one entry, which needs the hash and equality to agree.
    std::unordered_set<UnitId> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(UnitId::nil().is_nil());
    EXPECT_EQ(UnitId::nil().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UnitsKind, DecodeTable) {
    struct Case {
        const char* json;
        UnitKind kind;
    };
    // Names match by exact case. An object with one key and a null payload reads like the bare
    // name, and the fallback to Unknown applies to that form too.
    const Case cases[] = {
        {"\"Service\"", UnitKind::Service},
        {"\"Project\"", UnitKind::Project},
        {"\"Stack\"", UnitKind::Stack},
        {"\"InfraDns\"", UnitKind::InfraDns},
        {"\"InfraProxy\"", UnitKind::InfraProxy},
        {"\"HelperBootstrap\"", UnitKind::HelperBootstrap},
        {"\"Download\"", UnitKind::Download},
        {"\"Install\"", UnitKind::Install},
        {"\"TunnelShare\"", UnitKind::TunnelShare},
        {"\"Daemon\"", UnitKind::Daemon},
        {"\"Unknown\"", UnitKind::Unknown},
        {"\"infradns\"", UnitKind::Unknown},
        {"\"INFRADNS\"", UnitKind::Unknown},
        {"\"service\"", UnitKind::Unknown},
        {"\"Teleporter\"", UnitKind::Unknown},
        {"{\"Daemon\": null}", UnitKind::Daemon},
        {"{\"Teleporter\": null}", UnitKind::Unknown},
    };
    for (const auto& c : cases) {
        auto kind = json::read<UnitKind>(test::json_of(c.json));
        ASSERT_TRUE(kind) << c.json;
        EXPECT_EQ(*kind, c.kind) << c.json;
    }
    // The fallback covers names only. Another JSON type, or a known name with a payload that is
    // not null, is still an error.
    for (const char* bad : {"3", "true", "null", "[\"Service\"]", "{\"Service\": 1}"}) {
        EXPECT_FALSE(json::read<UnitKind>(test::json_of(bad))) << bad;
    }
    // A kind added to kAllUnitKinds is covered here without a new row above.
    for (UnitKind kind : kAllUnitKinds) {
        auto back = json::read<UnitKind>(json::write<json::Value>(kind));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, kind);
    }
    EXPECT_EQ(json::write<json::Value>(UnitKind::Unknown), json::Value("Unknown"));
}

TEST(UnitsKind, ScopeFormsAndErrors) {
    const std::string id(kLower);
    const auto uid = *UnitId::parse(kLower);
    struct Case {
        std::string json;
        Scope scope;
    };
    // The Project row spells the id in upper case without hyphens and still has to equal uid, so
    // the payload goes through the same normalizing as a plain id.
    const Case cases[] = {
        {"\"Global\"", Scope::global()},
        {"{\"Global\": null}", Scope::global()},
        {"\"Unknown\"", Scope::unknown()},
        {"{\"Stack\": \"" + id + "\"}", Scope::stack(uid)},
        {"{\"Project\": \"" + std::string("67E5504410B1426F9247BB680E5FE0C8") + "\"}",
         Scope::project(uid)},
    };
    for (const auto& c : cases) {
        auto scope = json::read<Scope>(test::json_of(c.json));
        ASSERT_TRUE(scope) << c.json << ": " << scope.error().display();
        EXPECT_EQ(*scope, c.scope) << c.json;
        auto back = json::read<Scope>(json::write<json::Value>(*scope));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.scope);
    }
    EXPECT_EQ(json::to_compact(json::write<json::Value>(Scope::project(uid))),
              "{\"Project\":\"" + id + "\"}");
    EXPECT_EQ(json::to_compact(json::write<json::Value>(Scope::global())), "\"Global\"");

    EXPECT_FALSE(json::read<Scope>(test::json_of("{\"Stack\": \"x\"}")));
    // Stack and Project carry an id, so their bare names are refused, unlike Global and Unknown.
    EXPECT_FALSE(json::read<Scope>(test::json_of("\"Stack\"")));
    EXPECT_FALSE(json::read<Scope>(test::json_of("\"Project\"")));
    EXPECT_EQ(json::read<Scope>(test::json_of("\"Galactic\"")).error().display(),
              "unknown variant `Galactic`, expected one of `Global`, `Stack`, `Project`, `Unknown`");
    // A strict read of an unrecognized scope fails as above; this is the value a tolerant reader
    // can put in its place.
    EXPECT_EQ(Scope::wire_fallback(), Scope::unknown());

    EXPECT_EQ(Scope::global().debug(), "Global");
    EXPECT_EQ(Scope::unknown().debug(), "Unknown");
    EXPECT_EQ(Scope::stack(uid).debug(), "Stack(UnitId(" + id + "))");
    EXPECT_EQ(Scope::project(uid).debug(), "Project(UnitId(" + id + "))");
}

} // namespace
} // namespace tolvex::units
