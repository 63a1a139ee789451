/*
 * Runs three data-directory migrations against throwaway trees and checks both the resulting files
 * and the lines written to stderr. The wrangler tests lay out directories by hand. The
 * service-data tests also write a registry with service() and write_registry(), run the migration
 * and load it back with read_registry(), because the recorded data dirs must agree with where the
 * files ended up. The shim message test replaces the environment with FakeShims, whose fields
 * script each answer. StderrCapture is set up before run_all, and err.clear() comes between runs
 * where an earlier one has printed.
 */
#include "core/migrations/v7_wrangler_layout.hpp"
#include "core/migrations/v8_service_data_layout.hpp"
#include "core/migrations/v9_shim_layout.hpp"

#include "core/persistence/atomic.hpp"
#include "core/services/registry.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tolvex::migrations {
namespace {

namespace fs = std::filesystem;
using test::StderrCapture;
using test::TmpDir;

// Expected when a wrangler version is waiting but no Node runtime can receive it. Tests compare
// the whole line, so a change to the migration's wording has to be made here too.
const std::string kSkipped =
    "[Tolvex] wrangler layout migration skipped — no Node versions installed yet. Will retry on next boot once "
    "Node is installed.";

// Versions rank by number, not by text: v20.11.0 beats v20.9.0 and v9.0.0, although a string
// comparison would put v9.0.0 first. Two decoys with higher numbers, the link v99.0.0 and the file
// v30.0.0, must lose because they are not real directories.
TEST(Migrations, WranglerMovesIntoTheHighestRuntime) {
    TmpDir tmp;
    for (const char* d : {"wrangler/v3.90.0", "wrangler/latest", "wrangler/v3.80.1", "runtimes/node/v18.19.0",
                          "runtimes/node/v9.0.0", "runtimes/node/v20.11.0", "runtimes/node/v20.9.0", "elsewhere/v99.0.0"}) {
        fs::create_directories(tmp / d);
    }
    // Different contents in the two versions would reveal a move that mixed them up.
    test::write_text(tmp / "wrangler/v3.90.0/wrangler.js", "w");
    test::write_text(tmp / "wrangler/v3.80.1/wrangler.js", "old");
    test::write_text(tmp / "wrangler/latest/x", "l");
    test::write_text(tmp / "wrangler/v4-notes", "a file, not a version directory");
    // A link is not an installed runtime, whatever it is called.
    fs::create_directory_symlink(tmp / "elsewhere/v99.0.0", tmp / "runtimes/node/v99.0.0");
    test::write_text(tmp / "runtimes/node/v30.0.0", "a file");

    StderrCapture err;
    v7_wrangler_layout::run_all(tmp.path());
    EXPECT_TRUE(err.lines().empty());
    // The leading "v" stays on the Node version but is dropped from the wrangler version:
    // wrangler/v3.90.0 becomes tools/node/v20.11.0/wrangler/3.90.0.
    EXPECT_EQ(test::read_text(tmp / "tools/node/v20.11.0/wrangler/3.90.0/wrangler.js"), "w");
    EXPECT_EQ(test::read_text(tmp / "tools/node/v20.11.0/wrangler/3.80.1/wrangler.js"), "old");
    // Entries that are not version directories stay behind, so the wrangler directory still has
    // content when the second run starts. That run shows that such leftovers alone cause no
    // message.
    EXPECT_TRUE(fs::exists(tmp / "wrangler/latest/x"));
    EXPECT_TRUE(fs::exists(tmp / "wrangler/v4-notes"));
    EXPECT_FALSE(fs::exists(tmp / "wrangler/v3.90.0"));

    // Nothing left to move: silent.
    v7_wrangler_layout::run_all(tmp.path());
    EXPECT_TRUE(err.lines().empty());
}

// One tree grows through the phases: nothing to move, a version without a runtime, a runtimes
// directory without a usable runtime, and finally a runtime whose target is already taken. The
// order matters, since each phase builds on the directories of the one before.
TEST(Migrations, WranglerWaitsForARuntime) {
    TmpDir tmp;
    StderrCapture err;
    v7_wrangler_layout::run_all(tmp.path()); // no wrangler: silent
    EXPECT_TRUE(err.lines().empty());

    // The version directory is still empty here, and that already counts as something waiting to
    // move.
    fs::create_directories(tmp / "wrangler/v3.90.0");
    v7_wrangler_layout::run_all(tmp.path());
    EXPECT_EQ(err.lines(), std::vector<std::string>{kSkipped});

    err.clear();
    // None of these three entries is a runtime: "current" carries no version, ".v20.0.0" starts
    // with a dot and ".DS_Store" is a file. A runtimes directory holding just such entries must
    // give the same message as a missing one.
    fs::create_directories(tmp / "runtimes/node/current");
    fs::create_directories(tmp / "runtimes/node/.v20.0.0");
    test::write_text(tmp / "runtimes/node/.DS_Store", "");
    v7_wrangler_layout::run_all(tmp.path());
    EXPECT_EQ(err.lines(), std::vector<std::string>{kSkipped});
    EXPECT_TRUE(fs::exists(tmp / "wrangler/v3.90.0"));

    // A target that is in the way of one move is not an error.
    err.clear();
    // With v20.0.0 installed, the target becomes tools/node/v20.0.0/wrangler/3.90.0, which is
    // created in advance below. It is empty, yet its mere existence blocks the move, and the
    // source must keep its file.
    fs::create_directories(tmp / "runtimes/node/v20.0.0");
    test::write_text(tmp / "wrangler/v3.90.0/w", "w");
    fs::create_directories(tmp / "tools/node/v20.0.0/wrangler/3.90.0");
    v7_wrangler_layout::run_all(tmp.path());
    EXPECT_TRUE(err.lines().empty());
    EXPECT_TRUE(fs::exists(tmp / "wrangler/v3.90.0/w"));
}

TEST(Migrations, WranglerReportsAFailedMove) {
    TmpDir tmp;
    fs::create_directories(tmp / "wrangler/v3.90.0");
    test::write_text(tmp / "wrangler/v3.90.0/w", "w");
    fs::create_directories(tmp / "runtimes/node/v20.0.0/");
    // The tool tree's parent is a file, so its directories cannot be made.
    test::write_text(tmp / "tools", "");
    StderrCapture err;
    v7_wrangler_layout::run_all(tmp.path());
    ASSERT_EQ(err.lines().size(), 1u);
    // rfind with start position 0 can match at index 0 or not at all, so this is a starts-with
    // check. The rest of the line holds the underlying error, which is not pinned here.
    EXPECT_EQ(err.lines()[0].rfind("[Tolvex] wrangler layout migration failed: ", 0), 0u) << err.lines()[0];
    EXPECT_TRUE(fs::exists(tmp / "wrangler/v3.90.0/w"));
}

// ---------------------------------------------------------------------------
// Service data

services::InstalledService service(const fs::path& data, std::string name, std::string version,
                                   const std::string& install_rel, const std::string& data_rel) {
    // Both directories are given relative to the data dir and joined to it. A trailing slash in
    // data_rel survives the join, which the ambiguous-entries test relies on for service a.
    return services::InstalledService::create(services::service_uuid(name, version), name, name, version,
                                              data / install_rel, data / data_rel, services::ServiceConfig{});
}

// Returns void because gtest's ASSERT macros need that. A failed ASSERT marks the test as failed
// but leaves just this helper, not the calling test. Services are added in list order, and tests
// later index the loaded registry by that order.
void write_registry(const fs::path& data, const std::vector<services::InstalledService>& list) {
    services::ServiceRegistry r;
    for (const auto& s : list) {
        ASSERT_TRUE(r.add(s));
    }
    ASSERT_TRUE(r.save(data / "services/registry.json"));
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed load is
// recorded and an empty registry is returned in place of a dereferenced error.
services::ServiceRegistry read_registry(const fs::path& data) {
    auto r = services::ServiceRegistry::load(data / "services/registry.json");
    EXPECT_TRUE(r);
    return r ? *r : services::ServiceRegistry{};
}

// db keeps its data inside its install dir and must move; cache keeps its data in store/cache,
// outside the install dir, and must stay untouched in the same run.
TEST(Migrations, ServiceDataMovesOutOfTheInstallDir) {
    TmpDir tmp;
    const fs::path d = tmp.path();
    fs::create_directories(d / "services/db/1.2/data/base");
    test::write_text(d / "services/db/1.2/data/base/pg", "rows");
    fs::create_directories(d / "services/cache/7/bin");
    fs::create_directories(d / "store/cache");
    test::write_text(d / "store/cache/dump", "x");
    write_registry(d, {service(d, "db", "1.2", "services/db/1.2", "services/db/1.2/data"),
                       service(d, "cache", "7", "services/cache/7", "store/cache")});

    StderrCapture err;
    v8_service_data_layout::run_all(d);
    EXPECT_TRUE(err.lines().empty());
    // The version and "data" trade places: services/db/1.2/data becomes services/db/data/1.2, so
    // the data no longer sits below a directory that belongs to one installed version.
    EXPECT_EQ(test::read_text(d / "services/db/data/1.2/base/pg"), "rows");
    EXPECT_FALSE(fs::exists(d / "services/db/1.2/data"));
    const auto r = read_registry(d);
    EXPECT_EQ(r.services[0].data_dir, d / "services/db/data/1.2");
    EXPECT_EQ(r.services[1].data_dir, d / "store/cache");

    // A second run has nothing to do and does not save.
    const auto before = fs::last_write_time(d / "services/registry.json");
    // The modification time is the witness, since rewriting the registry with identical content
    // would not show in its text.
    v8_service_data_layout::run_all(d);
    EXPECT_TRUE(err.lines().empty());
    EXPECT_EQ(fs::last_write_time(d / "services/registry.json"), before);

    // No registry at all: nothing happens.
    TmpDir empty;
    v8_service_data_layout::run_all(empty.path());
    EXPECT_TRUE(err.lines().empty());
    // The migration must not create the services directory just by looking for a registry.
    EXPECT_FALSE(fs::exists(empty / "services"));
}

// Four entries, four situations in one run: a and b are declined with a warning, while c and e get
// their new path without a message. Doubt about one entry must not hold back the registry update
// of the others.
TEST(Migrations, ServiceDataLeavesAmbiguousEntriesAlone) {
    TmpDir tmp;
    const fs::path d = tmp.path();
    // Data dir equal to the install dir: moving it would take the program.
    fs::create_directories(d / "services/a/1/bin");
    // New place taken while the old one still holds data.
    fs::create_directories(d / "services/b/1/data");
    test::write_text(d / "services/b/1/data/old", "old");
    fs::create_directories(d / "services/b/data/1");
    test::write_text(d / "services/b/data/1/other", "other");
    // New place taken and the old one empty: an earlier run moved it.
    fs::create_directories(d / "services/c/1/data");
    fs::create_directories(d / "services/c/data/1");
    // Old place missing altogether.
    fs::create_directories(d / "services/e/1");
    // The data dir of a is written with a trailing slash and its install dir without one. The two
    // paths differ as text, but the migration has to recognise them as the same directory.
    write_registry(d, {service(d, "a", "1", "services/a/1", "services/a/1/"),
                       service(d, "b", "1", "services/b/1", "services/b/1/data"),
                       service(d, "c", "1", "services/c/1", "services/c/1/data"),
                       service(d, "e", "1", "services/e/1", "services/e/1/data")});

    StderrCapture err;
    v8_service_data_layout::run_all(d);
    // The lines follow registry order, a before b. Since the whole vector is compared, any message
    // about c or e would fail the test.
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{
                  "[Tolvex] service data-layout migration: a@1's data dir is its install dir (" +
                      (d / "services/a/1/").string() + "); leaving it in place.",
                  "[Tolvex] service data-layout migration: b@1's data is at " + (d / "services/b/1/data").string() +
                      " but " + (d / "services/b/data/1").string() +
                      " already exists; leaving both in place and the registry unchanged.",
              }));
    const auto r = read_registry(d);
    EXPECT_EQ(r.services[0].data_dir, d / "services/a/1/");
    EXPECT_EQ(r.services[1].data_dir, d / "services/b/1/data");
    EXPECT_EQ(r.services[2].data_dir, d / "services/c/data/1");
    // There was no data of e to move, yet its registry entry still switches to the path of the new
    // layout.
    EXPECT_EQ(r.services[3].data_dir, d / "services/e/data/1");
    EXPECT_EQ(test::read_text(d / "services/b/1/data/old"), "old");
    EXPECT_TRUE(fs::exists(d / "services/a/1/bin"));
}

// Data dirs are moved first and the registry is saved afterwards, so a failed save leaves moves to
// undo. Otherwise the registry on disk would point at places the data has left.
TEST(Migrations, ServiceDataRollsBackWhenTheRegistryCannotBeSaved) {
    TmpDir tmp;
    const fs::path d = tmp.path();
    // Each file holds its service's name, so a rollback that swapped the two directories would be
    // noticed.
    for (const char* s : {"x", "y"}) {
        fs::create_directories(d / "services" / s / "1/data");
        test::write_text(d / "services" / s / "1/data/file", s);
    }
    write_registry(d, {service(d, "x", "1", "services/x/1", "services/x/1/data"),
                       service(d, "y", "1", "services/y/1", "services/y/1/data")});
    const std::string registry_before = test::read_text(d / "services/registry.json");
    // A directory squats on the temporary name of the registry's next save.
    fs::create_directory(d / "services" /
                         (".registry.json." + std::to_string(::getpid()) + "-" +
                          std::to_string(persistence::peek_temp_counter()) + ".tmp"));

    StderrCapture err;
    // The blocked name contains the process id and the counter value read just above. Another save
    // between that read and this call could use up the name and let the migration's own save
    // succeed.
    v8_service_data_layout::run_all(d);
    // The count covers the whole run: x and y were both relocated before the single save at the
    // end, hence 2.
    EXPECT_EQ(err.lines(), std::vector<std::string>{"[Tolvex] service data-layout migration: registry save failed "
                                                    "(IO error: Is a directory (os error 21)); rolling back 2 "
                                                    "relocated data dir(s) to stay consistent. Will retry on next "
                                                    "boot."});
    EXPECT_EQ(test::read_text(d / "services/registry.json"), registry_before);
    EXPECT_EQ(test::read_text(d / "services/x/1/data/file"), "x");
    EXPECT_EQ(test::read_text(d / "services/y/1/data/file"), "y");
    EXPECT_FALSE(fs::exists(d / "services/x/data/1"));
    EXPECT_FALSE(fs::exists(d / "services/y/data/1"));
}

// Renames out of the new layout fail, so a rollback cannot undo its moves.
class NoWayBack : public util::FileOps {
public:
    // The decision looks at the source path alone. Moving services/x/1/data forward does not match
    // and is really done; the rollback starts from services/x/data/1 and fails. As this is a
    // substring search, the temporary directory's own path must not contain "/data/1".
    Result<void, IoError> rename(const fs::path& from, const fs::path& to) const override {
        if (from.string().find("/data/1") != std::string::npos) {
            return Err(IoError::from_errno(EIO));
        }
        return FileOps::rename(from, to);
    }
};

TEST(Migrations, ServiceDataNamesEachFailedRollback) {
    TmpDir tmp;
    const fs::path d = tmp.path();
    fs::create_directories(d / "services/x/1/data");
    test::write_text(d / "services/x/1/data/file", "x");
    // The registry has to be written before its next temporary name is blocked, or this setup save
    // could hit the obstacle itself.
    write_registry(d, {service(d, "x", "1", "services/x/1", "services/x/1/data")});
    fs::create_directory(d / "services" /
                         (".registry.json." + std::to_string(::getpid()) + "-" +
                          std::to_string(persistence::peek_temp_counter()) + ".tmp"));
    StderrCapture err;
    v8_service_data_layout::run_all(d, NoWayBack());
    // The first line is the failed save, whose wording the previous test pins; the second belongs
    // to the one move that could not be undone. It must name both places, because data and
    // registry now disagree.
    ASSERT_EQ(err.lines().size(), 2u);
    EXPECT_EQ(err.lines()[1], "[Tolvex] service data-layout migration: ROLLBACK FAILED (Input/output error (os "
                              "error 5)) — data is at " +
                                  (d / "services/x/data/1").string() + " but the registry expects " +
                                  (d / "services/x/1/data").string() + "; manual recovery may be needed.");
}

TEST(Migrations, ServiceDataReportsMoveAndLoadFailures) {
    TmpDir tmp;
    const fs::path d = tmp.path();
    fs::create_directories(d / "services/x/1/data");
    test::write_text(d / "services/x/1/data/file", "x");
    test::write_text(d / "services/x/data", ""); // a file where the new parent must go
    write_registry(d, {service(d, "x", "1", "services/x/1", "services/x/1/data")});
    StderrCapture err;
    v8_service_data_layout::run_all(d);
    ASSERT_EQ(err.lines().size(), 1u);
    // Start and end of the message are checked separately, leaving out the system error between
    // them.
    EXPECT_EQ(err.lines()[0].rfind("[Tolvex] service data-layout migration: could not relocate x@1's data dir: ", 0),
              0u)
        << err.lines()[0];
    EXPECT_NE(err.lines()[0].find(". Leaving it in place; will retry on next boot."), std::string::npos);
    // An entry whose move failed must keep its old path, since that is where the data still is.
    EXPECT_EQ(read_registry(d).services[0].data_dir, d / "services/x/1/data");

    err.clear();
    TmpDir broken;
    // A directory in place of the registry file exists but cannot be read as a file. Unlike a
    // missing registry, which is silent, this has to be reported.
    fs::create_directories(broken / "services/registry.json");
    v8_service_data_layout::run_all(broken.path());
    EXPECT_EQ(err.lines(), std::vector<std::string>{"[Tolvex] service data-layout migration failed: IO error: Is a "
                                                    "directory (os error 21). Will retry on next boot."});
}

// ---------------------------------------------------------------------------
// Shims

class FakeShims : public v9_shim_layout::ShimOps {
public:
    int legacy_checks_true = 99; // how many legacy checks answer true
    // The defaults describe a run in which all steps succeed; an empty optional means no error. A
    // test case changes just the field that leads it off that path.
    std::optional<std::string> profile_error;
    bool patched = true;
    std::optional<std::string> install_error;
    std::size_t removed = 3;
    // The counters are mutable because the overridden methods are const.
    mutable int installs = 0;
    mutable int checks = 0;

    // Compares the number of earlier calls with the limit: 0 answers false at once, 1 answers true
    // and then false, and 99 is more than these tests use up.
    bool legacy_shims_present(const fs::path&) const override { return checks++ < legacy_checks_true; }
    Result<fs::path, AnyError> detect_shell_profile() const override {
        if (profile_error) {
            return Err(AnyError::message(*profile_error));
        }
        return fs::path("/home/u/.zshrc");
    }
    bool profile_is_patched(const fs::path&) const override { return patched; }
    Result<v9_shim_layout::ShimInstallReport, AnyError> install_and_configure_at(const fs::path&,
                                                                                 const fs::path&) const override {
        // Counted before the error check, so a failed attempt still shows as one install.
        ++installs;
        if (install_error) {
            return Err(AnyError::message(*install_error));
        }
        return v9_shim_layout::ShimInstallReport{removed};
    }
};

TEST(Migrations, ShimLayoutMessages) {
    // The messages derive their paths from this value, as in /data/bin and /data/shims; the test
    // itself never creates it.
    const fs::path d = "/data";
    const std::string failed_tail = ". The existing shims keep working; will retry on next boot.";
    struct Case {
        const char* what;
        FakeShims shims;
        std::vector<std::string> lines;
        int installs;
    };
    std::vector<Case> cases;
    {
        FakeShims s;
        s.legacy_checks_true = 0;
        cases.push_back({"no legacy shims", s, {}, 0});
    }
    {
        FakeShims s;
        // The migration looks for old shims twice. If they vanish in between, it must neither
        // print nor install.
        s.legacy_checks_true = 1;
        cases.push_back({"gone at the second look", s, {}, 0});
    }
    {
        FakeShims s;
        s.profile_error = "could not determine home directory";
        cases.push_back({"no profile", s, {"[Tolvex] shim layout migration failed: could not determine home directory" + failed_tail}, 0});
    }
    {
        FakeShims s;
        s.patched = false;
        // Without a managed PATH entry, moving the shims would leave the shell looking in the old
        // place, so the expected install count is 0.
        cases.push_back({"profile not managed",
                         s,
                         {"[Tolvex] shell shims are in the old location (/data/bin), but Tolvex doesn't manage a PATH "
                          "entry in your shell profile — leaving them alone. Run `tolvex install-shims "
                          "--patch-profile` to move them."},
                         0});
    }
    {
        FakeShims s;
        s.install_error = "IO error: Permission denied (os error 13)";
        cases.push_back({"install fails", s,
                         {"[Tolvex] shim layout migration failed: IO error: Permission denied (os error 13)" + failed_tail}, 1});
    }
    cases.push_back({"moved", FakeShims(),
                     {"[Tolvex] moved shell shims to /data/shims and updated your shell profile."}, 1});
    {
        FakeShims s;
        // The install itself succeeds, but zero removed copies is taken as an unconfirmed profile.
        // The message changes while the install count remains 1.
        s.removed = 0;
        cases.push_back({"kept old copies", s,
                         {"[Tolvex] wrote the new shell shims but could not confirm your shell profile now names "
                          "/data/shims — leaving the old copies in place. They keep working; will retry on next boot."},
                         1});
    }
    // Each case has its own FakeShims and its own capture, so neither counts nor lines carry over
    // to the next one.
    for (auto& c : cases) {
        StderrCapture err;
        v9_shim_layout::run_all(d, c.shims);
        EXPECT_EQ(err.lines(), c.lines) << c.what;
        EXPECT_EQ(c.shims.installs, c.installs) << c.what;
    }
}

TEST(Migrations, LegacyShimsAreFoundByName) {
    TmpDir tmp;
    FakeShims probe;
    // The qualified call bypasses the override and runs ShimOps's own check on real files. A plain
    // call would reach the scripted counter of FakeShims and answer true.
    EXPECT_FALSE(probe.v9_shim_layout::ShimOps::legacy_shims_present(tmp.path()));
    fs::create_directories(tmp / "bin");
    // A file named tolvex alone does not make bin a legacy shim directory, while npx does. Both
    // files are empty, so the name is what decides.
    test::write_text(tmp / "bin/tolvex", "");
    EXPECT_FALSE(probe.v9_shim_layout::ShimOps::legacy_shims_present(tmp.path()));
    test::write_text(tmp / "bin/npx", "");
    EXPECT_TRUE(probe.v9_shim_layout::ShimOps::legacy_shims_present(tmp.path()));
}

} // namespace
} // namespace tolvex::migrations
