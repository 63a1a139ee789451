/*
 * Checks where the command line program is looked for, how a running or fallback copy is
 * classified, and how copies are replaced, pruned and repaired. Resolution and classification of
 * the running program work on paths alone, with presence supplied by the test, while the other
 * tests use real files and links in a temporary directory. Links matter throughout: a fallback
 * that is a link is judged as a link, even when its target is gone.
 */
#include "core/cli_location/cli_location.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace tolvex::cli_location {
namespace {

namespace fs = std::filesystem;

TEST(CliLocation, ResolvesTheFirstExistingPlace) {
    const fs::path data = "/home/u/.tolvex";
    const Places places;
    // The set plays the file system: a path exists exactly when it is in it, so the machine's own
    // installation has no influence.
    auto resolve = [&](std::set<fs::path> present, bool include_system) {
        return resolve_cli_at(data, include_system, [&](const fs::path& p) { return present.contains(p); }, places);
    };
    const fs::path fallback = "/home/u/.tolvex/bin/tolvex";
    // Each of the next two cases has two places present, which pins the order: system, then data
    // directory, then app bundle.
    EXPECT_EQ(resolve({kSystemCliPath, fallback}, true), (CliLocation{CliLocation::Kind::SystemWide, kSystemCliPath}));
    EXPECT_EQ(resolve({fallback, kAppBundleCliPath}, true), (CliLocation{CliLocation::Kind::DataDirFallback, fallback}));
    EXPECT_EQ(resolve({kAppBundleCliPath}, true), (CliLocation{CliLocation::Kind::AppBundle, kAppBundleCliPath}));
    // With include_system false, the app bundle is left out along with the system path, although
    // both are present.
    EXPECT_EQ(resolve({kSystemCliPath, kAppBundleCliPath}, false), CliLocation{});
    EXPECT_EQ(resolve({}, true), CliLocation{});
}

TEST(CliLocation, ClassifiesTheRunningProgram) {
    const fs::path data = "/home/u/.tolvex";
    struct Case {
        fs::path exe;
        fs::path canonical;
        RunningExeClass expected;
    };
    // One matching path of the two is enough. The doubled slash in the second case makes no
    // difference, and /opt/tolvex2 does not count as lying under /opt/tolvex, so a plain string
    // prefix test would be wrong.
    const Case cases[] = {
        {"/usr/local/bin/tolvex", "/usr/local/lib/tolvex/bin/tolvex", RunningExeClass::InstalledCopy},
        {"/usr/local/lib//tolvex/bin/tolvex", "/elsewhere", RunningExeClass::InstalledCopy},
        {"/x/y", "/home/u/.tolvex/bin/tolvex", RunningExeClass::InstalledCopy},
        {"/opt/tolvex/resources/bin/tolvex", "/opt/tolvex/resources/bin/tolvex", RunningExeClass::InAppBundle},
        {"/home/u/Applications/Tolvex.app/Contents/MacOS/tolvex", "/x", RunningExeClass::InAppBundle},
        {"/srv/proj/build/tolvex", "/srv/proj/build/tolvex", RunningExeClass::Elsewhere},
        {"/opt/tolvex2/bin/tolvex", "/srv/app/tolvex", RunningExeClass::Elsewhere},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_running_exe(c.exe, c.canonical, data), c.expected) << c.exe;
        // The same answer is expected with the paths exchanged, so neither the path as started nor
        // the resolved one has precedence.
        EXPECT_EQ(classify_running_exe(c.canonical, c.exe, data), c.expected) << c.exe << " (swapped)";
    }
}

TEST(CliLocation, ClassifiesTheFallbackCopy) {
    test::TmpDir tmp;
    // A single byte is shorter than the #! mark that makes a script Legacy, so reading the start
    // of the file has to cope with a short one.
    test::write_text(tmp / "one", "x");
    test::write_text(tmp / "wrapper", "#!/bin/sh\n");
    // The literal is split because E is a hex digit: written in one piece, the escape would run on
    // as \x7fE.
    test::write_text(tmp / "elf", "\x7f" "ELF");
    fs::create_symlink(tmp / "missing-target", tmp / "link");
    EXPECT_EQ(classify_fallback_cli_at(tmp / "absent"), FallbackCliKind::Missing);
    EXPECT_EQ(classify_fallback_cli_at(tmp / "one"), FallbackCliKind::RealCopy);
    EXPECT_EQ(classify_fallback_cli_at(tmp / "elf"), FallbackCliKind::RealCopy);
    EXPECT_EQ(classify_fallback_cli_at(tmp / "wrapper"), FallbackCliKind::Legacy);
    // The link's target does not exist, yet the answer is not Missing: the link itself is
    // examined, not what it points to.
    EXPECT_EQ(classify_fallback_cli_at(tmp / "link"), FallbackCliKind::Legacy);
    // The path leads through a regular file, which is an error and not plain absence, so no kind
    // is returned.
    EXPECT_FALSE(classify_fallback_cli_at(tmp / "one/below"));
}

TEST(CliLocation, CopyReplacesTheTargetThroughAFreshFile) {
    test::TmpDir tmp;
    test::write_text(tmp / "new", "new program");
    test::write_text(tmp / "other", "someone else's file");
    fs::create_directories(tmp / "bin");
    // The target is a link: the copy replaces the link, never writes through it.
    fs::create_symlink(tmp / "other", tmp / "bin/tolvex");
    // A staging file left by an interrupted copy must not block the next one or leak into its
    // result.
    test::write_text(tmp / "bin/.tolvex.incoming", "stale");
    ASSERT_TRUE(copy_cli_executable(tmp / "new", tmp / "bin/tolvex"));
    // symlink_status does not follow links; plain status would also report a regular file if the
    // link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "bin/tolvex")));
    EXPECT_EQ(test::read_text(tmp / "bin/tolvex"), "new program");
    EXPECT_EQ(test::read_text(tmp / "other"), "someone else's file");
    EXPECT_EQ(fs::status(tmp / "bin/tolvex").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(tmp / "bin/.tolvex.incoming"));

    // A directory in the target's place: the rename fails and no staging file stays.
    fs::create_directories(tmp / "d/tolvex/x");
    EXPECT_FALSE(copy_cli_executable(tmp / "new", tmp / "d/tolvex"));
    EXPECT_FALSE(fs::exists(tmp / "d/.tolvex.incoming"));
}

TEST(CliLocation, PruneAndRepairFollowTheSystemAndBundleCopies) {
    test::TmpDir tmp;
    // All places lie in the temporary directory, so pruning and repairing cannot touch an
    // installed program.
    const Places places{tmp / "sys/tolvex", tmp / "link", tmp / "opt", tmp / "opt/resources/bin/tolvex"};
    const fs::path data = tmp / "data";
    fs::create_directories(data / "bin");
    test::write_text(data / "bin/tolvex", "copy");

    // No system copy exists yet, so the fallback is still needed and stays.
    EXPECT_EQ(prune_superseded_fallback(data, places), false);
    EXPECT_TRUE(fs::exists(data / "bin/tolvex"));
    EXPECT_EQ(repair_pre_split_fallback_cli(data, places), FallbackRepair::Untouched);

    // A link into a bundle that is gone: deleted.
    fs::remove(data / "bin/tolvex");
    // Nothing has been written at the bundle path so far, which leaves this link dangling.
    fs::create_symlink(places.app_bundle_cli, data / "bin/tolvex");
    EXPECT_EQ(repair_pre_split_fallback_cli(data, places), FallbackRepair::Deleted);
    // exists on the bare path would follow the link and be false even if the dangling link were
    // still there, so the link's own status is asked.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "bin/tolvex")));

    // The same link with the bundle's program present: a real copy.
    fs::create_symlink(places.app_bundle_cli, data / "bin/tolvex");
    test::write_text(places.app_bundle_cli, "bundle program");
    EXPECT_EQ(repair_pre_split_fallback_cli(data, places), FallbackRepair::Replaced);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "bin/tolvex")));
    EXPECT_EQ(test::read_text(data / "bin/tolvex"), "bundle program");

    test::write_text(places.system_cli, "system");
    // The call that returned false at the start now removes the fallback, because a system copy
    // has appeared. Repeated, it finds nothing left and returns false again.
    EXPECT_EQ(prune_superseded_fallback(data, places), true);
    EXPECT_FALSE(fs::exists(data / "bin/tolvex"));
    EXPECT_EQ(prune_superseded_fallback(data, places), false);
}

} // namespace
} // namespace tolvex::cli_location
