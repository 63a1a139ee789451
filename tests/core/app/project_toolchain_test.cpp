/*
 * Checks the functions that turn a registered project into the command, Node.js runtime, package
 * manager and addresses it would run with. The first test calls resolve_host_args on plain values;
 * the others boot a Tolvex in temporary directories through the ProjectToolchain fixture, whose
 * helpers put projects, a runtime and running records straight into its state. A typical test
 * registers a project, writes the files that decide the answer into its directory, and compares
 * what the function returns for the project's id. Booted tests stop the app before they end, and
 * those that insert running records clear them before that.
 */
#include "core/app/project_toolchain.hpp"

#include "app_test_util.hpp"
#include "core/app/parts.hpp"
#include "core/app/sidecar.hpp"
#include "core/base/text.hpp"
#include "core/frameworks/dev/registry.hpp"
#include "core/projects/runtime/start_inputs.hpp"
#include "support/files.hpp"
#include "support/test_deps.hpp"

#include <gtest/gtest.h>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using projects::start_support::start_inputs;

// Built once on first use and kept to the end of the process, so references to its frameworks stay
// valid in the test tables.
const frameworks::FrameworkRegistry& toolchain_test_frameworks() {
    static const frameworks::FrameworkRegistry registry;
    return registry;
}

// A host setting decides first, for any framework tried here; without one the framework's own flag
// is used, and for a worker the manifest's dev script picks between two flags.
TEST(HostArgs, FromSettingFrameworkOrWorkerScript) {
    const auto& vite = *toolchain_test_frameworks().get("vite");
    const auto& nuxt = *toolchain_test_frameworks().get("nuxt");
    const auto& worker = *toolchain_test_frameworks().get("cloudflare-worker");
    const auto manifest_with_dev = [](std::string dev) {
        frameworks::PackageJson manifest;
        manifest.scripts = std::map<std::string, std::string>{{"dev", std::move(dev)}};
        return manifest;
    };
    const auto wrangler_dev = manifest_with_dev("wrangler dev");
    const auto npx_wrangler = manifest_with_dev("npx wrangler@4 dev");
    const auto vite_dev = manifest_with_dev("vite");
    // A manifest that is present but has no scripts, kept apart from the null pointer that means
    // no manifest at all. Both lead a worker to --host.
    frameworks::PackageJson no_scripts;

    projects::ProjectSettings plain;
    projects::ProjectSettings words;
    words.host_arg = "  --host 127.0.0.1  ";
    projects::ProjectSettings blanks;
    // Blanks still count as a setting. The result is an empty argument list, not the --host pair
    // that vite gets when the setting is unset.
    blanks.host_arg = "   ";

    using Args = std::vector<std::string>;
    struct Case {
        const char* what;
        const projects::ProjectSettings& settings;
        const frameworks::Framework& framework;
        const frameworks::PackageJson* manifest;
        bool host;
        Args expected;
    };
    // For a worker, `wrangler dev` and `npx wrangler@4 dev` both give --ip, so the version suffix
    // and the npx prefix do not hide the tool. A vite script, no scripts or no manifest give
    // --host. Nuxt gets no arguments even when the network is asked for.
    const Case cases[] = {
        {"setting words, network", words, vite, nullptr, true, {"--host", "0.0.0.0"}},
        {"setting words, loopback", words, worker, &wrangler_dev, false, {"--host", "127.0.0.1"}},
        {"blank setting", blanks, vite, nullptr, true, {}},
        {"framework", plain, vite, nullptr, false, {"--host", "127.0.0.1"}},
        {"framework, network", plain, vite, nullptr, true, {"--host", "0.0.0.0"}},
        {"framework without host flag", plain, nuxt, nullptr, true, {}},
        {"worker running wrangler", plain, worker, &wrangler_dev, false, {"--ip", "127.0.0.1"}},
        {"worker running npx wrangler", plain, worker, &npx_wrangler, true, {"--ip", "0.0.0.0"}},
        {"worker running vite", plain, worker, &vite_dev, false, {"--host", "127.0.0.1"}},
        {"worker without scripts", plain, worker, &no_scripts, false, {"--host", "127.0.0.1"}},
        {"worker without manifest", plain, worker, nullptr, true, {"--host", "0.0.0.0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_host_args(c.settings, c.framework, c.manifest, c.host), c.expected) << c.what;
    }
}

// The helpers change memory and disk directly, without a real install or start, so a test controls
// which facts the functions see. All but install_fixture_runtime need a booted Tolvex; that one
// touches only data_.
class ProjectToolchain : public test::BootedApp {
protected:
    // Registers a project directory (created) with `framework` and `settings`.
    Uuid register_project(Tolvex& tolvex, const std::string& name, const std::string& framework,
                          projects::ProjectSettings settings = {}) {
        // The framework id goes in unchecked, which lets tests register an unknown one. `name`
        // serves as directory, project name and subdomain at once, so projects within one test
        // need different names to get separate directories.
        projects::Project project;
        project.id = Uuid::new_v4();
        project.path = tmp_ / "projects" / name;
        fs::create_directories(project.path);
        project.framework_id = framework;
        project.name = name;
        project.subdomain = name;
        project.settings = std::move(settings);
        tolvex.projects_mut().projects.push_back(project);
        return project.id;
    }
    // Dereferences the lookup, so the id must belong to a registered project.
    fs::path dir_of(const Tolvex& tolvex, const Uuid& id) { return tolvex.projects().get(id)->path; }

    // Installs the cached Node.js runtime under the version its archive names.
    node::NodeVersion install_fixture_runtime() {
        // From the node program two steps up: out of its bin directory to the root of the runtime,
        // which is what an entry under runtimes/node must look like.
        const fs::path runtime = test::fixture_node().parent_path().parent_path();
        const auto version = *node::NodeVersion::from_str("22.23.5");
        fs::create_directories(data_ / "runtimes" / "node");
        // A link, so removing the entry later leaves the cached runtime in place. The parent
        // directory must exist first, and a second call in the same test would throw because the
        // link is already there.
        fs::create_directory_symlink(runtime, data_ / "runtimes" / "node" / version.to_string());
        return version;
    }

    // A process that is never started, for running records.
    process::ManagedProcess idle_process(const Tolvex& tolvex, const Uuid& id) {
        process::ProcessConfig config(process::ResolvedProgram("/bin/true"), {});
        return process::ManagedProcess(std::move(config), units::UnitId(id), "idle", tolvex.log_sender(),
                                       logs::LogOrigin::Process);
    }
    void mark_running(Tolvex& tolvex, const Uuid& id, std::optional<std::string> token,
                      std::optional<std::string> command) {
        // Only the token and the command vary. The port 41234 is what sidecar_endpoint reports
        // back, and the command source is filled in even when the command is absent, which must
        // still read as no command.
        RunningProject record{
            .share = std::nullopt,
            .subdomain = "r",
            .process = idle_process(tolvex, id),
            .framework_id = "cloudflare-worker",
            .tool_version = std::nullopt,
            .sidecar_token = std::move(token),
            .dev_command = std::move(command),
            .dev_command_source = DevCommandSource::FrameworkDefault,
            .project_id = id,
            .capture_port = std::nullopt,
            .localhost_port = std::nullopt,
            .node_version = {},
            .dev_port = 41234,
        };
        tolvex.parts().running.emplace(id, std::move(record));
    }
};

// The order of choice is the custom command, then the dev script run through the package manager
// that the lockfile points to, then the framework's default. The custom project has a dev script
// too, so its row shows that the setting wins.
TEST_F(ProjectToolchain, EffectiveDevCommandByCommandSource) {
    auto tolvex = boot_ok();
    // The script's text never appears in the expected commands: the answer is how the package
    // manager runs `dev`, not what `dev` contains.
    const std::string dev_manifest = R"({"name":"p","scripts":{"dev":"x --watch"}})";

    projects::ProjectSettings custom;
    custom.custom_dev_command = "node server.js --port 1";
    const Uuid with_custom = register_project(tolvex, "custom", "vite", custom);
    test::write_text(dir_of(tolvex, with_custom) / "package.json", dev_manifest);
    const Uuid npm = register_project(tolvex, "npm", "vite");
    test::write_text(dir_of(tolvex, npm) / "package.json", dev_manifest);
    const Uuid bun = register_project(tolvex, "bun", "vite");
    test::write_text(dir_of(tolvex, bun) / "package.json", dev_manifest);
    // The lockfile is the only difference from the npm project, which has none and so gets npm.
    // The same holds for the pnpm and yarn projects below.
    test::write_text(dir_of(tolvex, bun) / "bun.lock", "{}\n");
    const Uuid pnpm = register_project(tolvex, "pnpm", "vite");
    test::write_text(dir_of(tolvex, pnpm) / "package.json", dev_manifest);
    test::write_text(dir_of(tolvex, pnpm) / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    const Uuid yarn = register_project(tolvex, "yarn", "vite");
    test::write_text(dir_of(tolvex, yarn) / "package.json", dev_manifest);
    test::write_text(dir_of(tolvex, yarn) / "yarn.lock", "\n");
    const Uuid worker = register_project(tolvex, "worker", "cloudflare-worker");
    // Has scripts but none called dev, so the manifest does not supply a command and the
    // framework's default is named instead.
    test::write_text(dir_of(tolvex, worker) / "package.json", R"({"name":"w","scripts":{"deploy":"wrangler deploy"}})");

    struct Case {
        Uuid id;
        const char* expected;
    };
    const Case cases[] = {
        {with_custom, "node server.js --port 1"}, {npm, "npm run dev"},  {bun, "bun run dev"},
        {pnpm, "pnpm dev"},                       {yarn, "yarn dev"},    {worker, "Cloudflare Worker (framework default)"},
    };
    // A failed ASSERT leaves the test at once, which keeps the dereference after it from touching
    // an error result.
    for (const auto& c : cases) {
        auto command = effective_dev_command(tolvex, c.id);
        ASSERT_TRUE(command) << c.expected << ": " << command.error().display();
        EXPECT_EQ(*command, c.expected);
    }
    // The same project gets a different text here than from effective_dev_command, which says
    // "(framework default)". The two strings are not interchangeable.
    auto fallback = framework_default_command(tolvex, worker);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, "Cloudflare Worker default");

    // Without a framework to fall back on, the project counts as not found.
    const Uuid unknown_framework = register_project(tolvex, "odd", "no-such-framework");
    // One id is registered with an unknown framework and the other was never registered; both must
    // give the same kind of error, carrying the id that was asked for.
    for (const Uuid& id : {unknown_framework, Uuid::new_v4()}) {
        auto command = effective_dev_command(tolvex, id);
        ASSERT_FALSE(command);
        EXPECT_EQ(command.error().kind(), AppError::Kind::ProjectNotFound);
        EXPECT_EQ(command.error().id(), id);
        EXPECT_EQ(framework_default_command(tolvex, id).error().kind(), AppError::Kind::ProjectNotFound);
    }
    stop(tolvex);
}

// Walks through two states: no runtime at all, then one that can be listed but not found in its
// expected directory. Resolving a version and finding its installation are separate steps, and
// only the second one fails here.
TEST_F(ProjectToolchain, NodeVersionOfAPinNeitherResolvedNorInstalled) {
    auto tolvex = boot_ok();
    projects::ProjectSettings pinned;
    // A major version alone; once a runtime is listed below it resolves to v20.11.1.
    pinned.node_version = "20";
    const Uuid id = register_project(tolvex, "pinned", "vite", pinned);
    const Uuid other = register_project(tolvex, "other", "vite");
    // Taken after both registrations, since adding to the project list may move the elements that
    // the reference points to.
    const auto& project = *tolvex.projects().get(id);

    // Nothing installed: no version resolves, which is an answer, not a failure.
    auto none = resolved_node_version(tolvex, id);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(*none, std::nullopt);
    auto failed = resolved_node_for_project(tolvex, project);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Node);
    EXPECT_EQ(package_manager_prefetch(tolvex, id), std::nullopt);
    auto rows = resolve_all_node_versions(tolvex);
    ASSERT_TRUE(rows);
    // Rows come in order of registration and include projects without a version, so a caller sees
    // each project even when nothing resolves.
    EXPECT_EQ(*rows, (std::vector<ProjectNodeResolution>{{id, "pinned", std::nullopt}, {other, "other", std::nullopt}}));

    // A runtime listed under a name that is not its install directory's
    // resolves, but is not installed where the manager keeps v20.11.1.
    test::write_text(data_ / "runtimes" / "node" / "20.11.1" / "bin" / "node", "");
    // The directory is called 20.11.1, without the leading v. The listing still reads it as
    // v20.11.1, but looking up that version's own directory finds nothing. An empty node file is
    // enough to be listed.
    auto version = resolved_node_version(tolvex, id);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, "v20.11.1");
    auto missing = resolved_node_for_project(tolvex, project);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "data directory error: Node.js v20.11.1 is not installed");
    // The environment passes the lookup's error on unchanged, while the prefetch turns the same
    // failure into an empty answer.
    EXPECT_EQ(node_env_for_project(tolvex, id).error().display(), missing.error().display());
    EXPECT_EQ(package_manager_prefetch(tolvex, id), std::nullopt);
    rows = resolve_all_node_versions(tolvex);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].resolved_version, "v20.11.1");
    // This project has no pin, and still resolves to the one runtime that is listed.
    EXPECT_EQ((*rows)[1].resolved_version, "v20.11.1");

    EXPECT_EQ(resolved_node_version(tolvex, Uuid::new_v4()).error().kind(), AppError::Kind::ProjectNotFound);
    stop(tolvex);
}

// Follows one project from its runtime to the environment, the npm invocation and the prefetch,
// which must all agree on the same version.
TEST_F(ProjectToolchain, PackageManagerAndNodeEnvironmentWithARealRuntime) {
    auto tolvex = boot_ok();
    const node::NodeVersion version = install_fixture_runtime();
    // Built from the link in the data directory, not from its target, so the paths compared below
    // must come back without the link being resolved.
    const fs::path runtime_bin = data_ / "runtimes" / "node" / version.to_string() / "bin";
    const Uuid id = register_project(tolvex, "app", "vite");
    test::write_text(dir_of(tolvex, id) / "package.json", R"({"name":"app","scripts":{"dev":"vite"}})");

    auto node = resolved_node_for_project(tolvex, *tolvex.projects().get(id));
    ASSERT_TRUE(node) << node.error().display();
    EXPECT_EQ(node->version, version);

    auto env = node_env_for_project(tolvex, id);
    ASSERT_TRUE(env) << env.error().display();
    const std::string path = env->vars().at("PATH");
    // The first PATH entry decides which node a child process finds, so the runtime's bin must
    // stand before the rest. Should PATH hold a single entry, find returns npos and substr yields
    // the whole string.
    EXPECT_EQ(path.substr(0, path.find(':')), runtime_bin.string()) << path;

    auto invocation = pm_invocation_for_project(tolvex, id);
    ASSERT_TRUE(invocation) << invocation.error().display();
    // With no lockfile in the project directory, npm is the manager.
    EXPECT_EQ(invocation->resolved.manager, frameworks::PackageManager::Npm);
    ASSERT_NE(invocation->resolution(), nullptr);
    // npm runs from the project's runtime, not from whatever PATH holds.
    const auto [program, args] = invocation->resolution()->argv({"--version"});
    EXPECT_EQ(program, runtime_bin / "npm");
    EXPECT_EQ(args, std::vector<std::string>{"--version"});
    // Stays empty because the project has no bun.lockb.
    EXPECT_EQ(invocation->bun_lockfile_reader, std::nullopt);

    auto prefetch = package_manager_prefetch(tolvex, id);
    // Holds a value now that the runtime is really found; in the earlier states, where no usable
    // runtime existed, the same call gave nothing.
    ASSERT_TRUE(prefetch);
    EXPECT_EQ(prefetch->node.version, version);
    EXPECT_EQ(prefetch->project.id, id);
    EXPECT_EQ(prefetch->data_dir, data_);
    stop(tolvex);
}

// The reader is the path of a bun program, and it is given only when bun.lockb is present and
// bun.lock is not. The three projects cover the binary file alone, both files and the text file
// alone.
TEST_F(ProjectToolchain, BunLockfileReaderOnlyForABinaryLockfileAlone) {
    // A bun program on the login PATH.
    const fs::path bin = tmp_ / "bin";
    test::write_text(bin / "bun", "#!/bin/sh\necho 1.1.0\n");
    // A plainly written file has no execute permission, so it is added for the stub to count as a
    // program.
    fs::permissions(bin / "bun", fs::perms::owner_all);
    auto opts = options();
    // Must be set before boot, as the options are moved into it. The lambda holds its own copy of
    // `bin` and replaces only PATH, so the remaining variables are those of the test process.
    opts.environment->daemon_environment_provider = [bin] {
        auto vars = environment::process_environment();
        vars["PATH"] = bin.string() + ":/usr/bin:/bin";
        return vars;
    };
    auto booted = boot_now(std::move(opts));
    ASSERT_TRUE(booted) << booted.error().display();
    // A reference into `booted`, which therefore has to stay alive until the end of the test.
    Tolvex& tolvex = *booted;
    install_fixture_runtime();

    const Uuid binary = register_project(tolvex, "binary", "vite");
    // One byte is enough: the answers below differ by which file names are present, not by their
    // contents.
    test::write_text(dir_of(tolvex, binary) / "bun.lockb", "\x01");
    const Uuid both = register_project(tolvex, "both", "vite");
    test::write_text(dir_of(tolvex, both) / "bun.lockb", "\x01");
    test::write_text(dir_of(tolvex, both) / "bun.lock", "{}\n");
    const Uuid text = register_project(tolvex, "text", "vite");
    test::write_text(dir_of(tolvex, text) / "bun.lock", "{}\n");

    EXPECT_EQ(bun_lockfile_reader_for_project(tolvex, binary), bin / "bun");
    EXPECT_EQ(bun_lockfile_reader_for_project(tolvex, both), std::nullopt);
    EXPECT_EQ(bun_lockfile_reader_for_project(tolvex, text), std::nullopt);
    // An unregistered id gives an empty answer here, not the ProjectNotFound error that other
    // functions return.
    EXPECT_EQ(bun_lockfile_reader_for_project(tolvex, Uuid::new_v4()), std::nullopt);
    auto invocation = pm_invocation_for_project(tolvex, binary);
    ASSERT_TRUE(invocation) << invocation.error().display();
    EXPECT_EQ(invocation->resolved.manager, frameworks::PackageManager::Bun);
    // The invocation carries the same reader as the direct call.
    EXPECT_EQ(invocation->bun_lockfile_reader, bin / "bun");
    stop(tolvex);
}

// Checks the gathered inputs first, then each refusal: unknown id, unsupported framework, project
// already running and unreadable runtime directory. The last one destroys the runtime directory,
// so it has to stay at the end.
TEST_F(ProjectToolchain, StartInputsOfAWorker) {
    auto tolvex = boot_ok();
    const node::NodeVersion version = install_fixture_runtime();
    const Uuid worker = register_project(tolvex, "worker", "cloudflare-worker");
    const Uuid unsupported = register_project(tolvex, "odd", "no-such-framework");

    auto inputs = start_inputs(tolvex, worker);
    ASSERT_TRUE(inputs) << inputs.error().display();
    EXPECT_EQ(inputs->project, *tolvex.projects().get(worker));
    ASSERT_TRUE(inputs->framework_tool);
    EXPECT_EQ(inputs->framework_tool, toolchain_test_frameworks().get("cloudflare-worker")->vendored_tool());
    // The worker has neither a custom command nor a package.json, so the plan falls back to the
    // framework's default.
    EXPECT_EQ(inputs->plan.choice, frameworks::DevCommandChoice::framework_default());
    // An ASSERT, because the next line indexes the list.
    ASSERT_EQ(inputs->installed_nodes.size(), 1u);
    EXPECT_EQ(inputs->installed_nodes[0].version, version);
    EXPECT_EQ(inputs->data_dir, data_);
    const auto home = tolvex.environment()->resolved()->home();
    ASSERT_TRUE(home);
    EXPECT_EQ(inputs->home, fs::path(*home));
    // Compares the identity of the channel: messages sent through the inputs must arrive where the
    // app's own log messages do.
    EXPECT_TRUE(inputs->logs.same_channel(tolvex.log_sender()));

    EXPECT_EQ(start_inputs(tolvex, Uuid::new_v4()).error().kind(), AppError::Kind::ProjectNotFound);
    auto refused = start_inputs(tolvex, unsupported);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "unsupported framework: no-such-framework");

    // A record without token or command is enough; its presence alone refuses the start.
    mark_running(tolvex, worker, std::nullopt, std::nullopt);
    auto running = start_inputs(tolvex, worker);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().kind(), AppError::Kind::ProjectAlreadyRunning);
    EXPECT_EQ(running.error().id(), worker);
    // Without this the next call would be refused as already running and never show the runtime
    // failure.
    tolvex.parts().running.clear();

    // A runtime directory that cannot be listed fails the start's inputs.
    fs::remove(data_ / "runtimes" / "node" / version.to_string());
    // Makes room for a plain file of the same name. Merely deleting the directory would not do,
    // since having no runtimes is an ordinary answer, whereas listing a file as a directory is an
    // error.
    fs::remove_all(data_ / "runtimes" / "node");
    test::write_text(data_ / "runtimes" / "node", "not a directory");
    auto unlisted = start_inputs(tolvex, worker);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().kind(), AppError::Kind::Node);
    stop(tolvex);
}

// A missing record and a record without the wanted value give the same empty answer, never an
// error.
TEST_F(ProjectToolchain, RunningRecordsAnswerCommandAndSidecar) {
    auto tolvex = boot_ok();
    const Uuid with_sidecar = register_project(tolvex, "a", "cloudflare-worker");
    const Uuid without = register_project(tolvex, "b", "cloudflare-worker");
    mark_running(tolvex, with_sidecar, "tok", "node wrangler.js dev");
    mark_running(tolvex, without, std::nullopt, std::nullopt);

    // The endpoint joins the record's dev port with its token; without a token there is no
    // endpoint, although the port is set.
    EXPECT_EQ(sidecar_endpoint(tolvex, with_sidecar), (SidecarEndpoint{41234, "tok"}));
    EXPECT_EQ(sidecar_endpoint(tolvex, without), std::nullopt);
    EXPECT_EQ(sidecar_endpoint(tolvex, Uuid::new_v4()), std::nullopt);
    EXPECT_EQ(running_dev_command(tolvex, with_sidecar),
              (RunningDevCommand{"node wrangler.js dev", DevCommandSource::FrameworkDefault}));
    EXPECT_EQ(running_dev_command(tolvex, without), std::nullopt);
    EXPECT_EQ(running_dev_command(tolvex, Uuid::new_v4()), std::nullopt);
    // The records hold processes that were never started, so they are dropped before the app
    // stops.
    tolvex.parts().running.clear();
    stop(tolvex);
}

// Covers the possible outcomes: nothing for a project that is not a worker, a problem for removed
// keys, a warning for a date beyond the project's own Wrangler, and unknown when no runtime is
// there.
TEST_F(ProjectToolchain, WranglerCompatOfWorkersOnly) {
    auto tolvex = boot_ok();
    const Uuid site = register_project(tolvex, "site", "vite");
    const Uuid removed = register_project(tolvex, "old", "cloudflare-worker");
    // One removed key stands at the top level and one inside an environment. The message lists
    // both, the nested one by its full path, env.staging.usage_model.
    test::write_text(dir_of(tolvex, removed) / "wrangler.toml",
                     "name = \"old\"\nnode_compat = true\ncompatibility_date = \"2025-01-01\"\n"
                     "[env.staging]\nusage_model = \"bundled\"\n");
    const Uuid own = register_project(tolvex, "own", "cloudflare-worker");
    // The block comment is part of the test: the file has to be read as JSON with comments.
    test::write_text(dir_of(tolvex, own) / "wrangler.jsonc",
                     R"({"name": "own", "compatibility_date": "2025-06-01" /* later than its Wrangler */})");
    test::write_text(dir_of(tolvex, own) / "node_modules/wrangler/package.json", R"({"version": "4.60.0"})");

    const fs::path runtime = tmp_ / "runtime";
    // Lies outside data_, so only the context built by hand below knows this runtime; the app
    // itself does not list it.
    test::write_text(runtime / "bin" / "node", "");
    auto catalog = std::make_shared<wrangler::CatalogDoc>();
    // The newest date comes from the middle part of 1.20250101.0, which reads as 2025-01-01. The
    // config asks for 2025-06-01, which is later, hence the warning. Node.js 22.1.0 meets the
    // range >=20.0.0, so the runtime raises nothing.
    catalog->versions.push_back({"4.60.0", ">=20.0.0", "1.20250101.0"});
    // The date is given here and not read from a clock, so the answers do not depend on the day
    // the test runs.
    const WranglerCompatContext context{
        {node::InstalledNode{*node::NodeVersion::from_str("22.1.0"), runtime}},
        {},
        catalog,
        std::chrono::year_month_day(std::chrono::year(2025), std::chrono::month(7), std::chrono::day(1)),
    };

    // Looks the project up anew on each call, and needs a registered id because the result is
    // dereferenced.
    const auto of = [&](const Uuid& id) { return wrangler_compat_for(tolvex, *tolvex.projects().get(id), context); };
    EXPECT_EQ(of(site), std::nullopt);
    auto problem = of(removed);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->severity, "problem");
    EXPECT_EQ(problem->detail, "This config uses node_compat, env.staging.usage_model, which Wrangler 4 removed.");
    auto warning = of(own);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->severity, "warning");
    EXPECT_EQ(warning->detail,
              "This project's own Wrangler 4.60.0 only supports compatibility dates up to 2025-01-01, but the "
              "config asks for 2025-06-01. Wrangler will run it under the older date.");

    // Without a Node.js runtime nothing can be judged beyond removed keys.
    const WranglerCompatContext bare = wrangler_compat_context(tolvex);
    // Nothing was installed under data_, so the app's own context has no runtime, though it does
    // have a catalog.
    EXPECT_TRUE(bare.installed_nodes.empty());
    ASSERT_NE(bare.catalog, nullptr);
    // The same project gave a warning above; without a runtime that verdict gives way to unknown.
    EXPECT_EQ(wrangler_compat_for(tolvex, *tolvex.projects().get(own), bare)->severity, "unknown");
    stop(tolvex);
}

// The address mode decides, not the stored port: 3000 and 3001 are saved in settings but belong to
// a proxied project and to one without a mode, so neither counts.
TEST_F(ProjectToolchain, LocalhostFrontPortsOnlyInLocalhostModes) {
    auto tolvex = boot_ok();
    EXPECT_FALSE(is_localhost_front_port(tolvex, 3000));
    // Sets mode and port independently, so a port can be stored next to a mode that does not use
    // it.
    const auto settings_with = [](std::optional<projects::AddressMode> mode, std::uint16_t port) {
        projects::ProjectSettings settings;
        settings.address_mode = mode;
        settings.localhost_port = port;
        return settings;
    };
    register_project(tolvex, "proxy", "vite", settings_with(projects::AddressMode::Proxy, 3000));
    register_project(tolvex, "unset", "vite", settings_with(std::nullopt, 3001));
    register_project(tolvex, "local", "vite", settings_with(projects::AddressMode::Localhost, 3002));
    register_project(tolvex, "tls", "vite", settings_with(projects::AddressMode::LocalhostTls, 3003));
    EXPECT_FALSE(is_localhost_front_port(tolvex, 3000));
    EXPECT_FALSE(is_localhost_front_port(tolvex, 3001));
    EXPECT_TRUE(is_localhost_front_port(tolvex, 3002));
    EXPECT_TRUE(is_localhost_front_port(tolvex, 3003));
    EXPECT_FALSE(is_localhost_front_port(tolvex, 3004));
    stop(tolvex);
}

// The call puts the full host name into the process environment, returns the bare subdomain, and
// for Next.js also logs a tip, which is read back from the project's log file.
TEST_F(ProjectToolchain, AllowedHostsAndTheNextJsTip) {
    auto tolvex = boot_ok();
    projects::ProjectSettings custom;
    // Takes precedence over the subdomain "web" that registration sets, so the expected host is
    // shop.test.
    custom.custom_subdomain = "shop";
    const Uuid next = register_project(tolvex, "web", "nextjs", custom);
    const Uuid vite = register_project(tolvex, "site", "vite");

    process::ProcessConfig config(process::ResolvedProgram("/bin/true"), {{"KEEP", "1"}});
    EXPECT_EQ(prepare_allowed_hosts(tolvex, *tolvex.projects().get(next), config), "shop");
    // Compares the whole map: the existing variable survives and exactly one is added.
    EXPECT_EQ(config.env, (process::EnvMap{{"KEEP", "1"}, {std::string(kAllowedHostsVar), "shop.test"}}));
    process::ProcessConfig plain(process::ResolvedProgram("/bin/true"), {});
    EXPECT_EQ(prepare_allowed_hosts(tolvex, *tolvex.projects().get(vite), plain), "site");
    EXPECT_EQ(plain.env.at(std::string(kAllowedHostsVar)), "site.test");
    // Comes before the log files are read, because messages still on their way through the log
    // channel could otherwise be missing from them.
    stop(tolvex);

    // Reads one JSON entry per line and keeps the messages of those that parse. split_lines hands
    // out views, so `text` has to be a named variable that lives as long as the loop.
    const auto lines_of = [&](const Uuid& id) {
        std::vector<std::string> messages;
        const std::string text = test::read_text(data_ / "logs" / id.to_string() / "current.jsonl");
        for (std::string_view line : split_lines(text)) {
            if (auto entry = logs::LogEntry::from_json_line(line)) {
                messages.push_back(entry->message);
            }
        }
        return messages;
    };
    // The whole list is compared, so the tip must be logged once and be the only message. It names
    // the same host as the variable.
    EXPECT_EQ(lines_of(next), std::vector<std::string>{"Tip: Next.js requires allowedDevOrigins to serve .test domains. "
                                                       "Add `allowedDevOrigins: [\"shop.test\"]` to your next.config"});
    // The vite project got its variable too, but no tip.
    EXPECT_TRUE(lines_of(vite).empty());
}

} // namespace
} // namespace tolvex::app
