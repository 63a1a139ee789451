/*
 * Checks how a project's dev server would be launched: program, arguments, environment, health
 * URL, ready pattern and timeout. The tests build commands and compare the results without
 * starting a server. A fresh World supplies a temporary tree of stub executables, and its
 * context() feeds both the framework builders and build_script_config. The later tests cover the
 * step before that, where settings, package.json and a lockfile decide between a custom command,
 * the dev script and the framework default. Expected programs are mostly written relative to the
 * temporary root, so the directory names in World and the paths in the tables have to change
 * together.
 */
#include "core/frameworks/dev/cloudflare.hpp"
#include "core/frameworks/dev/plan.hpp"
#include "core/frameworks/dev/registry.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"
#include "core/toolchain/resolve.hpp"

#include "fixture_files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

namespace tolvex::frameworks {
namespace {

using namespace std::chrono_literals;
using test::TmpDir;
using test::write_file;
using test::write_script;

// A project with stand-in tools in its node_modules/.bin, a runtime with
// node and npm, and a PATH directory with the other package managers.
struct World {
    // Must stay the first member: the paths below are initialized from it in declaration order,
    // and it is destroyed after them.
    TmpDir tmp;
    std::filesystem::path project = tmp / "proj";
    std::filesystem::path data = tmp / "data";
    std::filesystem::path user_bin = tmp / "userbin";
    // The runtime root is tmp/rt, which is why the tables spell npm as "rt/bin/npm".
    exec::InstalledNode node{node::NodeVersion{22, 19, 0}, tmp / "rt"};
    environment::ResolvedEnvironment env;

    // Leaves node_modules/.bin uncreated, so a project tool is missing until a test calls
    // project_tool.
    World() {
        std::filesystem::create_directories(project);
        std::filesystem::create_directories(data);
        // This PATH holds just the stub directory, so yarn, pnpm and bun resolve to tmp/userbin
        // even on a machine that has its own copies. npm is not placed there; it comes from the
        // runtime's bin directory.
        env.daemon["PATH"] = user_bin.string();
        for (const char* runtime_tool : {"node", "npm"}) {
            write_script(node.path / "bin" / runtime_tool, "#!/bin/sh\n");
        }
        for (const char* pm : {"yarn", "pnpm", "bun"}) {
            write_script(user_bin / pm, "#!/bin/sh\n");
        }
    }
    // Installs an executable stub and returns its path for comparison with the resolved program.
    // The parent directories are created on the way by write_file.
    std::filesystem::path project_tool(const std::string& name) {
        const auto path = project / "node_modules/.bin" / name;
        write_script(path, "#!/bin/sh\n");
        return path;
    }
    toolchain::ToolContext context() const { return toolchain::ToolContext(project, env, node, data); }
};

// Splits on runs of whitespace and knows nothing of quotes, so "run start --" gives three words
// and an empty string gives none. Expected arguments that contain a blank must be written as a
// vector instead.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

TEST(WebFrameworkCommands, ArgumentsEnvironmentAndReadiness) {
    struct Row {
        std::string id;
        std::string tool;
        std::string args;
        bool network;
        // Expected PORT, empty when it must be absent.
        std::string port_env;
        // Read with at(), so HOST has to be present for every row, unlike PORT.
        std::string host_env;
    };
    // The rows differ in how the address reaches the tool. nextjs gets the port and host both as
    // flags and as variables, nuxt gets its host through HOST alone, and astro, sveltekit, gatsby,
    // angular and vite take the port from the flag with PORT left unset. sveltekit runs the vite
    // binary with a "dev" subcommand, while plain vite has no subcommand.
    const std::vector<Row> rows = {
        {"nextjs", "next", "dev -p 3000 --hostname 127.0.0.1", false, "3000", "127.0.0.1"},
        {"nextjs", "next", "dev -p 3000 --hostname 0.0.0.0", true, "3000", "0.0.0.0"},
        {"nuxt", "nuxt", "dev --port 3000", false, "3000", "127.0.0.1"},
        {"nuxt", "nuxt", "dev --port 3000", true, "3000", "0.0.0.0"},
        {"remix", "remix", "vite:dev --port 5173 --host 127.0.0.1", false, "5173", "127.0.0.1"},
        {"astro", "astro", "dev --port 4321 --host 127.0.0.1", false, "", "127.0.0.1"},
        {"sveltekit", "vite", "dev --port 5173 --host 127.0.0.1", false, "", "127.0.0.1"},
        {"gatsby", "gatsby", "develop -p 8000 -H 0.0.0.0", true, "", "0.0.0.0"},
        {"angular", "ng", "serve --port 4200 --host 127.0.0.1", false, "", "127.0.0.1"},
        {"vite", "vite", "--port 5173 --host 127.0.0.1", false, "", "127.0.0.1"},
    };
    const FrameworkRegistry registry;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id + (row.network ? " on the network" : ""));
        // A new tree for each row keeps a tool installed for one framework from satisfying the
        // lookup of another, such as vite for sveltekit.
        World w;
        // The stub is expected to be run directly, not through the package manager passed below.
        // Its directory is also expected in PATH, straight after the runtime's bin directory.
        const auto tool = w.project_tool(row.tool);
        const auto* f = registry.get(row.id);
        ASSERT_NE(f, nullptr);
        auto config = f->build_dev_command(w.context(), PackageManager::Pnpm, f->default_port(), {}, nullptr,
                                           std::nullopt, row.network);
        ASSERT_TRUE(config) << config.error().display();
        EXPECT_EQ(config->program.path(), tool);
        EXPECT_EQ(config->args, words(row.args));
        EXPECT_EQ(config->cwd, w.project);
        // The health check stays on loopback even in the network rows, where the server itself is
        // told to bind 0.0.0.0.
        EXPECT_EQ(config->health_url, "http://127.0.0.1:" + std::to_string(f->default_port()));
        EXPECT_EQ(config->ready_pattern, std::string(f->ready_pattern()));
        EXPECT_EQ(config->ready_timeout, 30s);
        EXPECT_EQ(config->port, f->default_port());
        EXPECT_EQ(config->env.contains("PORT") ? config->env.at("PORT") : "", row.port_env);
        EXPECT_EQ(config->env.at("HOST"), row.host_env);
        // The project's own tool directory leads PATH.
        EXPECT_TRUE(config->env.at("PATH").starts_with((w.node.path / "bin").string() + ":" + tool.parent_path().string()))
            << config->env.at("PATH");
    }
}

// project_tool is never called here, so each lookup fails. The error has to carry the manager that
// was passed in, because the caller needs it to know what to install with.
TEST(WebFrameworkCommands, MissingToolNamesItAndTheManager) {
    World w;
    const FrameworkRegistry registry;
    for (const auto& [id, tool] : std::vector<std::pair<std::string, std::string>>{
             {"nextjs", "next"}, {"angular", "ng"}, {"sveltekit", "vite"}}) {
        auto r = registry.get(id)->build_dev_command(w.context(), PackageManager::Yarn, 1234, {}, nullptr,
                                                     std::nullopt, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "couldn't find " + tool);
        const auto* missing = std::get_if<FrameworkError::ToolNotFound>(&r.error().value);
        // Stops the test before the pointer is dereferenced if the error holds another
        // alternative.
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->install_pm, PackageManager::Yarn);
        EXPECT_EQ(missing->unresolved.program, tool);
        EXPECT_EQ(r.error().cause(), nullptr);
    }
}

TEST(GenericNodeCommands, ScriptThroughTheManager) {
    struct Row {
        std::string manifest;
        PackageManager pm;
        std::string program;
        std::string args;
    };
    // The manager decides the shape of the command: npm gets "run" and a closing "--", bun gets
    // "run" without it, and yarn and pnpm take the bare script name. A "dev" script wins over
    // "start", and with no manifest the script falls back to "dev".
    const std::vector<Row> rows = {
        {R"({"scripts": {"start": "node s.js"}})", PackageManager::Npm, "rt/bin/npm", "run start --"},
        {R"({"scripts": {"start": "node s.js"}})", PackageManager::Bun, "userbin/bun", "run start"},
        {R"({"scripts": {"start": "node s.js"}})", PackageManager::Pnpm, "userbin/pnpm", "start"},
        {R"({"scripts": {"start": "a", "dev": "b"}})", PackageManager::Yarn, "userbin/yarn", "dev"},
        {"", PackageManager::Npm, "rt/bin/npm", "run dev --"},
    };
    const FrameworkRegistry registry;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        World w;
        // Declared outside the if because the builder receives a raw pointer to the contained
        // value, which must still be alive at the call.
        std::optional<PackageJson> manifest;
        // An empty manifest string means that no package.json is written and the builder gets a
        // null pointer.
        if (!row.manifest.empty()) {
            write_file(w.project / "package.json", row.manifest);
            manifest = parse_package_json(w.project);
            ASSERT_TRUE(manifest);
        }
        auto config = registry.get("generic-node")
                          ->build_dev_command(w.context(), row.pm, 4000, {}, manifest ? &*manifest : nullptr,
                                              std::nullopt, /*network=*/true);
        ASSERT_TRUE(config) << config.error().display();
        EXPECT_EQ(config->program.path(), w.tmp / row.program);
        EXPECT_EQ(config->args, words(row.args));
        EXPECT_EQ(config->env.at("PORT"), "4000");
        // The network flag does not reach a generic project.
        EXPECT_EQ(config->env.at("HOST"), "127.0.0.1");
        EXPECT_EQ(config->ready_pattern, "Local:|ready|listening on|started server on");
        EXPECT_EQ(config->ready_timeout, 30s);
    }
}

struct WorkerCase {
    std::string label;
    std::string config_file;
    std::string config;
    std::optional<std::string> environment;
    bool network;
    // Excludes the wrangler script path, which the test puts in front because it depends on the
    // temporary directory.
    std::string args_after_launcher;
    std::string health;
};

TEST(WorkerCommand, WranglerDevOnTheProjectRuntime) {
    const std::vector<WorkerCase> cases = {
        {"plain", "wrangler.toml", "name = \"w\"\ncompatibility_date = \"2025-01-01\"\n", std::nullopt, false, "dev --port 8787 --ip 127.0.0.1",
         "http://127.0.0.1:8787"},
        {"environment", "wrangler.jsonc", R"({"name": "w", /* c */ "compatibility_date": "2025-01-01", "env": {"staging": {}}})", "staging", false,
         "dev --port 8787 --ip 127.0.0.1 --env staging", "http://127.0.0.1:8787"},
        {"https as written", "wrangler.toml", "name = \"w\"\ncompatibility_date = \"2025-01-01\"\n[dev]\nlocal_protocol = \"HTTPS\"\n", std::nullopt,
         false, "dev --port 8787 --ip 127.0.0.1 --local-protocol HTTPS", "https://127.0.0.1:8787"},
        {"http", "wrangler.json", R"({"name": "w", "compatibility_date": "2025-01-01", "dev": {"local_protocol": "http"}})", std::nullopt, false,
         "dev --port 8787 --ip 127.0.0.1 --local-protocol http", "http://127.0.0.1:8787"},
        {"network", "wrangler.toml", "name = \"w\"\ncompatibility_date = \"2025-01-01\"\n", std::nullopt, true, "dev --port 8787 --ip 0.0.0.0",
         "http://127.0.0.1:8787"},
    };
    const CloudflareFramework worker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        World w;
        write_file(w.project / c.config_file, c.config);
        projects::ProjectSettings settings;
        settings.selected_environment = c.environment;
        // Nothing creates this directory. Building the command joins the launcher path onto it and
        // succeeds without the file being there.
        const auto wrangler = w.tmp / "wrangler-4";
        auto config = worker.build_dev_command(w.context(), PackageManager::Pnpm, 8787, settings, nullptr, wrangler,
                                               c.network);
        ASSERT_TRUE(config) << config.error().display();
        EXPECT_EQ(config->program.path(), w.node.path / "bin/node");
        auto expected = words(c.args_after_launcher);
        // The program is the runtime's node, so the wrangler launcher becomes its first argument
        // and "dev" the second.
        expected.insert(expected.begin(), (wrangler / "node_modules/.bin/wrangler").string());
        EXPECT_EQ(config->args, expected);
        EXPECT_EQ(config->health_url, c.health);
        EXPECT_EQ(config->cwd, w.project);
        EXPECT_EQ(config->ready_pattern, "(Ready|Updated and ready) on");
        EXPECT_EQ(config->ready_timeout, 90s);
        EXPECT_EQ(config->port, 8787);
        EXPECT_EQ(config->env.at("WRANGLER_SEND_METRICS"), "false");
        EXPECT_EQ(config->env.at("CLOUDFLARE_CF_FETCH_ENABLED"), "false");
        EXPECT_EQ(config->env.at("WRANGLER_HIDE_BANNER"), "true");
        // The address travels in --port and --ip alone, so neither variable is set for a worker.
        EXPECT_FALSE(config->env.contains("PORT"));
        EXPECT_FALSE(config->env.contains("HOST"));
    }
}

// One World is reused and its wrangler.toml rewritten between calls, so each step removes the
// previous failure and exposes the next: no configuration, invalid configuration, no wrangler
// installation.
TEST(WorkerCommand, FailuresInOrder) {
    World w;
    const CloudflareFramework worker;
    // Captures the World by reference and reads the project again on each call, so a rewritten
    // file takes effect at the next build.
    auto build = [&](std::optional<std::filesystem::path> wrangler) {
        return worker.build_dev_command(w.context(), PackageManager::Npm, 8787, {}, nullptr, wrangler, false);
    };
    auto missing = build(std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "config not found in: " + w.project.string());
    EXPECT_TRUE(std::holds_alternative<FrameworkError::ConfigNotFound>(missing.error().value));

    // A broken configuration is reported before the missing installation.
    write_file(w.project / "wrangler.toml", "name = \"\"\ncompatibility_date = \"2025-01-01\"\n");
    auto broken = build(std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "validation error: name must not be empty");

    // write_file truncates, so this replaces the invalid configuration and leaves the absent
    // installation path as the one remaining failure.
    write_file(w.project / "wrangler.toml", "name = \"w\"\ncompatibility_date = \"2025-01-01\"\n");
    auto no_install = build(std::nullopt);
    ASSERT_FALSE(no_install);
    EXPECT_EQ(no_install.error().display(), "wrangler installation path not provided");
}

TEST(DevCommandChoice, CustomThenDevScriptThenFramework) {
    // The script body is empty on purpose: the presence of a "dev" key is enough to choose the dev
    // script.
    const PackageJson with_dev{std::nullopt, {{{"dev", ""}}}, std::nullopt, std::nullopt};
    const PackageJson with_start{std::nullopt, {{{"start", "x"}}}, std::nullopt, std::nullopt};
    auto settings = [](std::optional<std::string> custom) {
        projects::ProjectSettings s;
        s.custom_dev_command = std::move(custom);
        return s;
    };
    // A custom command that is set but blank is an error. It does not fall through to the dev
    // script, although this manifest has one.
    EXPECT_EQ(choose_dev_command(settings(" \t "), &with_dev), DevCommandChoice::invalid_custom());
    EXPECT_EQ(choose_dev_command(settings(""), nullptr), DevCommandChoice::invalid_custom());
    // The choice keeps the text untouched, blanks included; splitting it into program and
    // arguments happens in build_script_config.
    EXPECT_EQ(choose_dev_command(settings("  vite  --port 5173 "), &with_dev),
              DevCommandChoice::custom("  vite  --port 5173 "));
    EXPECT_EQ(choose_dev_command(settings(std::nullopt), &with_dev), DevCommandChoice::dev_script());
    // A "start" script does not count at this stage, so the framework default is chosen.
    EXPECT_EQ(choose_dev_command(settings(std::nullopt), &with_start), DevCommandChoice::framework_default());
    EXPECT_EQ(choose_dev_command(settings(std::nullopt), nullptr), DevCommandChoice::framework_default());
}

TEST(ScriptCommands, DevScriptAndCustomCommands) {
    struct Row {
        std::string label;
        DevCommandChoice choice;
        PackageManager pm;
        std::vector<std::string> extra;
        std::string program;
        std::vector<std::string> args;
    };
    // Extra arguments follow the dev script, behind a "--" for npm and directly for pnpm, and are
    // dropped for a custom command. Custom text is split at blanks without honouring quotes, so
    // vite "my dir" yields two arguments, each keeping its quote character.
    const std::vector<Row> rows = {
        {"npm with extras", DevCommandChoice::dev_script(), PackageManager::Npm, {"--port", "5173"}, "rt/bin/npm",
         {"run", "dev", "--", "--port", "5173"}},
        {"pnpm with extras", DevCommandChoice::dev_script(), PackageManager::Pnpm, {"--port", "5173"},
         "userbin/pnpm", {"dev", "--port", "5173"}},
        {"yarn", DevCommandChoice::dev_script(), PackageManager::Yarn, {}, "userbin/yarn", {"dev"}},
        {"bun", DevCommandChoice::dev_script(), PackageManager::Bun, {}, "userbin/bun", {"run", "dev"}},
        {"custom with blanks", DevCommandChoice::custom("  vite  --port 5173 "), PackageManager::Npm, {"ignored"},
         "proj/node_modules/.bin/vite", {"--port", "5173"}},
        {"custom with quotes", DevCommandChoice::custom("vite \"my dir\""), PackageManager::Npm, {},
         "proj/node_modules/.bin/vite", {"\"my", "dir\""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        World w;
        // Needed by the custom rows, whose first word is looked up among the project's tools.
        w.project_tool("vite");
        auto config = build_script_config(w.context(), row.pm, 5173, kScriptReadyPattern, row.choice, row.extra,
                                          /*https=*/false, /*network=*/false);
        ASSERT_TRUE(config) << config.error().display();
        EXPECT_EQ(config->program.path(), w.tmp / row.program);
        EXPECT_EQ(config->args, row.args);
        EXPECT_EQ(config->env.at("PORT"), "5173");
        EXPECT_EQ(config->env.at("HOST"), "127.0.0.1");
        EXPECT_EQ(config->health_url, "http://127.0.0.1:5173");
        EXPECT_EQ(config->ready_pattern, std::string(kScriptReadyPattern));
        EXPECT_EQ(config->ready_timeout, 90s);
        EXPECT_EQ(config->cwd, w.project);
    }

    // A second World without vite, which the missing-tool case below relies on.
    World w;
    // The https flag changes the scheme of the health URL, and the network flag changes HOST; the
    // URL's host stays 127.0.0.1.
    auto tls = build_script_config(w.context(), PackageManager::Npm, 8443, "x", DevCommandChoice::dev_script(), {},
                                   /*https=*/true, /*network=*/true);
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->health_url, "https://127.0.0.1:8443");
    EXPECT_EQ(tls->env.at("HOST"), "0.0.0.0");

    auto missing = build_script_config(w.context(), PackageManager::Bun, 1, "x", DevCommandChoice::custom("vite"), {},
                                       false, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "couldn't find vite");
    EXPECT_EQ(std::get<FrameworkError::ToolNotFound>(missing.error().value).install_pm, PackageManager::Bun);
}

TEST(DevCommandPlan, ReadsManifestChoiceAndManager) {
    World w;
    write_file(w.project / "package.json", R"({"name": "p", "scripts": {"dev": "vite"}})");
    // An empty yarn.lock is enough to select yarn, since the file's presence is what matters here.
    write_file(w.project / "yarn.lock", "");
    const settings::AppSettings app;
    auto plan = DevCommandPlan::for_project(w.project, {}, "p", app, std::nullopt);
    ASSERT_TRUE(plan.package_json);
    EXPECT_EQ(plan.package_json->name, "p");
    EXPECT_EQ(plan.choice, DevCommandChoice::dev_script());
    EXPECT_EQ(plan.pm.manager, PackageManager::Yarn);

    // package.json and yarn.lock are still in place, so this shows explicit settings overriding
    // both the dev script and the manager found from the lockfile.
    projects::ProjectSettings settings;
    settings.package_manager = PackageManager::Pnpm;
    settings.custom_dev_command = "node server.js";
    plan = DevCommandPlan::for_project(w.project, settings, "p", app, std::nullopt);
    EXPECT_EQ(plan.choice, DevCommandChoice::custom("node server.js"));
    EXPECT_EQ(plan.pm.manager, PackageManager::Pnpm);
}

TEST(FrameworkErrors, Texts) {
    EXPECT_EQ(FrameworkError(FrameworkError::ConfigNotFound{"/p/x"}).display(), "config not found in: /p/x");
    EXPECT_EQ(FrameworkError(FrameworkError::Other{"boom"}).display(), "boom");
    const FrameworkError io(FrameworkError::Io{IoError::from_errno(ENOENT)});
    // The rest of the message is left open, so the test does not depend on the wording for ENOENT.
    EXPECT_TRUE(io.display().starts_with("IO error: ")) << io.display();
    ASSERT_NE(io.cause(), nullptr);
    toolchain::Unresolved next;
    next.program = "next";
    const FrameworkError missing(FrameworkError::ToolNotFound{next, PackageManager::Npm});
    EXPECT_EQ(missing.display(), "couldn't find next");
    // Just the two ends of the debug text are checked, which leaves the layout of the nested
    // unresolved value free to change.
    EXPECT_TRUE(missing.debug().starts_with("ToolNotFound { unresolved: ")) << missing.debug();
    EXPECT_TRUE(missing.debug().ends_with(", install_pm: Npm }")) << missing.debug();
}

} // namespace
} // namespace tolvex::frameworks
