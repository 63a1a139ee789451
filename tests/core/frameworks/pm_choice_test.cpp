#include "core/pm/pm.hpp"

#include "fixture_files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

namespace tolvex::pm {
namespace {

using test::TmpDir;
using test::write_file;
using toolchain::DeclaredSpec;

ResolvedPm choose(const std::filesystem::path& dir, std::optional<PmProject> project = std::nullopt,
                  settings::AppSettings app = {}) {
    return resolve_pm(project, dir, app, std::nullopt);
}

TEST(PmChoice, OrderOfSources) {
    TmpDir tmp;
    const auto dir = tmp / "shop";
    std::filesystem::create_directories(dir / ".git");

    // Nothing at all: npm, the built-in default.
    auto r = choose(dir);
    EXPECT_EQ(r.manager, PackageManager::Npm);
    EXPECT_EQ(r.source.describe(), "Tolvex's default");

    settings::AppSettings app;
    app.default_package_manager = PackageManager::Bun;
    EXPECT_EQ(choose(dir, std::nullopt, app).source.describe(), "app default");

    // Both bun.lockb and yarn.lock: bun.
    write_file(dir / "yarn.lock", "");
    write_file(dir / "bun.lockb", "");
    r = choose(dir, std::nullopt, app);
    EXPECT_EQ(r.manager, PackageManager::Bun);
    EXPECT_EQ(r.source.describe(), "bun.lockb");
    std::filesystem::remove(dir / "bun.lockb");

    // An unknown manager does not decide: the lockfile does.
    write_file(dir / "package.json", R"({"packageManager":"deno@2.0.0"})");
    r = choose(dir);
    EXPECT_EQ(r.manager, PackageManager::Yarn);
    EXPECT_EQ(r.source.kind, ResolutionSource::Kind::Lockfile);
    ASSERT_TRUE(r.declarations.manifest);

    // A yarnPath whose release is missing still chooses yarn.
    write_file(dir / "pnpm-lock.yaml", "");
    write_file(dir / ".yarnrc.yml", "yarnPath: .yarn/releases/yarn-4.1.0.cjs\n");
    r = choose(dir);
    EXPECT_EQ(r.manager, PackageManager::Yarn);
    EXPECT_EQ(r.source.describe(), ".yarnrc.yml");

    write_file(dir / "package.json", R"({"devEngines":{"packageManager":{"name":"pnpm","version":"9.1.0"}}})");
    r = choose(dir);
    EXPECT_EQ(r.manager, PackageManager::Pnpm);
    EXPECT_EQ(r.source.describe(), "package.json (devEngines)");

    // The project setting beats everything.
    write_file(dir / "package.json", R"({"packageManager":"yarn@4.1.0"})");
    PmProject project{"shop", {}};
    project.settings.package_manager = PackageManager::Pnpm;
    r = choose(dir, project);
    EXPECT_EQ(r.manager, PackageManager::Pnpm);
    EXPECT_EQ(r.source.describe(), "project setting (shop)");
    ASSERT_TRUE(r.declarations.manifest);
}

ResolvedPm declared(PackageManager manager, std::optional<std::string> version) {
    ResolvedPm r;
    r.manager = manager;
    r.source = ResolutionSource{ResolutionSource::Kind::Declared, "package.json", {}};
    r.declarations.manifest = toolchain::Declaration{
        "/p/package.json", "x", DeclaredSpec{DeclaredSpec::Named{std::move(version), std::nullopt, manager}},
        toolchain::DeclarationField::package_manager()};
    return r;
}

TEST(PmChoice, InstallPlans) {
    using Plan = PmInstallPlan;
    const auto running = [](const char* v) { return std::optional(RunningVersion::version(v)); };
    const auto pnpm910 = declared(PackageManager::Pnpm, "9.1.0");
    EXPECT_EQ(install_plan(pnpm910, false, running("8.15.0")),
              (Plan{Plan::InstallDeclared{{VersionWant::Kind::Exact, "9.1.0"}, {ObeyReason::Kind::Running, "8.15.0"},
                                          PackageManager::Pnpm}}));
    EXPECT_EQ(install_plan(pnpm910, false, running("9.1.0")), Plan{Plan::Nothing{}});
    EXPECT_EQ(install_plan(pnpm910, false, std::nullopt), Plan{Plan::Nothing{}});
    EXPECT_EQ(install_plan(pnpm910, false, RunningVersion::undetermined()), Plan{Plan::Nothing{}});
    EXPECT_EQ(install_plan(pnpm910, false, RunningVersion::corepack_shim()),
              (Plan{Plan::InstallDeclared{{VersionWant::Kind::Exact, "9.1.0"}, {ObeyReason::Kind::CorepackShim, {}},
                                          PackageManager::Pnpm}}));
    EXPECT_EQ(install_plan(pnpm910, true, std::nullopt),
              (Plan{Plan::InstallDeclared{{VersionWant::Kind::Exact, "9.1.0"}, {ObeyReason::Kind::NotInstalled, {}},
                                          PackageManager::Pnpm}}));
    EXPECT_EQ(install_plan(declared(PackageManager::Pnpm, "^9"), false, running("9.4.0")), Plan{Plan::Nothing{}});

    const auto odd_yarn = declared(PackageManager::Yarn, "stable-ish");
    EXPECT_EQ(install_plan(odd_yarn, false, running("1.22.0")), Plan{Plan::Nothing{}});
    EXPECT_EQ(install_plan(odd_yarn, true, std::nullopt), (Plan{Plan::InstallDefault{PackageManager::Yarn}}));

    EXPECT_EQ(install_plan(declared(PackageManager::Npm, "10.0.0"), true, std::nullopt),
              (Plan{Plan::Unavailable{"npm", PackageManager::Npm}}));
}

TEST(PmChoice, VersionJudgements) {
    EXPECT_EQ(declared_version_satisfied("9.1.0", "9.1.0"), Satisfied::Yes);
    EXPECT_EQ(declared_version_satisfied("9.1.0", "9.1.1"), Satisfied::No);
    EXPECT_EQ(declared_version_satisfied("^9", "9.4.0"), Satisfied::Yes);
    EXPECT_EQ(declared_version_satisfied("^9", "10.0.0"), Satisfied::No);
    EXPECT_EQ(declared_version_satisfied("^9", "nine"), Satisfied::CannotTell);
    EXPECT_EQ(declared_version_satisfied("whatever", "1.0.0"), Satisfied::Yes);
    EXPECT_EQ(declared_want("4.1.0"), (VersionWant{VersionWant::Kind::Exact, "4.1.0"}));
    EXPECT_EQ(declared_want("^1.22"), (VersionWant{VersionWant::Kind::Range, "^1.22"}));
    EXPECT_EQ(declared_want("stable"), std::nullopt);
}

TEST(PmChoice, YarnDialectAndCandidates) {
    TmpDir tmp;
    const auto dir = tmp / "p";
    std::filesystem::create_directories(dir / ".git");
    auto r = declared(PackageManager::Yarn, "4.1.0");
    EXPECT_EQ(pm_target_declared(r, dir, std::nullopt), PmTarget::YarnBerry);
    r = declared(PackageManager::Yarn, "1.22.19");
    EXPECT_EQ(pm_target_declared(r, dir, std::nullopt), PmTarget::YarnClassic);

    // A range starting below 2 says nothing: the lockfile decides.
    r = declared(PackageManager::Yarn, "^1.22");
    EXPECT_EQ(pm_target_declared(r, dir, std::nullopt), PmTarget::YarnClassic);
    EXPECT_EQ(yarn_candidates(PackageManager::Yarn, dir), (std::vector<std::string>{"yarn", "@yarnpkg/cli-dist"}));
    write_file(dir / "yarn.lock", "__metadata:\n  version: 8\n");
    EXPECT_EQ(pm_target_declared(r, dir, std::nullopt), PmTarget::YarnBerry);
    EXPECT_EQ(yarn_candidates(PackageManager::Yarn, dir), (std::vector<std::string>{"@yarnpkg/cli-dist", "yarn"}));
    EXPECT_EQ(yarn_candidates(PackageManager::Pnpm, dir), (std::vector<std::string>{"pnpm"}));
    EXPECT_EQ(pm_target_declared(declared(PackageManager::Bun, std::nullopt), dir, std::nullopt), PmTarget::Bun);
}

// ---- declarations that are not followed ----

std::vector<std::string> sentences(const ResolvedPm& r) {
    std::vector<std::string> out;
    for (const auto& u : unhonored_static(r)) {
        out.push_back(u.describe());
    }
    return out;
}

TEST(PmUnhonored, StaticSentences) {
    TmpDir tmp;
    const auto dir = tmp / "p";
    std::filesystem::create_directories(dir / ".git");
    write_file(dir / "package.json", R"({"packageManager":"pnpm@https://example.test/pnpm.tgz"})");
    EXPECT_EQ(sentences(choose(dir)),
              std::vector<std::string>{"package.json asks for a package manager from a URL, which Tolvex does not download."});
    PmProject project{"p", {}};
    project.settings.package_manager = PackageManager::Pnpm;
    EXPECT_TRUE(sentences(choose(dir, project)).empty());

    write_file(dir / "package.json", R"({"devEngines":{"packageManager":{"name":"deno","onFail":"ignore"}}})");
    EXPECT_TRUE(sentences(choose(dir)).empty());
    write_file(dir / "package.json", R"({"devEngines":{"packageManager":{"name":"deno"}}})");
    EXPECT_EQ(sentences(choose(dir)), std::vector<std::string>{"package.json asks for deno, which Tolvex does not run."});

    write_file(dir / "package.json", R"({"packageManager":"yarn@4.1.0"})");
    write_file(dir / ".yarnrc.yml", "yarnPath: .yarn/releases/yarn-4.1.0.cjs\n");
    EXPECT_EQ(sentences(choose(dir)),
              std::vector<std::string>{".yarnrc.yml points at .yarn/releases/yarn-4.1.0.cjs, and there is no such "
                                       "release in this project."});
    write_file(dir / "package.json", R"({"packageManager":"pnpm@9.1.0"})");
    EXPECT_TRUE(sentences(choose(dir)).empty());

    std::filesystem::remove(dir / "package.json");
    write_file(dir / ".yarnrc.yml", "yarnPath: /opt/yarn.cjs\n");
    EXPECT_EQ(sentences(choose(dir)),
              std::vector<std::string>{".yarnrc.yml points at /opt/yarn.cjs, which Tolvex will not run: a release a "
                                       "project commits is named relative to the file that names it, and this is an "
                                       "absolute path."});
    write_file(dir / ".yarnrc.yml", "yarnPath: ../yarn.cjs\n");
    EXPECT_EQ(sentences(choose(dir)),
              std::vector<std::string>{".yarnrc.yml points at ../yarn.cjs, which Tolvex will not run: the path leads "
                                       "outside the project."});

    write_file(dir / "package.json", "{");
    EXPECT_EQ(sentences(choose(dir)).front(), "Tolvex could not read the package manager package.json declares.");
}

TEST(PmUnhonored, VersionVerdicts) {
    const auto r = declared(PackageManager::Pnpm, "9.1.0");
    const auto say = [&](const RunningVersion& running) -> std::optional<std::string> {
        auto reason = version_verdict("9.1.0", running);
        if (!reason) {
            return std::nullopt;
        }
        return UnhonoredDeclaration{*r.declarations.manifest, *reason}.describe();
    };
    EXPECT_EQ(say(RunningVersion::version("8.15.0")), "package.json asks for pnpm 9.1.0, and 8.15.0 is running.");
    EXPECT_EQ(say(RunningVersion::version("9.1.0")), std::nullopt);
    EXPECT_EQ(say(RunningVersion::version("nightly")),
              "package.json asks for pnpm 9.1.0, and Tolvex could not tell which version is running.");
    EXPECT_EQ(say(RunningVersion::undetermined()),
              "package.json asks for pnpm 9.1.0, and Tolvex could not tell which version is running.");
    EXPECT_EQ(say(RunningVersion::corepack_shim()),
              "package.json asks for pnpm 9.1.0, and this pnpm is a corepack shim \xE2\x80\x94 starting this project "
              "lets corepack fetch it.");
}

// What the start's declaration report says once the running manager's
// version is known: the static sentences, then a version verdict only for
// the declaration that decided the choice, unless it asks to be ignored.
TEST(PmUnhonored, SentencesWithTheRunningVersion) {
    struct Case {
        const char* what;
        const char* package_json;  // none when null
        const char* yarnrc;        // none when null
        std::optional<PackageManager> setting;
        RunningVersion running;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"declared version differs", R"({"packageManager":"pnpm@9.1.0"})", nullptr, std::nullopt,
         RunningVersion::version("8.15.0"), {"package.json asks for pnpm 9.1.0, and 8.15.0 is running."}},
        {"declared version runs", R"({"packageManager":"pnpm@9.1.0"})", nullptr, std::nullopt,
         RunningVersion::version("9.1.0"), {}},
        {"corepack shim", R"({"packageManager":"pnpm@9.1.0"})", nullptr, std::nullopt, RunningVersion::corepack_shim(),
         {"package.json asks for pnpm 9.1.0, and this pnpm is a corepack shim \xE2\x80\x94 starting this project "
          "lets corepack fetch it."}},
        {"version unknown", R"({"packageManager":"pnpm@9.1.0"})", nullptr, std::nullopt,
         RunningVersion::undetermined(),
         {"package.json asks for pnpm 9.1.0, and Tolvex could not tell which version is running."}},
        {"devEngines range not met", R"({"devEngines":{"packageManager":{"name":"pnpm","version":"^9"}}})", nullptr,
         std::nullopt, RunningVersion::version("8.15.0"), {"package.json asks for pnpm ^9, and 8.15.0 is running."}},
        {"devEngines with onFail ignore",
         R"({"devEngines":{"packageManager":{"name":"pnpm","version":"^9","onFail":"ignore"}}})", nullptr,
         std::nullopt, RunningVersion::version("8.15.0"), {}},
        {"project setting overrides the declaration", R"({"packageManager":"pnpm@9.1.0"})", nullptr,
         PackageManager::Pnpm, RunningVersion::version("8.15.0"), {}},
        {"project setting picks another manager", R"({"packageManager":"pnpm@9.1.0"})", nullptr, PackageManager::Yarn,
         RunningVersion::version("1.22.19"), {}},
        {"URL declaration", R"({"packageManager":"pnpm@https://example.test/pnpm.tgz"})", nullptr, std::nullopt,
         RunningVersion::version("8.15.0"),
         {"package.json asks for a package manager from a URL, which Tolvex does not download."}},
        {"committed release decides", nullptr, "yarnPath: .yarn/releases/yarn-4.1.0.cjs\n", std::nullopt,
         RunningVersion::version("3.6.0"), {}},
        {"missing release and a declared version", R"({"packageManager":"yarn@4.1.0"})",
         "yarnPath: .yarn/releases/yarn-9.9.9.cjs\n", std::nullopt, RunningVersion::version("1.22.19"),
         {".yarnrc.yml points at .yarn/releases/yarn-9.9.9.cjs, and there is no such release in this project.",
          "package.json asks for yarn 4.1.0, and 1.22.19 is running."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TmpDir tmp;
        const auto dir = tmp / "p";
        std::filesystem::create_directories(dir / ".git");
        write_file(dir / ".yarn/releases/yarn-4.1.0.cjs", "// yarn\n");
        if (c.package_json != nullptr) {
            write_file(dir / "package.json", c.package_json);
        }
        if (c.yarnrc != nullptr) {
            write_file(dir / ".yarnrc.yml", c.yarnrc);
        }
        std::optional<PmProject> project;
        if (c.setting) {
            project = PmProject{"p", {}};
            project->settings.package_manager = *c.setting;
        }
        std::vector<std::string> said;
        for (const auto& u : unhonored_with_running(choose(dir, project), c.running)) {
            said.push_back(u.describe());
        }
        EXPECT_EQ(said, c.expected);
    }
}

} // namespace
} // namespace tolvex::pm
