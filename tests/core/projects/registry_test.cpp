/*
 * Exercises ProjectRegistry on real temporary directories: adding, refreshing, scanning, updating,
 * saving, loading and migrating projects, along with the subdomain and path helpers. Two small
 * classes take the place of the framework detector and the wrangler configuration reader, so a
 * test steers both through the text of a marker file and of wrangler.toml. RegistryTest holds them
 * with an empty registry and a temporary directory for each test. Tests change files or registry
 * fields between calls, then check the records, the error text or the saved document.
 */
#include "core/base/json.hpp"
#include "core/projects/registry.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace tolvex::projects {
namespace {

namespace fs = std::filesystem;

// Recognises a directory holding a file named "marker"; its text is the
// framework id, the directory's name is the project's name.
class MarkerDetector final : public frameworks::ProjectDetector {
public:
    std::optional<frameworks::DetectionResult> detect(const fs::path& dir) const override {
        if (!fs::is_regular_file(dir / "marker")) {
            return std::nullopt;
        }
        return frameworks::DetectionResult{test::read_text(dir / "marker"), "Marker", dir.filename().string(),
                                           std::nullopt};
    }
};

// wrangler.toml whose text "name=X" names the worker; anything else does not parse.
class TomlNameReader final : public WranglerConfigReader {
public:
    // Finding the file and reading its name are separate steps, so a file can exist and still give
    // no name. The refresh test depends on that difference.
    std::optional<fs::path> find_config_file(const fs::path& dir) const override {
        if (fs::exists(dir / "wrangler.toml")) {
            return dir / "wrangler.toml";
        }
        return std::nullopt;
    }
    std::optional<std::string> worker_name(const fs::path& file) const override {
        const auto text = test::read_text(file);
        if (text.rfind("name=", 0) != 0) {
            return std::nullopt;
        }
        return text.substr(5);
    }
};

// Builds a detection without looking at the disk, so a project can be given a name unrelated to
// its directory.
frameworks::DetectionResult detected(std::string name, std::string framework = "vite") {
    return {std::move(framework), "X", std::move(name), std::nullopt};
}

struct RegistryTest : ::testing::Test {
    test::TmpDir tmp;
    TomlNameReader wrangler;
    MarkerDetector detector;
    ProjectRegistry reg;

    fs::path dir(const std::string& name) {
        fs::create_directories(tmp / name);
        return tmp / name;
    }
    // Creates the directory first, because the registry refuses one that does not exist. A refusal
    // is recorded as a test failure and gives an empty string, so the calling test carries on.
    std::string add(const std::string& dirname, const std::string& name) {
        auto p = reg.add(dir(dirname), detected(name), std::nullopt, wrangler);
        EXPECT_TRUE(p) << (p ? "" : p.error().display());
        return p ? (*p)->subdomain : "";
    }
};

TEST(Subdomains, Sanitize) {
    // ASCII letters are lowered, a run of other characters becomes one hyphen, and hyphens at the
    // ends are dropped. Non-ASCII letters count as separators, so a name made of nothing else
    // becomes empty. The literal is split before "code" because its c would otherwise be read as
    // part of the hex escape.
    const std::pair<const char*, const char*> cases[] = {
        {"My App", "my-app"}, {"Site_Beta.2", "site-beta-2"}, {"--a--b--", "a-b"},
        {"\xC3\x9Cn\xC3\xAF" "code", "n-code"}, {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize_subdomain(in), out) << in;
    }
}

TEST(Subdomains, GeneratedLabelsAreUniqueDnsLabels) {
    // Numbering starts at 2 and takes the first free number. A name that sanitizes to nothing
    // falls back to "project", which is numbered the same way.
    EXPECT_EQ(generate_unique_subdomain("App", {"app", "app-2", "app-3"}), "app-4");
    EXPECT_EQ(generate_unique_subdomain("\xE6\x97\xA5", {}), "project");
    EXPECT_EQ(generate_unique_subdomain("\xE6\x97\xA5", {"project"}), "project-2");
    const std::string long_name(100, 'a');
    // A DNS label holds at most 63 characters. When the cut name is taken, it is shortened further
    // to 61 so that "-2" still fits.
    EXPECT_EQ(generate_unique_subdomain(long_name, {}), std::string(63, 'a'));
    EXPECT_EQ(generate_unique_subdomain(long_name, {std::string(63, 'a')}), std::string(61, 'a') + "-2");
    // A cut that ends on a hyphen drops it.
    const std::string hyphen_at_cut = std::string(62, 'a') + "-bc";
    // The name has 65 characters; cutting it to 63 leaves 62 letters and the hyphen, and a label
    // may not end in a hyphen.
    EXPECT_EQ(generate_unique_subdomain(hyphen_at_cut, {}), std::string(62, 'a'));
}

// Extra slashes and "." do not count, but ".." is not folded away: if /a/c were a symbolic link,
// /a/c/../b could be another directory. Case counts, and a relative path differs from an absolute
// one.
TEST(ProjectPaths, ComponentEquality) {
    EXPECT_TRUE(same_project_path("/a/b", "/a/b/"));
    EXPECT_TRUE(same_project_path("/a/b", "/a//b"));
    EXPECT_TRUE(same_project_path("/a/b", "/a/./b"));
    EXPECT_FALSE(same_project_path("/a/b", "/a/c/../b"));
    EXPECT_FALSE(same_project_path("/a/b", "/a/B"));
    EXPECT_FALSE(same_project_path("/a/b", "a/b"));
}

TEST_F(RegistryTest, AddGivesUniqueSubdomainsAgainstEffectiveOnes) {
    EXPECT_EQ(add("one", "App"), "app");
    EXPECT_EQ(add("two", "app"), "app-2");
    EXPECT_EQ(add("three", "App"), "app-3");
    // A custom subdomain replaces the generated one when labels are compared. "shop" is now taken,
    // so "Shop" becomes shop-2, and "app" is free again for the fifth project.
    reg.projects[0].settings.custom_subdomain = "shop";
    EXPECT_EQ(add("four", "Shop"), "shop-2");
    EXPECT_EQ(add("five", "app"), "app");

    const Project& first = reg.projects[0];
    EXPECT_EQ(first.id.version(), 4);
    EXPECT_EQ(first.settings.custom_subdomain, "shop");
    EXPECT_FALSE(first.wrangler_name);
    EXPECT_EQ(*addressable_detail(first), (tmp / "one").string() + " \u00b7 shop");
}

TEST_F(RegistryTest, AddRefusals) {
    add("app", "App");
    // The trailing slash does not make it a new project, and the error shows the path as the
    // caller spelled it.
    auto again = reg.add(fs::path((tmp / "app").string() + "/"), detected("App"), std::nullopt, wrangler);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "project already registered: " + (tmp / "app").string() + "/");

    // A regular file is refused with the same error as a missing directory.
    test::write_text(tmp / "file", "x");
    auto file = reg.add(tmp / "file", detected("f"), std::nullopt, wrangler);
    EXPECT_EQ(file.error().display(), "project directory not found: " + (tmp / "file").string());

    // The directory exists, but its name is not valid UTF-8 and could not be written to the JSON
    // document, so it is refused when added rather than at the next save.
    const auto bad = tmp / std::string("bad\xff");
    fs::create_directories(bad);
    auto non_utf8 = reg.add(bad, detected("b"), std::nullopt, wrangler);
    EXPECT_EQ(non_utf8.error().display(), "IO error: path contains invalid UTF-8 characters");

    // Through a symbolic link the components differ: a second project.
    fs::create_directory_symlink(tmp / "app", tmp / "link");
    EXPECT_TRUE(reg.add(tmp / "link", detected("App"), std::nullopt, wrangler));
    // The first project and the link make two, so none of the refused paths left a record behind.
    EXPECT_EQ(reg.projects.size(), 2u);
}

// The refusals of a directory asked to be registered are the asker's to
// mend; the registry's own failures are not, whatever path they name.
TEST(ProjectErrors, DirectoryRefusalsAreTheRefusalsOfTheDirectoryAlone) {
    // is_directory_refusal sees the displayed text alone. This path contains the words of another
    // error, and the JsonError below carries the words of a refusal; neither may mislead it.
    const fs::path odd("/p/IO error: x");
    const std::pair<ProjectError, bool> cases[] = {
        {ProjectError(ProjectError::DirectoryNotFound{"/p/gone"}), true},
        {ProjectError(ProjectError::AlreadyRegistered{"/p/app"}), true},
        {ProjectError(ProjectError::NoFrameworkDetected{"/etc"}), true},
        {ProjectError(ProjectError::NoFrameworkDetected{odd}), true},
        {ProjectError(ProjectError::NotFound{Uuid::new_v4()}), false},
        {ProjectError(ProjectError::IoError{IoError::from_errno(ENOSPC)}), false},
        {ProjectError(ProjectError::JsonError{"project already registered: /p/app"}), false},
    };
    for (const auto& [error, refusal] : cases) {
        EXPECT_EQ(is_directory_refusal(error.display()), refusal) << error.display();
    }
}

TEST_F(RegistryTest, WorkerNameAndStampFollowTheConfiguration) {
    const auto w = dir("worker");
    test::write_text(w / "wrangler.toml", "name=api");
    auto p = reg.add(w, detected("worker", "cloudflare-worker"), git::GitRemote{"u", "h"}, wrangler);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->wrangler_name, "api");
    EXPECT_TRUE((*p)->wrangler_config_mtime);
    EXPECT_EQ((*p)->git, (git::GitRemote{"u", "h"}));
    const Uuid id = (*p)->id;

    // Unparsable: no name, still a stamp; the refresh follows the detection.
    test::write_text(w / "wrangler.toml", "broken");
    // refresh asks the detector again, and without a marker it would recognise nothing and leave
    // the old worker name in place.
    test::write_text(w / "marker", "cloudflare-worker");
    ASSERT_TRUE(reg.refresh(id, detector, wrangler));
    EXPECT_FALSE(reg.get(id)->wrangler_name);
    EXPECT_TRUE(reg.get(id)->wrangler_config_mtime);

    // Another framework now: names cleared, framework id kept.
    test::write_text(w / "marker", "vite");
    // wrangler.toml is still on disk, so it is the detected framework, not a missing file, that
    // clears the worker's values.
    ASSERT_TRUE(reg.refresh(id, detector, wrangler));
    EXPECT_FALSE(reg.get(id)->wrangler_config_mtime);
    EXPECT_EQ(reg.get(id)->framework_id, "cloudflare-worker");

    // Nothing recognised: unchanged.
    reg.get_mut(id)->name = "kept";
    // MarkerDetector would report the directory name "worker", so the name "kept" shows that the
    // record was left alone. A directory that is no longer recognised is not an error.
    fs::remove(w / "marker");
    ASSERT_TRUE(reg.refresh(id, detector, wrangler));
    EXPECT_EQ(reg.get(id)->name, "kept");

    // The id is random, so only the start of the message is compared.
    EXPECT_EQ(reg.refresh(Uuid::new_v4(), detector, wrangler).error().display().rfind(
                  "project not found in registry: ", 0),
              0u);
}

TEST_F(RegistryTest, ScanListsRecognisedSubdirectoriesSorted) {
    // An empty directory gives an empty list, while a missing one, checked at the end, is an
    // error.
    auto empty = ProjectRegistry::scan_directory(dir("empty"), detector);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Created out of order, so a sorted result does not simply follow creation. Hidden directories
    // are listed too, and "." sorts before the letters.
    for (const char* d : {"root/zeta", "root/.hidden", "root/alpha"}) {
        test::write_text(tmp / d / "marker", "vite");
    }
    fs::create_directories(tmp / "root/plain");
    test::write_text(tmp / "root/marker", "vite"); // a file at the top level
    auto found = ProjectRegistry::scan_directory(tmp / "root", detector);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<fs::path>{tmp / "root/.hidden", tmp / "root/alpha", tmp / "root/zeta"}));

    EXPECT_EQ(ProjectRegistry::scan_directory(tmp / "missing", detector).error().display(),
              "project directory not found: " + (tmp / "missing").string());
}

TEST_F(RegistryTest, SettingsUpdatesRecordPendingRestartOnlyWhileRunning) {
    add("app", "App");
    const Uuid id = reg.projects[0].id;
    // A leftover entry: an update while running_settings is unset clears the map instead of adding
    // to it.
    reg.projects[0].pending_restart["x"] = {"x", nullptr, nullptr};
    ProjectSettings next;
    next.node_version = "22";
    ASSERT_TRUE(reg.update_settings(id, next));
    EXPECT_TRUE(reg.projects[0].pending_restart.empty());

    // From here the project counts as running. Differences are taken against running_settings, not
    // the previous settings, so node_version is pending until the update that returns to the
    // running values empties the map.
    reg.projects[0].running_settings = ProjectSettings{};
    ASSERT_TRUE(reg.update_settings(id, next));
    EXPECT_EQ(reg.projects[0].pending_restart.count("node_version"), 1u);
    ASSERT_TRUE(reg.update_settings(id, ProjectSettings{}));
    EXPECT_TRUE(reg.projects[0].pending_restart.empty());

    ASSERT_TRUE(reg.update_custom_subdomain(id, "shop"));
    EXPECT_EQ(reg.projects[0].effective_subdomain(), "shop");
    EXPECT_EQ(addressable_aliases(reg.projects[0]), std::vector<std::string>{"shop"});
    EXPECT_FALSE(reg.update_settings(Uuid::new_v4(), next));
}

TEST_F(RegistryTest, DocumentRoundTripAndKeyOrder) {
    add("app", "App");
    reg.projects[0].running_settings = ProjectSettings{};
    const auto file = tmp / "projects.json";
    ASSERT_TRUE(reg.save(file));
    const auto text = test::read_text(file);
    // The document starts with the schema version, and a project starts with its id. Sorted keys
    // would put data and appearance_inferred first, so this shows that the record's order reaches
    // the file.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"data\": {\n    \"projects\": [\n      {\n        \"id\"", 0),
              0u)
        << text;
    EXPECT_LT(text.find("\"framework_id\""), text.find("\"name\""));
    auto loaded = ProjectRegistry::load(file);
    // running_settings is not saved, so it has to be cleared before the loaded registry can equal
    // this one.
    reg.projects[0].running_settings.reset();
    EXPECT_EQ(loaded, reg);

    reg.projects[0].path = std::string("/x/\xff");
    // A save that fails leaves the earlier file as it was, which the comparison with the old text
    // confirms.
    EXPECT_EQ(reg.save(file).error().display(), "IO error: path contains invalid UTF-8 characters");
    EXPECT_EQ(test::read_text(file), text);
}

TEST_F(RegistryTest, OlderShapeMigrates) {
    const auto file = tmp / "projects.json";
    // There is no schema_version here, and the projects carry a config object instead of a name
    // and framework_id. Its name becomes both the project's name and the worker's; a null config
    // gives "unknown" and no worker name.
    test::write_text(file, R"({"projects":[
        {"id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","path":"/w/a","config":{"name":"api","main":"x"},
         "settings":{"auto_start":true},"subdomain":"a"},
        {"id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f7","path":"/w/b","config":null,"settings":{},"subdomain":"b"}]})");
    auto loaded = ProjectRegistry::load(file);
    ASSERT_EQ(loaded.projects.size(), 2u);
    EXPECT_EQ(loaded.projects[0].name, "api");
    EXPECT_EQ(loaded.projects[0].wrangler_name, "api");
    EXPECT_EQ(loaded.projects[0].framework_id, "cloudflare-worker");
    EXPECT_TRUE(loaded.projects[0].settings.auto_start);
    EXPECT_EQ(loaded.projects[1].name, "unknown");
    EXPECT_FALSE(loaded.projects[1].wrangler_name);

    // A version-0 document already in the current shape is taken as read.
    EXPECT_TRUE(ProjectRegistry::migrate(0, json::Value{{"projects", json::Value::array()}}));
    // This project fits neither shape, so the migration fails as a whole instead of dropping the
    // entry.
    EXPECT_FALSE(ProjectRegistry::migrate(
        0, *json::parse(R"({"projects":[{"id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","path":"/w"}]})")));
}

TEST_F(RegistryTest, OneBadProjectSetsTheWholeDocumentAside) {
    const auto file = tmp / "projects.json";
    // The envelope is valid and the version current, but the one project has only an id. The load
    // still returns a registry, an empty one, and moves the file aside, so a later save cannot
    // overwrite the old data.
    test::write_text(file, R"({"schema_version":1,"data":{"projects":[{"id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6"}]}})");
    // Must be in place before the load, which reports the problem on stderr and not through its
    // result.
    test::StderrCapture err;
    auto loaded = ProjectRegistry::load(file);
    EXPECT_TRUE(loaded.projects.empty());
    EXPECT_FALSE(fs::exists(file));
    bool preserved = false;
    // The end of the new file name is not fixed, so the directory is searched for its prefix.
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        preserved |= e.path().filename().string().rfind("projects.json.corrupt-", 0) == 0;
    }
    EXPECT_TRUE(preserved);
    const auto lines = err.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("schema 1 but data undecodable: missing field `path`"), std::string::npos) << lines[0];
}

} // namespace
} // namespace tolvex::projects
