/*
 * Checks the JSON form of WireUnitEvent, an envelope of unit id, display name and kind around a
 * tagged payload, and the daemon functions that produce it. The first tests go through json::read
 * and json::write; the later ones call build_snapshot_line, project_to_wire and unit_event_line.
 * Projection depends on a shared AnnouncedUnits map: Registered adds an entry, later dependency
 * and lifecycle events take their name and kind from it, and Unregistered removes it, so the order
 * of calls decides whether an event comes out.
 */
#include "core/units/wire.hpp"

#include "core/daemon/server/server.hpp"
#include "core/units/event.hpp"

#include "support/test_paths.hpp"
#include "support/values.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvex::units {
namespace {

const std::string kWireId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kTo = "0a000000-0000-4000-8000-00000000000b";

// Both arguments are pasted in as raw JSON, so a string has to bring its own quotes, as the
// default kind does. That lets a test pass a payload of the wrong type.
std::string envelope(const std::string& payload, const std::string& kind = "\"Project\"") {
    return R"({"unit_id": ")" + kWireId + R"(", "display_name": "web", "kind": )" + kind +
           R"(, "payload": )" + payload + "}";
}

// Built from kWireId during static initialisation, which runs top to bottom within a source file,
// so it has to stay below that constant.
const std::string kUnitJson =
    R"({"id": ")" + kWireId +
    R"(", "kind": "Project", "display_name": "web", "scope": "Global", "parent": null, "depends_on": [], "lifecycle": "Idle", "health": "Nominal", "last_failure": null, "data_dir": "/d"})";

// Must stay equal to what kUnitJson reads as, since the snapshot test compares the two. scope,
// parent, depends_on and last_failure keep their defaults, which match that text.
Unit sample_unit() {
    Unit u;
    u.id = *UnitId::parse(kWireId);
    u.kind = UnitKind::Project;
    u.display_name = "web";
    u.lifecycle = Lifecycle::idle();
    u.health = Health::nominal();
    u.data_dir = "/d";
    return u;
}

UnitFailure wire_failure() {
    auto f = UnitFailure(FailureKind::other("disk full"));
    f.id = Uuid::from_u64_pair(1, 2);
    f.occurred_at = *UtcTime::parse_rfc3339("2025-03-01T09:30:12Z");
    return f;
}

// Binary mode lets line endings reach the byte comparison unchanged. EXPECT is used because
// gtest's ASSERT macros need a function returning void; if the file won't open, the failure is
// recorded and an empty string comes back.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(tolvex::test::kFixturesDir) + "/units/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UnitsWire, ReadsEveryPayloadType) {
    struct Case {
        std::string payload;
        const char* type;
    };
    // The type tag is case-sensitive: `registered` reads as Unknown, as does the unlisted
    // `Restarted`, and their other members are ignored. Unregistered likewise ignores the stray
    // `unit`. The last row is the array form, with the tag first and then prev and next.
    const Case cases[] = {
        {R"({"type": "Registered", "unit": )" + kUnitJson + "}", "Registered"},
        {R"({"type": "Unregistered", "unit": 5})", "Unregistered"},
        {R"({"type": "LifecycleChanged", "prev": "Idle", "next": {"Active": {"phase": "Ready", "since": "2025-03-01T09:30:12Z", "restarts": 0}}})",
         "LifecycleChanged"},
        {R"({"type": "HealthChanged", "prev": "Nominal", "next": "Unknown"})", "HealthChanged"},
        {R"({"type": "FailureRecorded", "failure": )" +
             json::to_compact(json::write<json::Value>(wire_failure())) + "}",
         "FailureRecorded"},
        {R"({"type": "DependencyAdded", "to": ")" + kTo + "\"}", "DependencyAdded"},
        {R"({"type": "DependencyRemoved", "to": ")" + kTo + "\"}", "DependencyRemoved"},
        {R"({"type": "Snapshot", "units": []})", "Snapshot"},
        {R"({"type": "Unknown"})", "Unknown"},
        {R"({"type": "Restarted", "pid": [1, {"x": null}]})", "Unknown"},
        {R"({"type": "registered", "unit": 1})", "Unknown"},
        {R"(["LifecycleChanged", "Idle", "Idle"])", "LifecycleChanged"},
    };
    for (const auto& c : cases) {
        const auto text = envelope(c.payload);
        auto e = json::read<WireUnitEvent>(test::json_of(text));
        ASSERT_TRUE(e) << text << ": " << e.error().display();
        EXPECT_EQ(e->payload.type_name(), c.type) << text;
        EXPECT_EQ(e->display_name, "web");
        EXPECT_EQ(e->unit_id.to_string(), kWireId);
    }
}

TEST(UnitsWire, LifecycleAndHealthFallBackEverythingElseFails) {
    // `since` is absent, so the Active value can't be read and `next` falls back to Unknown, while
    // the event and `prev` are kept.
    auto e = json::read<WireUnitEvent>(test::json_of(envelope(
        R"({"type": "LifecycleChanged", "prev": "Idle", "next": {"Active": {"phase": "Ready", "restarts": 0}}})")));
    ASSERT_TRUE(e);
    // lc points into the payload held by e, so it must not be used once e is assigned again below.
    const auto* lc = e->payload.get_if<WireUnitEventPayload::LifecycleChanged>();
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->prev, Lifecycle::idle());
    EXPECT_EQ(lc->next, Lifecycle::unknown());

    e = json::read<WireUnitEvent>(test::json_of(envelope(
        R"({"type": "HealthChanged", "prev": {"Sideways": []}, "next": "Nominal"})")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload.get_if<WireUnitEventPayload::HealthChanged>()->prev, Health::unknown());

    // An unknown kind in the envelope doesn't affect the unit inside the snapshot, which keeps its
    // own kind, Project.
    e = json::read<WireUnitEvent>(test::json_of(envelope(R"({"type": "Snapshot", "units": [)" + kUnitJson + "]}", R"("Teleporter")")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, UnitKind::Unknown);
    EXPECT_EQ(e->payload.get_if<WireUnitEventPayload::Snapshot>()->units,
              std::vector<Unit>{sample_unit()});

    struct Bad {
        std::string json;
        std::string error; // empty: any
    };
    // In a Unit a bad last_failure just reads as absent, but here the failure is the payload's
    // content, so the whole event fails.
    auto failure_without_kind = json::write<json::Value>(wire_failure());
    failure_without_kind.erase("kind");
    // Array lengths are counted differently: the payload's count leaves out the tag, so
    // `["LifecycleChanged", "Idle"]` has length 1 of 2, while the envelope counts all its
    // elements, giving 3 of 4. An error in a unit inside a snapshot fails the whole event and
    // keeps its own message, such as the missing `id`.
    const Bad bad[] = {
        {envelope(R"({"unit": 1})"), "missing field `type`"},
        {envelope(R"({"type": "LifecycleChanged", "next": "Idle"})"), "missing field `prev`"},
        {envelope(R"({"type": "FailureRecorded", "failure": )" + failure_without_kind.dump() + "}"), ""},
        {envelope(R"({"type": "Snapshot", "units": [{"kind": "Project"}]})"), "missing field `id`"},
        {envelope(R"({"type": "Snapshot", "units": null})"), ""},
        {envelope(R"({"type": "DependencyAdded", "to": "x"})"), ""},
        {envelope(R"({"type": 3})"), ""},
        {envelope(R"("Unregistered")"),
         R"(invalid type: string "Unregistered", expected internally tagged enum WireUnitEventPayload)"},
        {envelope(R"(["LifecycleChanged", "Idle"])"),
         "invalid length 1, expected struct variant WireUnitEventPayload::LifecycleChanged with 2 elements"},
        {R"({"unit_id": ")" + kWireId + R"(", "kind": "Project", "payload": {"type": "Unknown"}})",
         "missing field `display_name`"},
        {R"([")" + kWireId + R"(", "web", "Project"])",
         "invalid length 3, expected struct WireUnitEvent with 4 elements"},
        {"null", "invalid type: null, expected struct WireUnitEvent"},
    };
    for (const auto& b : bad) {
        auto r = json::read<WireUnitEvent>(test::json_of(b.json));
        ASSERT_FALSE(r) << b.json;
        if (!b.error.empty()) {
            EXPECT_EQ(r.error().display(), b.error) << b.json;
        }
    }
}

TEST(UnitsWire, WritesSortedKeysAndRoundTrips) {
    // Keys are sorted at each level, so the tag `type` comes after next and prev, and a reader
    // can't rely on meeting it first.
    const WireUnitEvent changed{*UnitId::parse(kWireId), "web", UnitKind::Project,
                                WireUnitEventPayload::LifecycleChanged{Lifecycle::idle(), Lifecycle::unknown()}};
    EXPECT_EQ(json::to_compact(json::write<json::Value>(changed)),
              R"({"display_name":"web","kind":"Project","payload":{"next":"Unknown","prev":"Idle","type":"LifecycleChanged"},"unit_id":")" +
                  kWireId + "\"}");

    // One value per payload type. The snapshot holds the same unit twice, and both copies have to
    // come back.
    const WireUnitEventPayload payloads[] = {
        WireUnitEventPayload::Registered{sample_unit()},
        WireUnitEventPayload::Unregistered{},
        WireUnitEventPayload::LifecycleChanged{Lifecycle::pending(UnitPending{}), Lifecycle::failed(wire_failure())},
        WireUnitEventPayload::HealthChanged{Health::nominal(), Health::critical(DegradationSignal())},
        WireUnitEventPayload::FailureRecorded{wire_failure()},
        WireUnitEventPayload::DependencyAdded{*UnitId::parse(kTo)},
        WireUnitEventPayload::DependencyRemoved{*UnitId::parse(kTo)},
        WireUnitEventPayload::Snapshot{{sample_unit(), sample_unit()}},
        WireUnitEventPayload::Unknown{},
    };
    for (const auto& p : payloads) {
        const WireUnitEvent event{*UnitId::parse(kWireId), "web", UnitKind::Service, p};
        auto back = json::read<WireUnitEvent>(test::json_of(json::to_compact(json::write<json::Value>(event))));
        ASSERT_TRUE(back) << p.type_name() << ": " << back.error().display();
        EXPECT_EQ(*back, event) << p.type_name();
    }
}

TEST(UnitsWire, SnapshotLineBytes) {
    Unit u = sample_unit();
    u.lifecycle = Lifecycle::active(Phase::Ready, *UtcTime::parse_rfc3339("2025-03-01T09:30:12.25Z"), 0);
    const auto snapshot = daemon::build_snapshot_line({u});
    // Compared byte for byte with the stored file, so a change in key order, spacing, time format
    // or the final newline shows up here.
    EXPECT_EQ(snapshot.line, read_fixture("snapshot-line.jsonl"));
    ASSERT_EQ(snapshot.announced.size(), 1u);
    EXPECT_EQ(snapshot.announced.at(u.id), (daemon::AnnouncedUnit{"web", UnitKind::Project}));

    // The line is the params of a "units.event" notification and reads back
    // as a snapshot naming no unit.
    auto line = test::json_of(snapshot.line);
    EXPECT_EQ(line["method"], "units.event");
    auto event = json::read<WireUnitEvent>(line["params"]);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->unit_id.is_nil());
    EXPECT_EQ(event->display_name, "");
    EXPECT_EQ(event->payload.get_if<WireUnitEventPayload::Snapshot>()->units, std::vector<Unit>{u});

    // No units still gives a full line, with an empty array, the nil id and kind Unknown.
    EXPECT_EQ(daemon::build_snapshot_line({}).line,
              R"({"jsonrpc":"2.0","method":"units.event","params":{"display_name":"","kind":"Unknown","payload":{"type":"Snapshot","units":[]},"unit_id":"00000000-0000-0000-0000-000000000000"}})"
              "\n");
}

TEST(UnitsWire, RegistryEventsProjectOnlyForAnnouncedUnits) {
    // project_to_wire both reads and updates this map, so the steps below build on one another and
    // can't be reordered.
    daemon::AnnouncedUnits announced;
    const UnitId id = *UnitId::parse(kWireId);
    const UnitId other = *UnitId::parse(kTo);

    // Not announced yet: nothing is sent.
    EXPECT_FALSE(daemon::project_to_wire(UnitEvent{UnitEvent::DependencyAdded{id, other}}, announced));

    // Registered puts the unit in the map, so the same DependencyAdded that gave nothing above is
    // sent from here on.
    auto registered = daemon::project_to_wire(UnitEvent{UnitEvent::Registered{sample_unit()}}, announced);
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->payload.is<WireUnitEventPayload::Registered>());
    EXPECT_EQ(announced.count(id), 1u);

    auto added = daemon::project_to_wire(UnitEvent{UnitEvent::DependencyAdded{id, other}}, announced);
    ASSERT_TRUE(added);
    // The registry event is built from just the two ids; "web" and Project come from the entry
    // made at registration.
    EXPECT_EQ(*added, (WireUnitEvent{id, "web", UnitKind::Project,
                                     WireUnitEventPayload::DependencyAdded{other}}));
    auto changed = daemon::project_to_wire(
        UnitEvent{UnitEvent::LifecycleChanged{id, Lifecycle::idle(), Lifecycle::unknown()}}, announced);
    ASSERT_TRUE(changed);
    EXPECT_EQ(daemon::unit_event_line(*changed),
              R"({"jsonrpc":"2.0","method":"units.event","params":{"display_name":"web","kind":"Project","payload":{"next":"Unknown","prev":"Idle","type":"LifecycleChanged"},"unit_id":")" +
                  kWireId + "\"}}\n");

    // The removal is itself sent, and the entry is dropped in the same call, so the failure
    // recorded afterwards for this id yields nothing.
    auto gone = daemon::project_to_wire(UnitEvent{UnitEvent::Unregistered{id, "web", UnitKind::Project}},
                                        announced);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->payload.is<WireUnitEventPayload::Unregistered>());
    EXPECT_TRUE(announced.empty());
    EXPECT_FALSE(daemon::project_to_wire(
        UnitEvent{UnitEvent::FailureRecorded{id, wire_failure()}}, announced));
}

} // namespace
} // namespace tolvex::units
