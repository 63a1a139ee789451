/*
 * Checks when the sidecar shim may be added to a Worker's dev command and what preparing it leaves
 * in the project directory. sidecar_injectability gives a reason against it or nothing; when the
 * setting is on and no reason stands in the way, prepare_sidecar_injection writes the shim, a
 * token and the ignore entries. inject_wrangler_shim covers the last step, placing the shim's path
 * among the arguments. No process is started: the tests work on temporary directories and
 * hand-made plans.
 */
#include "core/app/sidecar.hpp"

#include "core/frameworks/dev/plan.hpp"
#include "core/projects/registry.hpp"
#include "core/sidecar/dev_vars.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using sidecar::injectability::SidecarUnavailableReason;
using Choice = frameworks::DevCommandChoice;

// A Worker project in `dir` whose configuration names src/index.ts.
projects::Project sidecar_worker_in(const fs::path& dir) {
    // src/index.ts is named but not created, so tests begin with an entry that can't be read.
    // Those that want it judged write it themselves.
    test::write_text(dir / "wrangler.toml",
                     "name = \"w\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2025-01-01\"\n");
    projects::Project project;
    project.id = Uuid::new_v4();
    project.path = dir;
    project.framework_id = "cloudflare-worker";
    project.name = "w";
    project.subdomain = "w";
    return project;
}

// Only the choice is filled in. The text of a dev script isn't part of the plan and is passed
// separately with the manifest's scripts.
frameworks::DevCommandPlan plan_choosing_command(Choice choice) {
    frameworks::DevCommandPlan plan;
    plan.choice = std::move(choice);
    return plan;
}

TEST(SidecarInjectability, JudgesTheDevScriptWords) {
    test::TmpDir tmp;
    const auto project = sidecar_worker_in(tmp.path());
    const auto dev_script = plan_choosing_command(Choice::dev_script());
    struct Case {
        const char* script;
        std::optional<SidecarUnavailableReason> expected;
    };
    // What rules the shim out is a bare word after `dev` that isn't a flag's value. In "--port
    // 8787" the number belongs to the flag, but after "--port=8787" the word src is an entry.
    // "--local" takes no value, so the word behind it is an entry too. A leading npx is passed
    // over, while "wrangle" doesn't count as wrangler.
    const Case cases[] = {
        {"wrangler dev --port 8787 --local", std::nullopt},
        {"wrangler dev --env staging", std::nullopt},
        {"npx wrangler dev -c wrangler.toml --var A:1 --log-level debug", std::nullopt},
        {"wrangler dev", std::nullopt},
        {"wrangler", std::nullopt},
        {"wrangler dev src/index.ts", SidecarUnavailableReason::ExplicitEntryPinned},
        {"wrangler dev --port=8787 src", SidecarUnavailableReason::ExplicitEntryPinned},
        {"wrangler dev --local src/index.ts", SidecarUnavailableReason::ExplicitEntryPinned},
        {"vite", SidecarUnavailableReason::CustomDevCommand},
        {"wrangle dev", SidecarUnavailableReason::CustomDevCommand},
    };
    for (const auto& c : cases) {
        const PackageScripts scripts{{"dev", c.script}};
        EXPECT_EQ(sidecar_injectability(project, false, dev_script, &scripts), c.expected) << c.script;
    }
    // A dev-script plan whose manifest has no dev script cannot be judged.
    const PackageScripts other{{"build", "wrangler deploy"}};
    // Wrangler in the build script doesn't help, as only `dev` is looked at. A null manifest is
    // treated the same way.
    EXPECT_EQ(sidecar_injectability(project, false, dev_script, &other), SidecarUnavailableReason::CustomDevCommand);
    EXPECT_EQ(sidecar_injectability(project, false, dev_script, nullptr), SidecarUnavailableReason::CustomDevCommand);
}

TEST(SidecarInjectability, ReasonsInOrderOfPrecedence) {
    test::TmpDir tmp;
    auto project = sidecar_worker_in(tmp.path());
    const PackageScripts pinned{{"dev", "wrangler dev src/index.ts"}};
    const auto dev_script = plan_choosing_command(Choice::dev_script());
    const auto framework = plan_choosing_command(Choice::framework_default());

    EXPECT_EQ(sidecar_injectability(project, false, framework, nullptr), std::nullopt);
    // The pinned script would give ExplicitEntryPinned by itself, so this result shows that an
    // HTTPS upstream is reported ahead of it.
    EXPECT_EQ(sidecar_injectability(project, true, dev_script, &pinned), SidecarUnavailableReason::HttpsUpstream);
    // A custom command is refused even when it reads exactly "wrangler dev"; its words aren't
    // judged as a dev script's are.
    EXPECT_EQ(sidecar_injectability(project, false, plan_choosing_command(Choice::custom("wrangler dev")), nullptr),
              SidecarUnavailableReason::CustomDevCommand);
    EXPECT_EQ(sidecar_injectability(project, false, plan_choosing_command(Choice::invalid_custom()), nullptr),
              SidecarUnavailableReason::CustomDevCommand);

    // The entry is judged only when it can be read.
    test::write_text(tmp.path() / "src/index.ts",
                     "addEventListener('fetch', (event) => event.respondWith(new Response('hi')));\n");
    // The entry registers a fetch listener and has no default export. Once it is rewritten as a
    // module with one, the shim is allowed again.
    EXPECT_EQ(sidecar_injectability(project, false, framework, nullptr),
              SidecarUnavailableReason::ServiceWorkerEntry);
    test::write_text(tmp.path() / "src/index.ts", "export default { fetch() { return new Response('hi'); } };\n");
    EXPECT_EQ(sidecar_injectability(project, false, framework, nullptr), std::nullopt);

    // This is valid TOML but names no `main`, so there is no entry to work with. It gets the same
    // reason as the file further down that doesn't parse.
    test::write_text(tmp.path() / "wrangler.toml", "name = \"w\"\ncompatibility_date = \"2025-01-01\"\n");
    EXPECT_EQ(sidecar_injectability(project, false, framework, nullptr), SidecarUnavailableReason::ConfigUnreadable);
    test::write_text(tmp.path() / "wrangler.toml", "name = \n");
    EXPECT_EQ(sidecar_injectability(project, false, framework, nullptr), SidecarUnavailableReason::ConfigUnreadable);

    project.framework_id = "vite";
    // Several reasons apply at once here: the framework, the HTTPS upstream, the pinned entry and
    // the broken file. The framework is the one reported, so it ranks first.
    EXPECT_EQ(sidecar_injectability(project, true, dev_script, &pinned),
              SidecarUnavailableReason::NotCloudflareWorker);
}

// A .env.local made only to hold the token is kept out of commits as a
// .dev.vars is; a .env.local of the user's own is left to them.
TEST(SidecarInjection, AnEnvLocalItMakesIsIgnoredByGit) {
    const auto framework = plan_choosing_command(Choice::framework_default());
    for (const bool users_own : {false, true}) {
        test::TmpDir tmp;
        auto project = sidecar_worker_in(tmp.path());
        project.settings.sidecar_enabled = true;
        // A project with a .env and no .dev.vars gets its token in .env.local. Both rounds share
        // this setup and differ only in whether that file was there before.
        test::write_text(tmp.path() / ".env", "A=1\n");
        if (users_own) {
            test::write_text(tmp.path() / ".env.local", "B=2\n");
        }
        const auto injection = prepare_sidecar_injection(project, false, framework, nullptr);
        ASSERT_TRUE(injection);
        EXPECT_EQ(injection->token_file.path, tmp.path() / ".env.local");
        const std::string ignored = test::read_text(tmp.path() / ".gitignore");
        // The entry must be present exactly when the file was made by the injection, hence the
        // comparison with !users_own. Searching with the slash and the line break finds the whole
        // entry and not part of a longer one.
        EXPECT_EQ(ignored.find("/.env.local\n") != std::string::npos, !users_own) << ignored;
    }
}

TEST(SidecarInjection, PreparedOnlyWhenEnabled) {
    test::TmpDir tmp;
    auto project = sidecar_worker_in(tmp.path());
    project.settings.selected_environment = "staging";
    const auto framework = plan_choosing_command(Choice::framework_default());

    // The setting still has its default here, which counts as off just as the explicit false below
    // does.
    EXPECT_EQ(prepare_sidecar_injection(project, false, framework, nullptr), std::nullopt);
    project.settings.sidecar_enabled = false;
    EXPECT_EQ(prepare_sidecar_injection(project, false, framework, nullptr), std::nullopt);
    // Being switched off leaves no trace on disk, neither the shim's directory nor a token file
    // for the selected environment.
    EXPECT_FALSE(fs::exists(tmp.path() / ".tolvex"));
    EXPECT_FALSE(fs::exists(tmp.path() / ".dev.vars.staging"));

    project.settings.sidecar_enabled = true;
    // Enabled but not injectable: nothing either.
    EXPECT_EQ(prepare_sidecar_injection(project, true, framework, nullptr), std::nullopt);
    // The refusal came from the `true` passed above, an HTTPS upstream, and it happens before
    // anything is written.
    EXPECT_FALSE(fs::exists(tmp.path() / ".tolvex"));

    const auto injection = prepare_sidecar_injection(project, false, framework, nullptr);
    ASSERT_TRUE(injection);
    // The path is relative to the project directory, so it has to be joined with that directory to
    // find the file.
    EXPECT_EQ(injection->shim_path, ".tolvex/sidecar-shim.mjs");
    EXPECT_TRUE(fs::exists(tmp.path() / injection->shim_path));
    // Parsing the token and printing it again must give the same text, which shows that it is an
    // id in its usual written form.
    auto token = Uuid::parse(injection->token);
    ASSERT_TRUE(token) << injection->token;
    EXPECT_EQ(token->to_string(), injection->token);
    // With no file of the project's own, the token goes into a new .dev.vars,
    // which Wrangler reads for any environment; the run knows it made it.
    EXPECT_EQ(injection->token_file, (sidecar::dev_vars::TokenFile{tmp.path() / ".dev.vars", true}));
    EXPECT_FALSE(fs::exists(tmp.path() / ".dev.vars.staging"));
    const std::string vars = test::read_text(tmp.path() / ".dev.vars");
    EXPECT_NE(vars.find(fmt::format("{}={}", sidecar::dev_vars::kTokenVar, injection->token)), std::string::npos)
        << vars;
    const std::string ignored = test::read_text(tmp.path() / ".gitignore");
    // The pattern for environment files is ignored as well, although only the plain .dev.vars was
    // made.
    for (const char* entry : {"/.tolvex/\n", "/.dev.vars\n", "/.dev.vars.*"}) {
        EXPECT_NE(ignored.find(entry), std::string::npos) << ignored;
    }

    // Every start gets a token of its own.
    const auto again = prepare_sidecar_injection(project, false, framework, nullptr);
    ASSERT_TRUE(again);
    EXPECT_NE(again->token, injection->token);
    // The file still holds nothing but this system's block: still its own.
    EXPECT_EQ(again->token_file, injection->token_file);
}

TEST(SidecarInjection, ShimGoesRightAfterDev) {
    using Args = std::vector<std::string>;
    // The shim takes the place of an entry file, directly behind `dev` and ahead of the flags.
    EXPECT_EQ(inject_wrangler_shim({"wrangler", "dev", "--port", "8787"}, "s"),
              (Args{"wrangler", "dev", "s", "--port", "8787"}));
    // Only the first `dev` marks the place; the second is an ordinary argument and moves back by
    // one. The program may also be a path to wrangler.js.
    EXPECT_EQ(inject_wrangler_shim({"x/wrangler.js", "dev", "dev"}, "s"), (Args{"x/wrangler.js", "dev", "s", "dev"}));
    // Without `dev` as a word of its own the arguments come back unchanged: "--dev" doesn't match,
    // and an empty list stays empty.
    EXPECT_EQ(inject_wrangler_shim({"wrangler", "deploy", "--dev"}, "s"), (Args{"wrangler", "deploy", "--dev"}));
    EXPECT_EQ(inject_wrangler_shim({}, "s"), Args{});
}

} // namespace
} // namespace tolvex::app
