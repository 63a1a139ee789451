/*
 * Checks how a project directory is matched to a framework and how the package.json behind that
 * match is read. The detection tests write a set of files into a temporary directory and compare
 * the whole DetectionResult: framework, display name, project name and package manager. The
 * registry tests pin the order, ids, ports, arguments and ready patterns that the frameworks
 * report. The manifest tests cover what parse_package_json accepts, what makes it return nothing,
 * and how lockfiles choose the manager.
 */
#include "core/frameworks/dev/registry.hpp"
#include "core/frameworks/manifest.hpp"

#include "fixture_files.hpp"
#include "support/tmp_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tolvex::frameworks {
namespace {

using test::TmpDir;
using test::write_file;

using Files = std::map<std::string, std::string>;

// One directory layout and the result expected from it. With an empty framework, name and pm are
// not compared.
struct DetectCase {
    std::string label;
    Files files;
    // Empty: nothing recognises the directory.
    std::string framework;
    // "{dir}" stands for the name of the project directory; other values, the empty one included,
    // are compared as they are.
    std::string name;
    // Matches a directory without a lockfile, so only cases with one need to set it.
    PackageManager pm = PackageManager::Npm;
};

// Builds a package.json named "app" with list pasted inside "dependencies". The extra text follows
// the closing brace of that object, so it must begin with its own comma, as in the start script
// case below.
std::string deps(const std::string& list, const std::string& extra = "") {
    return R"({"name": "app", "dependencies": {)" + list + "}" + extra + "}";
}

TEST(FrameworkDetection, FirstFrameworkInOrderWins) {
    // The comment and the trailing comma are not strict JSON, so this file is only recognised by a
    // reader that accepts both.
    const std::string worker = R"({
      // the scaffold's own comment
      "name": "edge-api",
      "main": "src/index.ts",
      "compatibility_date": "2025-01-01",
    })";
    // Several cases match more than one framework, and the more specific one must win: remix and
    // sveltekit over the vite they come with. "@angular/core" counts only together with
    // angular.json; without it the search goes on to vite, then to a start script, then to
    // nothing. A dev or start script is enough for generic-node, a build script is not. A missing
    // package name falls back to the directory name, but an empty one is kept.
    const std::vector<DetectCase> cases = {
        {"worker without a manifest", {{"wrangler.jsonc", worker}}, "cloudflare-worker", "edge-api"},
        {"worker beats next", {{"wrangler.jsonc", worker}, {"package.json", deps(R"("next": "15")")}},
         "cloudflare-worker", "edge-api"},
        {"worker toml with pnpm", {{"wrangler.toml", "name = \"tomlw\"\ncompatibility_date = \"2025-01-01\"\n"}, {"pnpm-lock.yaml", ""}},
         "cloudflare-worker", "tomlw", PackageManager::Pnpm},
        {"empty worker name falls to the dev script",
         {{"wrangler.toml", "name = \"\"\ncompatibility_date = \"2025-01-01\"\n"}, {"package.json", R"({"scripts": {"dev": "node s.js"}})"}},
         "generic-node", "{dir}"},
        {"broken worker config and no manifest", {{"wrangler.toml", "name = ["}}, "", ""},
        {"next only in devDependencies", {{"package.json", R"({"name": "n", "devDependencies": {"next": "15"}})"}},
         "nextjs", "n"},
        {"nuxt", {{"package.json", deps(R"("nuxt": "3")")}, {"yarn.lock", ""}}, "nuxt", "app", PackageManager::Yarn},
        {"remix", {{"package.json", deps(R"("@remix-run/dev": "2", "vite": "5")")}}, "remix", "app"},
        {"astro", {{"package.json", deps(R"("astro": "5")")}}, "astro", "app"},
        {"kit and vite", {{"package.json", deps(R"("vite": "7", "@sveltejs/kit": "2")")}}, "sveltekit", "app"},
        {"gatsby", {{"package.json", deps(R"("gatsby": "5")")}, {"bun.lockb", ""}}, "gatsby", "app", PackageManager::Bun},
        {"angular with angular.json", {{"package.json", deps(R"("@angular/core": "19")")}, {"angular.json", "{}"}},
         "angular", "app"},
        {"angular core without angular.json, with vite",
         {{"package.json", deps(R"("@angular/core": "19", "vite": "7")")}}, "vite", "app"},
        {"angular core without angular.json, with a start script",
         {{"package.json", deps(R"("@angular/core": "19")", R"(, "scripts": {"start": "ng serve"})")}},
         "generic-node", "app"},
        {"angular core alone", {{"package.json", deps(R"("@angular/core": "19")")}}, "", ""},
        {"vite only", {{"package.json", deps(R"("vite": "7")")}}, "vite", "app"},
        {"only a start script", {{"package.json", R"({"scripts": {"start": "node server.js"}})"}}, "generic-node", "{dir}"},
        {"a build script only", {{"package.json", R"({"scripts": {"build": "tsc"}})"}}, "", ""},
        {"empty name is kept", {{"package.json", R"({"name": "", "dependencies": {"vite": "7"}})"}}, "vite", ""},
        {"unreadable manifest", {{"package.json", R"({"dependencies": {"vite": {"version": "7"}}})"}}, "", ""},
        {"nothing at all", {}, "", ""},
    };
    const FrameworkRegistry registry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case, so no file from an earlier case can affect the match.
        TmpDir tmp;
        // A fixed name below the temporary directory gives the "{dir}" cases a known value.
        const auto dir = tmp / "my-project";
        // Needed for the case with no files, where nothing else would create the directory.
        std::filesystem::create_directories(dir);
        for (const auto& [name, content] : c.files) {
            write_file(dir / name, content);
        }
        const auto result = registry.detect(dir);
        if (c.framework.empty()) {
            // The message reads result only when the check fails, which is exactly when result
            // holds a value.
            EXPECT_FALSE(result) << result->framework_id;
            continue;
        }
        ASSERT_TRUE(result);
        const auto* framework = registry.get(c.framework);
        ASSERT_NE(framework, nullptr);
        const std::string name = c.name == "{dir}" ? "my-project" : c.name;
        // The display name is taken from the registry here; its literal text is checked in
        // OrderIdentitiesPortsAndPatterns.
        EXPECT_EQ(*result, (DetectionResult{c.framework, std::string(framework->display_name()), name, c.pm}));
    }
}

TEST(FrameworkDetection, TrailingSlashAndRootNames) {
    TmpDir tmp;
    write_file(tmp / "site/package.json", R"({"scripts": {"dev": "x"}})");
    // In std::filesystem a path ending in a slash has an empty filename, so taking the name
    // directly from "site/" would give "" and not "site".
    const auto r = FrameworkRegistry().detect(tmp.path() / "site/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->project_name, "site");
    // The root path has no last component to use as a name, so a fixed word is returned.
    EXPECT_EQ(project_name_for("/", nullptr), "unnamed");
}

TEST(FrameworkRegistry, OrderIdentitiesPortsAndPatterns) {
    // The expected values for one framework. The port_args are those for the row's own port.
    struct Row {
        std::string id, display;
        std::uint16_t port;
        std::string pattern;
        std::vector<std::string> port_args, host_args;
    };
    // Position matters: row i is compared with frameworks()[i], so moving an entry in the registry
    // means moving its row here. An empty argument list means that the framework adds no flags of
    // that kind, as with both lists of generic-node.
    const std::vector<Row> rows = {
        {"cloudflare-worker", "Cloudflare Worker", 8787, "(Ready|Updated and ready) on", {"--port", "8787"}, {}},
        {"nextjs", "Next.js", 3000, "Ready in", {"-p", "3000"}, {"--hostname", "127.0.0.1"}},
        {"nuxt", "Nuxt", 3000, "Local:", {"--port", "3000"}, {}},
        {"remix", "Remix", 5173, "ready in|Local:", {"--port", "5173"}, {"--host", "127.0.0.1"}},
        {"astro", "Astro", 4321, "ready in", {"--port", "4321"}, {"--host", "127.0.0.1"}},
        {"sveltekit", "SvelteKit", 5173, "ready in|Local:", {"--port", "5173"}, {"--host", "127.0.0.1"}},
        {"gatsby", "Gatsby", 8000, "You can now view", {"-p", "8000"}, {"-H", "127.0.0.1"}},
        {"angular", "Angular", 4200, "Application bundle generation complete|listening on", {"--port", "4200"},
         {"--host", "127.0.0.1"}},
        {"vite", "Vite", 5173, "ready in", {"--port", "5173"}, {"--host", "127.0.0.1"}},
        {"generic-node", "Node.js", 3000, "Local:|ready|listening on|started server on", {}, {}},
    };
    const FrameworkRegistry registry;
    // Must stop the test on a mismatch, because the loop indexes the registry by the row count.
    ASSERT_EQ(registry.frameworks().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& f = *registry.frameworks()[i];
        const auto& row = rows[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(f.id(), row.id);
        EXPECT_EQ(f.display_name(), row.display);
        EXPECT_EQ(f.default_port(), row.port);
        EXPECT_EQ(f.ready_pattern(), row.pattern);
        EXPECT_EQ(f.port_args(row.port), row.port_args);
        EXPECT_EQ(f.host_args(), row.host_args);
        // Compares addresses: a lookup by id must return the very object in the list, not an equal
        // one.
        EXPECT_EQ(registry.get(row.id), &f);
        // Only the first entry, cloudflare-worker, comes with a vendored tool.
        EXPECT_EQ(f.vendored_tool().has_value(), i == 0);
    }
    EXPECT_EQ(registry.frameworks()[0]->vendored_tool(), (VendoredToolSpec{"wrangler", "Wrangler"}));
    // Port 80 differs from the default 3000, which shows that the arguments follow the parameter.
    EXPECT_EQ(registry.frameworks()[1]->port_args(80), (std::vector<std::string>{"-p", "80"}));
    // Lookup is exact. Other letter case, an empty id and the dependency name "next" in place of
    // the id "nextjs" all give null.
    for (const std::string id : {"Cloudflare-worker", "CLOUDFLARE-WORKER", "", "next"}) {
        EXPECT_EQ(registry.get(id), nullptr) << id;
    }
}

TEST(FrameworkRegistry, VendoredToolDisplayName) {
    // Without a display name, one is made from the id by raising its first character.
    EXPECT_EQ((VendoredToolSpec{"wrangler", std::nullopt}.display_name_or_titlecased()), "Wrangler");
    EXPECT_EQ((VendoredToolSpec{"wrangler", "Wrangler"}.display_name_or_titlecased()), "Wrangler");
    // A given display name is returned unchanged, even with unusual capitals.
    EXPECT_EQ((VendoredToolSpec{"wrangler", "wRANGLER x"}.display_name_or_titlecased()), "wRANGLER x");
    // An empty id has no first character to raise and must give an empty name.
    EXPECT_EQ((VendoredToolSpec{"", std::nullopt}.display_name_or_titlecased()), "");
    // "@" has no upper case form, and the letters after it are left alone.
    EXPECT_EQ((VendoredToolSpec{"@scope/tool", std::nullopt}.display_name_or_titlecased()), "@scope/tool");
    // Beyond ASCII: "élan" -> "Élan".
    EXPECT_EQ((VendoredToolSpec{"\xC3\xA9lan", std::nullopt}.display_name_or_titlecased()), "\xC3\x89lan");
    // Full case mapping may give more than one character: "ßx" -> "SSx".
    EXPECT_EQ((VendoredToolSpec{"\xC3\x9Fx", std::nullopt}.display_name_or_titlecased()), "SSx");
}

TEST(PackageManifest, ReadsTheFourKeys) {
    TmpDir tmp;
    // Keys outside the four are ignored, so the repeated "x" inside eslintConfig does no harm. A
    // null name reads as no name, while the empty dev script is kept as an entry.
    write_file(tmp / "package.json", R"({"name": null, "version": "1.0.0", "scripts": {"dev": ""},
        "dependencies": {"a": "1"}, "devDependencies": {"b": "2"}, "eslintConfig": {"x": 1, "x": 2}})");
    const auto m = parse_package_json(tmp.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (PackageJson{std::nullopt, {{{"dev", ""}}}, {{{"a", "1"}}}, {{{"b", "2"}}}}));
    // Both dependency maps are searched: "a" is a normal dependency and "b" a development one.
    EXPECT_TRUE(has_dependency(*m, "a"));
    EXPECT_TRUE(has_dependency(*m, "b"));
    EXPECT_FALSE(has_dependency(*m, "c"));
    // A manifest with neither map set answers false.
    EXPECT_FALSE(has_dependency(PackageJson{}, "a"));
}

TEST(PackageManifest, UnreadableManifestsAreAbsent) {
    // One bad value discards the whole manifest, not just its key. A repeated key among those that
    // are read is refused as well, unlike the repeat inside eslintConfig above. The byte 0xFF
    // cannot occur in UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"object as a version", R"({"dependencies": {"a": {"v": 1}}})"},
        {"number as a script", R"({"scripts": {"dev": 1}})"},
        {"name given twice", R"({"name": "a", "name": "b"})"},
        {"scripts given twice", R"({"scripts": {}, "scripts": {}})"},
        {"not JSON", "{"},
        {"not UTF-8", "{\"name\": \"\xff\"}"},
        {"empty file", ""},
    };
    for (const auto& [label, content] : cases) {
        SCOPED_TRACE(label);
        TmpDir tmp;
        write_file(tmp / "package.json", content);
        EXPECT_FALSE(parse_package_json(tmp.path()));
    }
    TmpDir tmp;
    // No file at all gives the same empty result as a bad one.
    EXPECT_FALSE(parse_package_json(tmp.path()));
    // The path now exists but is a directory, which must not be taken for a manifest.
    std::filesystem::create_directories(tmp / "package.json");
    EXPECT_FALSE(parse_package_json(tmp.path()));
}

TEST(PackageManifest, SizeCapAndFifo) {
    TmpDir tmp;
    std::string text = R"({"name": "big", "x": ")";
    const std::string tail = "\"}";
    // Pads the value of "x" so that the file has exactly the permitted size: the opening text
    // takes 22 bytes and the tail 2, leaving the limit minus 24 for the padding.
    text += std::string(kMaxPackageJsonBytes - text.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(text.size(), kMaxPackageJsonBytes);
    write_file(tmp / "package.json", text);
    const auto m = parse_package_json(tmp.path());
    // The limit is inclusive, so a file of exactly this size is still read.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "big");
    // The extra byte goes inside the string, before the closing quote, so the JSON stays valid and
    // size alone causes the refusal.
    text.insert(text.size() - tail.size(), "a");
    write_file(tmp / "package.json", text);
    EXPECT_FALSE(parse_package_json(tmp.path()));

    // A FIFO is not a manifest, and reading it must not wait for a writer.
    TmpDir fifo_dir;
    // Uses a directory of its own because mkfifo fails where package.json already exists.
    ASSERT_EQ(::mkfifo((fifo_dir / "package.json").c_str(), 0600), 0);
    EXPECT_FALSE(parse_package_json(fifo_dir.path()));
}

TEST(PackageManifest, LockfileDecidesTheManager) {
    // When two lockfiles are present, bun wins over yarn and pnpm over npm. Without a lockfile the
    // answer is Npm.
    const std::vector<std::pair<std::vector<std::string>, PackageManager>> cases = {
        {{}, PackageManager::Npm},
        {{"yarn.lock", "bun.lock"}, PackageManager::Bun},
        {{"package-lock.json", "pnpm-lock.yaml"}, PackageManager::Pnpm},
        {{"package-lock.json"}, PackageManager::Npm},
        {{"yarn.lock"}, PackageManager::Yarn},
    };
    for (const auto& [files, pm] : cases) {
        TmpDir tmp;
        for (const auto& f : files) {
            // Empty files are enough, since the presence of a lockfile decides and not its
            // content.
            write_file(tmp / f, "");
        }
        EXPECT_EQ(detect_package_manager(tmp.path()), pm) << ::testing::PrintToString(files);
    }
}

} // namespace
} // namespace tolvex::frameworks
