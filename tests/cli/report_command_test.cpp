/*
 * Checks the text manifest of a prepared report and the way a unit selector is turned into a UUID.
 * The first test fills a manifest by hand and compares the whole rendering. The second saves a
 * registry document below a temporary directory and resolves names and UUIDs against that
 * directory, with no daemon started.
 */
#include "cli/commands/report.hpp"

#include "core/persistence/persistence.hpp"
#include "core/units/registry/persistence.hpp"
#include "core/units/unit.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

namespace tolvex::commands::report {
namespace {

using reports::ManifestCategory;

TEST(ReportCommand, ManifestListsEveryEntryWithItsCategoryAndSize) {
    reports::PreparedReport prepared;
    // An untouched PreparedReport renders as the empty string, so neither the heading nor the line
    // about secrets appears.
    EXPECT_EQ(render_manifest(prepared), "");

    prepared.manifest.included_diagnostics = true;
    // The sizes sit around the unit steps of 1024: 1023 stays in bytes, 1024 turns into 1 KB, 4500
    // is shown as a whole 4 KB, and 1572864 / 1048576 gives 1.5 MB with one decimal.
    prepared.manifest.items = {{"system info", 88, ManifestCategory::System},
                               {"unit registry", 4500, ManifestCategory::State},
                               {"daemon.log", 1572864, ManifestCategory::Logs},
                               {"crash report tolvex-1.ips", 1023, ManifestCategory::Crashes},
                               {"extra thing", 1024, ManifestCategory::Extra}};
    prepared.manifest.notes = {"daemon.log included as its most recent slice"};
    EXPECT_EQ(render_manifest(prepared), "  Diagnostics included:\n"
                                         "    system   system info (88 B)\n"
                                         "    state    unit registry (4 KB)\n"
                                         "    logs     daemon.log (1.5 MB)\n"
                                         "    crashes  crash report tolvex-1.ips (1023 B)\n"
                                         "    extra    extra thing (1 KB)\n"
                                         "    · daemon.log included as its most recent slice\n"
                                         "  Secrets are redacted. File paths and project names are included.\n");
}

TEST(ReportCommand, UnitSelectorsResolveFromTheRegistryDocumentAlone) {
    test::TmpDir tmp;
    // Each call draws a new random id, so the expectations below compare with the ids of these
    // objects, not with constants.
    auto make = [](std::string name) {
        units::Unit u;
        u.id = units::UnitId(Uuid::new_v4());
        u.kind = units::UnitKind::Project;
        u.display_name = std::move(name);
        u.lifecycle = units::Lifecycle::idle();
        u.health = units::Health::nominal();
        return u;
    };
    const auto web = make("api-web");
    const auto worker = make("api-worker");
    units::RegistrySnapshot snapshot;
    snapshot.units = units::UnitTable({{web.id, web}, {worker.id, worker}});
    // Asserted because without a saved document the lookups that expect nullopt would prove
    // nothing.
    ASSERT_TRUE(persistence::save_document(tmp / "units" / "registry.json", snapshot));

    // Blanks around the selector are ignored.
    EXPECT_EQ(resolve_unit(tmp.path(), " api-web "), web.id.uuid());
    EXPECT_EQ(resolve_unit(tmp.path(), "api"), std::nullopt); // two match
    EXPECT_EQ(resolve_unit(tmp.path(), "nope"), std::nullopt);
    // A full UUID is taken as given, whether or not such a unit exists.
    const Uuid unknown = Uuid::new_v4();
    EXPECT_EQ(resolve_unit(tmp.path(), unknown.to_string()), unknown);
    // Nothing was saved below this directory, so a full UUID resolves without a registry document.
    EXPECT_EQ(resolve_unit(tmp / "elsewhere", unknown.to_string()), unknown);
}

} // namespace
} // namespace tolvex::commands::report
