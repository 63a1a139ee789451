/*
 * Checks how RegistrySnapshot is read, migrated and saved, and how desired_health turns the
 * persistence state and the free disk space into a health value. The first test goes through a
 * real file: it loads a copied fixture, compares the units, saves and loads again. The second
 * feeds JSON straight to json::read and RegistrySnapshot::migrate, with no file in between. Both
 * capture stderr, because the log lines, or their absence, are part of what they pin.
 */
#include "core/units/registry/persistence.hpp"

#include "core/persistence/persistence.hpp"
#include "core/units/monitors/persistence_monitor.hpp"

#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvex::units {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked during static initialisation, so the literal must be
// a well-formed id.
const UnitId kService = *UnitId::parse("11111111-1111-4111-8111-111111111111");
const UnitId kProject = *UnitId::parse("22222222-2222-4222-8222-222222222222");

TEST(UnitsRegistrySnapshot, LoadsVersionOneDroppingOnlyTheUndecodableUnit) {
    tolvex::test::TmpDir dir;
    const fs::path path = dir.path() / "registry.json";
    // Works on a copy, because the same path is saved over further down.
    fs::copy_file(fs::path(tolvex::test::kFixturesDir) / "units" / "registry-v1.json", path);
    const std::string before = test::read_text(path);

    tolvex::test::StderrCapture capture;
    const auto snapshot = persistence::load_document<RegistrySnapshot>(path);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{
                  "[tolvex-units] dropping undecodable unit "
                  "UnitId(33333333-3333-4333-8333-333333333333) from registry.json: missing field `data_dir`"});
    // The loader migrates in memory only.
    EXPECT_EQ(test::read_text(path), before);

    // Unit 33333333 is gone and the other two remain: one bad unit does not cost the document.
    ASSERT_EQ(snapshot.units.size(), 2u);
    const Unit& service = snapshot.units.at(kService);
    // ASSERT rather than EXPECT, since the next line dereferences the get_if result.
    ASSERT_TRUE(service.lifecycle.is<Lifecycle::Pending>());
    EXPECT_EQ(service.lifecycle.get_if<Lifecycle::Pending>()->pending, UnitPending{});
    EXPECT_EQ(service.health, Health::unknown());

    const Unit& project = snapshot.units.at(kProject);
    EXPECT_EQ(project.scope, Scope::project(kProject));
    EXPECT_EQ(project.depends_on, (std::vector<DependencyEdge>{{kService, EdgeKind::ServiceDependency}}));
    EXPECT_EQ(project.lifecycle,
              Lifecycle::active(Phase::Ready, *UtcTime::parse_rfc3339("2025-03-01T09:30:12Z"), 2));
    EXPECT_EQ(project.health, Health::degraded({DegradationSignal::LinkedServiceDown{kService}}));
    EXPECT_EQ(project.last_failure, std::nullopt);

    // Saved at the current version and loaded back unchanged, silently.
    ASSERT_TRUE(persistence::save_document(path, snapshot));
    // Forgets the line about the undecodable unit, so that the silence check below judges the
    // second load alone.
    capture.clear();
    EXPECT_EQ(persistence::load_document<RegistrySnapshot>(path), snapshot);
    EXPECT_TRUE(capture.lines().empty());
    const std::string saved = test::read_text(path);
    EXPECT_NE(saved.find("\"schema_version\": 2"), std::string::npos);
    // Records keep their own key order inside the document.
    EXPECT_LT(saved.find("\"display_name\": \"web\""), saved.find("\"scope\": {"));
    EXPECT_LT(saved.find("\"lifecycle\": {"), saved.find("\"health\": {"));
}

TEST(UnitsRegistrySnapshot, DecodeRules) {
    tolvex::test::StderrCapture capture;
    // A missing `units` key reads as an empty map, whereas a `units` of the wrong type is an
    // error.
    auto empty = json::read<RegistrySnapshot>(json::Value::object());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->units.empty());
    EXPECT_FALSE(json::read<RegistrySnapshot>(*json::parse(R"({"units": []})")));
    // The positional form of the five maps.
    EXPECT_TRUE(json::read<RegistrySnapshot>(*json::parse("[]")));

    // A key that is not a unit id makes the whole document undecodable.
    EXPECT_FALSE(json::read<RegistrySnapshot>(*json::parse(R"({"units": {"nope": {}}})")));
    // The failures above come back through the result and leave stderr untouched.
    EXPECT_TRUE(capture.lines().empty());

    // Only versions 0 and 1 migrate; the bare "Pending" is not a lifecycle
    // at the current version.
    const auto data = *json::parse(
        R"({"units": {"11111111-1111-4111-8111-111111111111": {"id": "11111111-1111-4111-8111-111111111111", "kind": "Service", "display_name": "db", "scope": "Global", "depends_on": [], "lifecycle": "Pending", "health": "Unknown", "data_dir": ""}}})");
    // The same data goes three ways: as version 2 it is refused, as version 0 its "Pending"
    // becomes a pending lifecycle, and read directly it becomes an unknown one.
    EXPECT_EQ(RegistrySnapshot::migrate(2, data), std::nullopt);
    auto v0 = RegistrySnapshot::migrate(0, data);
    ASSERT_TRUE(v0);
    EXPECT_TRUE(v0->units.at(kService).lifecycle.is<Lifecycle::Pending>());
    // The unrecognised lifecycle does not make the read fail or drop the unit.
    auto current = json::read<RegistrySnapshot>(data);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->units.at(kService).lifecycle, Lifecycle::unknown());
}

TEST(UnitsRegistrySnapshot, DesiredHealthOfTheDaemonUnit) {
    const auto since = *UtcTime::parse_rfc3339("2025-03-01T09:00:00Z");
    const PersistenceHealth failing{PersistenceHealth::Failing{"disk full", since, 3}};
    const PersistenceHealth healthy{};
    struct Case {
        const PersistenceHealth* persistence;
        std::optional<std::uint64_t> free;
        DesiredHealth want;
    };
    // The limit is 209715200: one less degrades the unit, while the limit itself is still nominal.
    // In the first row free space is 1, also below the limit, yet the failing persistence decides
    // the result. An unknown amount of free space raises no alarm.
    const Case cases[] = {
        {&failing, 1, {2, Health::critical(DegradationSignal::PersistenceStalled{since})}},
        {&healthy, 209715199, {1, Health::degraded({DegradationSignal::DiskSpaceLow{209715199, 209715200}})}},
        {&healthy, 209715200, {0, Health::nominal()}},
        {&healthy, std::nullopt, {0, Health::nominal()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desired_health(*c.persistence, c.free), c.want);
    }
}

} // namespace
} // namespace tolvex::units
