/*
 * Checks how a Unit turns into JSON and back. Helpers build a populated Unit and a minimal JSON
 * object, and the tests pass them through json::write and json::read, comparing keys, text, values
 * and error messages. Malformed members fall in two groups: scope, lifecycle, health and
 * last_failure take a fallback value, while a bad id, display_name, parent, depends_on or data_dir
 * fails the whole record. kind sits between them, since an unrecognised string falls back but a
 * number fails.
 */
#include "core/units/unit.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

namespace tolvex::units {
namespace {

const std::string kUnitIdText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kOtherIdText = "0a000000-0000-4000-8000-00000000000b";

// Fills the optional members too, so a round trip exposes one that gets dropped. The second edge
// points at the nil id, which has to survive like any other.
Unit full_unit() {
    Unit u;
    u.id = *UnitId::parse(kUnitIdText);
    u.kind = UnitKind::Service;
    u.display_name = "PostgreSQL 16";
    u.scope = Scope::project(*UnitId::parse(kOtherIdText));
    u.parent = *UnitId::parse(kOtherIdText);
    u.depends_on = {DependencyEdge{*UnitId::parse(kOtherIdText), EdgeKind::QueuePair},
                    DependencyEdge{UnitId::nil(), EdgeKind::ServiceDependency}};
    // The quarter second makes the round trip cover fractional seconds as well as whole ones.
    u.lifecycle = Lifecycle::active(Phase::Ready, *UtcTime::parse_rfc3339("2025-03-01T09:30:12.25Z"), 1);
    u.health = Health::degraded({DegradationSignal::UpdateAvailable{"16.4"}});
    auto f = UnitFailure(FailureKind::other("disk full"));
    f.occurred_at = *UtcTime::parse_rfc3339("2025-03-01T09:00:00Z");
    u.last_failure = f;
    u.data_dir = "/data/services/postgres/16";
    return u;
}

// A minimal valid object, with `extra` spliced in before the closing brace
// (it may replace keys: the parsed value keeps the last occurrence).
std::string object_with(const std::string& extra) {
    // `extra` is empty or starts with a comma, because it lands straight after the data_dir value.
    // With `, "kind": 3` the text holds kind twice and the reader sees 3. parent and last_failure
    // are left out, which shows that those two keys are optional.
    return R"({"id": ")" + kUnitIdText +
           R"(", "kind": "Project", "display_name": "web", "scope": "Global", "depends_on": [], "lifecycle": "Idle", "health": "Nominal", "data_dir": "/d")" +
           extra + "}";
}

// Returns keys in iteration order, which for OrderedValue is the order they were written in, so
// comparing the result checks field order too.
std::vector<std::string> keys_of(const json::OrderedValue& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

TEST(UnitsRecord, WritesAllTenKeysInBothOrders) {
    // scope, parent, depends_on, last_failure and data_dir stay at their defaults, and the
    // expected text shows that an absent value still gets its key, as null.
    Unit bare;
    bare.id = *UnitId::parse(kUnitIdText);
    bare.kind = UnitKind::Daemon;
    bare.display_name = "Tolvex daemon";
    bare.lifecycle = Lifecycle::idle();
    bare.health = Health::nominal();
    const auto ordered = json::write<json::OrderedValue>(bare);
    EXPECT_EQ(keys_of(ordered),
              (std::vector<std::string>{"id", "kind", "display_name", "scope", "parent", "depends_on",
                                        "lifecycle", "health", "last_failure", "data_dir"}));
    EXPECT_EQ(json::to_compact(ordered),
              R"({"id":")" + kUnitIdText +
                  R"(","kind":"Daemon","display_name":"Tolvex daemon","scope":"Global","parent":null,"depends_on":[],"lifecycle":"Idle","health":"Nominal","last_failure":null,"data_dir":""})");
    EXPECT_EQ(keys_of(json::write<json::Value>(bare)),
              (std::vector<std::string>{"data_dir", "depends_on", "display_name", "health", "id",
                                        "kind", "last_failure", "lifecycle", "parent", "scope"}));
}

TEST(UnitsRecord, RoundTripsEveryField) {
    const Unit u = full_unit();
    // Both entries must have type Value for the braced list to deduce, so the ordered form is
    // sorted and converted first.
    for (const auto& written :
         {json::write<json::Value>(u), json::Value(json::to_sorted(json::write<json::OrderedValue>(u)))}) {
        auto back = json::read<Unit>(written);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, u);
    }
    // Through text, as the registry document and the socket carry it.
    auto reparsed = json::read<Unit>(test::json_of(json::to_pretty(json::write<json::OrderedValue>(u))));
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(*reparsed, u);
}

TEST(UnitsRecord, LenientMembersFallBackAndTheRestSurvives) {
    struct Case {
        std::string extra;
        Scope scope;
        const char* lifecycle;
        const char* health;
        bool has_failure;
    };
    // A bad scope, lifecycle or health reads as Unknown, whereas a bad last_failure reads as
    // absent, even when it is an object that merely lacks members. The bare string "Pending" falls
    // back although Lifecycle has a pending state, because that state carries a value. An
    // unrecognised extra key is ignored.
    const Case cases[] = {
        {"", Scope::global(), "Idle", "Nominal", false},
        {R"(, "scope": "Galactic")", Scope::unknown(), "Idle", "Nominal", false},
        {R"(, "scope": {"Stack": "x"})", Scope::unknown(), "Idle", "Nominal", false},
        {R"(, "lifecycle": {"Hibernating": {}})", Scope::global(), "Unknown", "Nominal", false},
        {R"(, "lifecycle": "Pending")", Scope::global(), "Unknown", "Nominal", false},
        {R"(, "health": 5)", Scope::global(), "Idle", "Unknown", false},
        {R"(, "health": null)", Scope::global(), "Idle", "Unknown", false},
        {R"(, "last_failure": null)", Scope::global(), "Idle", "Nominal", false},
        {R"(, "last_failure": {"id": ")" + kUnitIdText + R"("})", Scope::global(), "Idle", "Nominal", false},
        {R"(, "last_failure": 12)", Scope::global(), "Idle", "Nominal", false},
        {R"(, "extra": {"anything": [1, 2]})", Scope::global(), "Idle", "Nominal", false},
    };
    for (const auto& c : cases) {
        const auto text = object_with(c.extra);
        auto u = json::read<Unit>(test::json_of(text));
        ASSERT_TRUE(u) << text << ": " << u.error().display();
        EXPECT_EQ(u->scope, c.scope) << text;
        EXPECT_EQ(u->lifecycle.variant_name(), c.lifecycle) << text;
        EXPECT_EQ(u->health.variant_name(), c.health) << text;
        EXPECT_EQ(u->last_failure.has_value(), c.has_failure) << text;
        EXPECT_EQ(u->display_name, "web");
        EXPECT_EQ(u->kind, UnitKind::Project);
        EXPECT_EQ(u->parent, std::nullopt);
        EXPECT_EQ(u->data_dir, "/d");
    }

    // A fallen-back field is written, and read back, as Unknown.
    auto fell = json::read<Unit>(test::json_of(object_with(R"(, "lifecycle": {"Hibernating": {}})")));
    ASSERT_TRUE(fell);
    EXPECT_EQ(json::write<json::OrderedValue>(*fell)["lifecycle"], "Unknown");

    // An unrecognised kind string is accepted as Unknown; the strict test shows that a number
    // there is refused.
    auto unknown_kind = json::read<Unit>(test::json_of(object_with(R"(, "kind": "Teleporter")")));
    ASSERT_TRUE(unknown_kind);
    EXPECT_EQ(unknown_kind->kind, UnitKind::Unknown);
    auto empty_dir = json::read<Unit>(test::json_of(object_with(R"(, "data_dir": "")")));
    ASSERT_TRUE(empty_dir);
    EXPECT_TRUE(empty_dir->data_dir.empty());
}

TEST(UnitsRecord, StrictMembersFailTheRecord) {
    struct Case {
        std::string json;
        std::string error; // empty: any error
    };
    // Spelled out in full because object_with can add or replace a key but can't remove one.
    const std::string no_dir = R"({"id": ")" + kUnitIdText +
                               R"(", "kind": "Project", "display_name": "web", "scope": "Global", "depends_on": [], "lifecycle": "Idle", "health": "Nominal"})";
    // The positional form lists values in field order, with null for parent and last_failure. This
    // one stops before data_dir, which leaves nine.
    const std::string nine = R"([")" + kUnitIdText + R"(", "Project", "web", "Global", null, [], "Idle", "Nominal", null])";
    // An edge needs more than its kind, and one bad element in depends_on fails the whole unit
    // instead of being skipped.
    const Case cases[] = {
        {no_dir, "missing field `data_dir`"},
        {object_with(R"(, "kind": 3)"), ""},
        {object_with(R"(, "id": "nope")"), ""},
        {object_with(R"(, "display_name": 1)"), "invalid type: integer `1`, expected a string"},
        {object_with(R"(, "parent": "nope")"), ""},
        {object_with(R"(, "depends_on": [{"kind": "Membership"}])"),
         "data did not match any variant of untagged enum DependencyEdgeRepr"},
        {object_with(R"(, "depends_on": null)"), ""},
        {object_with(R"(, "data_dir": 5)"), ""},
        {nine, "invalid length 9, expected struct Unit with 10 elements"},
        {"\"unit\"", R"(invalid type: string "unit", expected struct Unit)"},
    };
    for (const auto& c : cases) {
        auto u = json::read<Unit>(test::json_of(c.json));
        ASSERT_FALSE(u) << c.json;
        if (!c.error.empty()) {
            EXPECT_EQ(u.error().display(), c.error) << c.json;
        }
    }
    // Missing required keys are named in field order.
    EXPECT_EQ(json::read<Unit>(test::json_of(R"({"data_dir": "/d"})")).error().display(),
              "missing field `id`");
    // Other required keys are missing here as well, but display_name is the first in field order
    // after the two given.
    EXPECT_EQ(json::read<Unit>(test::json_of(R"({"id": ")" + kUnitIdText + R"(", "kind": "Stack"})")).error().display(),
              "missing field `display_name`");

    // The positional form of ten values reads like the object.
    auto ten = json::read<Unit>(test::json_of(R"([")" + kUnitIdText + R"(", "Project", "web", "Global", null, [], "Idle", "Nominal", null, "/d"])"));
    ASSERT_TRUE(ten) << ten.error().display();
    EXPECT_EQ(ten->data_dir, "/d");
    // An eleventh value is an error, unlike an extra key in the object form.
    EXPECT_FALSE(json::read<Unit>(test::json_of(R"([")" + kUnitIdText + R"(", "Project", "web", "Global", null, [], "Idle", "Nominal", null, "/d", 1])")));
}

TEST(UnitsRecord, DataDirThatIsNotUtf8IsWrittenLossily) {
    Unit u = full_unit();
    // The byte E9 starts a multi-byte UTF-8 sequence that never continues, so the writer puts
    // U+FFFD in its place, encoded as EF BF BD.
    u.data_dir = std::filesystem::path(std::string("/data/caf\xE9"));
    const auto written = json::write<json::OrderedValue>(u);
    EXPECT_EQ(written["data_dir"], "/data/caf\xEF\xBF\xBD");
    // The written text is valid JSON and reads back.
    auto back = json::read<Unit>(test::json_of(json::to_compact(written)));
    ASSERT_TRUE(back);
    // The original byte can't be recovered, so the path is compared with the replaced text and not
    // with u.data_dir.
    EXPECT_EQ(back->data_dir, std::filesystem::path("/data/caf\xEF\xBF\xBD"));
}

} // namespace
} // namespace tolvex::units
