// Launch errors as unit failures, the advice for a program that was found
// nowhere, and the two failures of a dev server that did not come up.

#include "core/app/errors.hpp"
#include "core/base/json.hpp"
#include "core/frameworks/dev/framework.hpp"
#include "core/node/error.hpp"
#include "core/process/types.hpp"
#include "core/projects/runtime/death_monitor.hpp"
#include "core/projects/runtime/failure_mapping.hpp"
#include "core/projects/runtime/readiness_monitor.hpp"
#include "core/toolchain/declared.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace tolvex::projects {
namespace {

using frameworks::FrameworkError;
using frameworks::PackageManager;
using units::FailureKind;
using units::InternalAction;
using units::Remediation;
using units::UnitFailure;

// Checks how launch errors, crashes and failed starts become unit failures with a kind, a message
// and remediations for the user. The mappings that may probe a port are coroutines, so small
// helpers run each one on an io context and pool of its own and hand back the finished failure;
// the others are called directly. The tests share one fixed unit id, which lets expected messages
// and retry actions be written out in full. The order of remediations is part of what is checked.
const units::UnitId kUnit = *units::UnitId::parse("11111111-1111-4111-8111-111111111111");

// The retry remediation as the code under test builds it, bound to the same unit, so whole lists
// can be compared by equality.
Remediation retry_action() {
    return Remediation::Action{"Retry", InternalAction(InternalAction::RetryUnit{kUnit}), false};
}

// A failed lookup with two searched places of different kinds, one directory and the user's PATH
// with two entries. Both show up in the expected message and diagnostic. The directory is given by
// the caller because the advice depends on what lies in it.
toolchain::Unresolved unresolved(std::string program, std::filesystem::path dir,
                                 std::optional<toolchain::Declaration> declared = std::nullopt) {
    toolchain::Unresolved u;
    u.program = std::move(program);
    u.project_dir = std::move(dir);
    u.searched = {toolchain::SearchedPlace{toolchain::SearchedPlace::Dir{"/opt/a/bin", toolchain::ToolSource::ManagedNode}},
                  toolchain::SearchedPlace{toolchain::SearchedPlace::UserPath{2}}};
    u.declared = std::move(declared);
    return u;
}

toolchain::Declaration yarn_declared(const std::filesystem::path& dir, std::optional<std::string> version) {
    return toolchain::Declaration{
        dir / "package.json", version ? "yarn@" + *version : "yarn",
        toolchain::DeclaredSpec{toolchain::DeclaredSpec::Named{version, std::nullopt, PackageManager::Yarn}},
        toolchain::DeclarationField::package_manager()};
}

// Runs the mapping to its end on a context used for this one call. `out` is declared outside the
// inner scope so that it survives the threads, which end before the pool is joined.
UnitFailure mapped(app::AppError error) {
    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    UnitFailure out;
    {
        ::tolvex::test::IoThreads runners(io, 1);
        out = runners.run(failure_mapping::map_app_error(kUnit, std::move(error), failure_mapping::PortProbe{&pool, {}}));
    }
    pool.join();
    return out;
}

TEST(ProjectFailureMapping, EachLaunchErrorGetsItsKindAndRemediations) {
    // The project has the same uuid as the unit, so the message expected in the first case can
    // name the unit's id.
    const Uuid project = kUnit.uuid();
    struct Case {
        const char* what;
        app::AppError error;
        FailureKind kind;
        bool retry;
    };
    // The two spawn errors differ only in errno. ENOENT means that the program is not there and
    // becomes BinaryMissing with its path; EACCES means that it was found but could not be run, so
    // it stays a general error with the system's text. A missing project is the one case without a
    // retry, since trying again would not bring it back.
    const Case cases[] = {
        {"not found", app::AppError::project_not_found(project),
         FailureKind::other("project lifecycle error for unit 11111111-1111-4111-8111-111111111111"), false},
        {"ports exhausted", app::AppError::process(process::ProcessError::no_ports_available(3000, 4000)),
         FailureKind::other("no ports available in range 3000..4000"), true},
        {"no node version", app::AppError::node(node::NodeError::no_version_resolved("/p")),
         FailureKind(FailureKind::BinaryMissing{"node"}), true},
        {"wrangler", app::AppError::wrangler(AnyError::message("x")), FailureKind(FailureKind::BinaryMissing{"wrangler"}),
         true},
        {"spawn ENOENT", app::AppError::process(process::ProcessError::spawn_error("/x/vite", IoError::from_errno(ENOENT))),
         FailureKind(FailureKind::BinaryMissing{"/x/vite"}), true},
        {"spawn EACCES", app::AppError::process(process::ProcessError::spawn_error("/x/vite", IoError::from_errno(EACCES))),
         FailureKind::other("process error: failed to spawn /x/vite: Permission denied (os error 13)"), true},
        {"invalid custom", app::AppError::framework(FrameworkError{FrameworkError::Other{"invalid custom dev command"}}),
         FailureKind(FailureKind::ConfigInvalid{"invalid custom dev command"}), true},
        {"unsupported", app::AppError::unsupported_framework("elm"),
         FailureKind(FailureKind::ConfigInvalid{"unsupported framework: elm"}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UnitFailure failure = mapped(c.error);
        EXPECT_EQ(failure.kind, c.kind);
        // The full list is compared, so an extra remediation fails the case just as a missing one
        // does.
        EXPECT_EQ(failure.remediations, c.retry ? std::vector<Remediation>{retry_action()} : std::vector<Remediation>{});
    }
}

TEST(ProjectFailureMapping, ToolNotFoundNamesTheSearchedPlacesAndAdvises) {
    ::tolvex::test::TmpDir dir;
    // The temporary directory is empty, and the advice follows from that: with no node_modules,
    // the likely cause is that nothing was installed yet, and the command is the one of the
    // package manager in the error.
    const UnitFailure failure = mapped(app::AppError::framework(
        FrameworkError{FrameworkError::ToolNotFound{unresolved("vite", dir.path()), PackageManager::Pnpm}}));
    EXPECT_EQ(failure.kind, FailureKind(FailureKind::BinaryMissing{"vite"}));
    EXPECT_EQ(failure.user_message, "Couldn't find vite. Tolvex looked in /opt/a/bin and your PATH (2 entries).");
    // The diagnostic carries the same places as the message, in the same order and wording, but as
    // a list.
    EXPECT_EQ(json::to_compact(failure.diagnostic),
              R"x({"program":"vite","searched":["/opt/a/bin","your PATH (2 entries)"]})x");
    ASSERT_EQ(failure.remediations.size(), 1U);
    const auto* install = failure.remediations[0].get_if<Remediation::Instruction>();
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->label, "Install this project's dependencies");
    EXPECT_EQ(install->suggested_command, std::optional<std::string>("pnpm install"));

    // The same lookup with node_modules present gives other advice. Dependencies were installed
    // and vite is not among them, so it has to be added, and no command is suggested for that.
    std::filesystem::create_directory(dir / "node_modules");
    const auto with_modules =
        failure_mapping::remediations_for_unresolved(unresolved("vite", dir.path()), PackageManager::Pnpm, kUnit);
    ASSERT_EQ(with_modules.size(), 1U);
    EXPECT_EQ(with_modules[0].get_if<Remediation::Instruction>()->label, "Add vite to this project");
    EXPECT_EQ(with_modules[0].get_if<Remediation::Instruction>()->suggested_command, std::nullopt);
}

TEST(ProjectFailureMapping, MissingPackageManagersGetInstallAdvice) {
    ::tolvex::test::TmpDir dir;
    // A package manager that is missing gets three remediations in a fixed order: an action that
    // installs it, an instruction for doing so by hand, and a retry. The declared version 4.1.0
    // appears in the label and in the explanation.
    const auto yarn = failure_mapping::remediations_for_unresolved(
        unresolved("yarn", dir.path(), yarn_declared(dir.path(), "4.1.0")), PackageManager::Yarn, kUnit);
    ASSERT_EQ(yarn.size(), 3U);
    EXPECT_EQ(yarn[0], Remediation(Remediation::Action{
                           "Install yarn 4.1.0", InternalAction(InternalAction::InstallPackageManager{kUnit}), false}));
    const auto* how = yarn[1].get_if<Remediation::Instruction>();
    ASSERT_NE(how, nullptr);
    EXPECT_EQ(how->label, "Install yarn where your shell can find it");
    EXPECT_EQ(how->explanation.rfind("This project's package.json asks for yarn 4.1.0. Tolvex searched", 0), 0U)
        << how->explanation;
    EXPECT_EQ(yarn[2], retry_action());

    // Without a declaration the action is still offered, with no version in its label.
    const auto pnpm = failure_mapping::remediations_for_unresolved(unresolved("pnpm", dir.path()), PackageManager::Pnpm, kUnit);
    ASSERT_EQ(pnpm.size(), 3U);
    EXPECT_EQ(pnpm[0].get_if<Remediation::Action>()->label, "Install pnpm");

    const auto npm = failure_mapping::remediations_for_unresolved(unresolved("npm", dir.path()), PackageManager::Npm, kUnit);
    // npm gets the instruction alone, with neither an install action nor a retry. Nothing was
    // declared, so the explanation begins with the search and does not mention package.json.
    ASSERT_EQ(npm.size(), 1U);
    EXPECT_EQ(npm[0].get_if<Remediation::Instruction>()->label, "Install npm where your shell can find it");
    EXPECT_EQ(npm[0].get_if<Remediation::Instruction>()->explanation.rfind("Tolvex searched the places", 0), 0U);
}

// A dev command's shell that exits with 127 in a project without
// node_modules is the missing dependency a launch would find, told at once
// (BinaryMissing is never retried) with the project's own install command;
// every other exit stays a crash to retry.
TEST(ProjectCrashFailures, AShellsMissingProgramWithoutNodeModulesSaysToInstallTheDependencies) {
    ::tolvex::test::TmpDir bare;
    ::tolvex::test::TmpDir installed;
    std::filesystem::create_directory(installed / "node_modules");
    // Builds the end of a run from the four things that decide its failure: project directory,
    // exit code, signal and output. The rest is the same for each call, so differences in the
    // result come from these. The output fills both text fields of the report.
    const auto crash = [](const std::filesystem::path& dir, std::optional<std::int32_t> code,
                          std::optional<std::string> signal, std::string tail) {
        RunEnd end;
        end.report = ExitReport{tail, tail, process::CapturedExit{std::move(signal), code, {}}};
        end.dev_command = DevCommand{"npm run dev -- --port 3000", DevCommandSource::DevScript};
        end.project_dir = dir;
        end.package_manager = PackageManager::Pnpm;
        boost::asio::io_context io;
        rt::BlockingPool pool{1};
        UnitFailure out;
        {
            ::tolvex::test::IoThreads runners(io, 1);
            out = runners.run(death_monitor::build_crash_failure(kUnit, std::move(end), std::chrono::seconds(1),
                                                                 failure_mapping::PortProbe{&pool, {}}));
        }
        pool.join();
        return out;
    };
    // npm's banner comes before the shell's line, so the program's name has to be taken from the
    // last line; the banner also contains the word vite.
    const std::string dash = "> site@ dev\n> vite --port 3000\n\nsh: 1: vite: not found\n";
    // All conditions for a missing dependency hold: code 127, no signal, the shell's message and
    // no node_modules. The advice is the same instruction that a failed launch would give, with
    // pnpm's command although the dev command runs npm.
    const auto missing = crash(bare.path(), 127, std::nullopt, dash);
    EXPECT_EQ(missing.kind, FailureKind(FailureKind::BinaryMissing{"vite"}));
    EXPECT_EQ(missing.user_message, "Couldn't find vite: `npm run dev -- --port 3000` exited with 127, the shell's "
                                    "answer for a program it cannot find.");
    ASSERT_EQ(missing.remediations.size(), 1U);
    EXPECT_EQ(missing.remediations[0],
              failure_mapping::install_dependencies_instruction("vite", PackageManager::Pnpm));
    EXPECT_EQ(missing.remediations[0].get_if<Remediation::Instruction>()->suggested_command,
              std::optional<std::string>("pnpm install"));

    // With node_modules, another code or a signal: a crash, retried.
    for (const auto& other : {crash(installed.path(), 127, std::nullopt, dash), crash(bare.path(), 1, std::nullopt, dash),
                              crash(bare.path(), std::nullopt, "SIGKILL", dash)}) {
        // Each of the three changes one condition and keeps the same output: node_modules exists,
        // the code is 1, or a signal ended the run. The shell's message alone is therefore not
        // enough to call the program missing.
        EXPECT_FALSE(other.kind.is<FailureKind::BinaryMissing>()) << other.user_message;
        EXPECT_EQ(other.remediations, std::vector<Remediation>{retry_action()});
    }
}

TEST(ProjectCrashFailures, TheProgramAShellCouldNotFindIsReadFromItsOwnWords) {
    // The name is the part just before "not found" or "command not found", set off by colons. The
    // last matching line wins, so "first" gives way to "second". "page not found" has no colon
    // before "not found", and a name with a space in it is rejected. Line endings may be missing
    // or be CRLF.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"sh: 1: vite: not found\n", "vite"},
        {"bash: line 1: next: command not found\r\n", "next"},
        {"sh: astro: not found", "astro"},
        {"first: not found\nsh: 1: second: not found\n", "second"},
        {"Error: page not found\n", std::nullopt},
        {"sh: 1: two words: not found\n", std::nullopt},
        {"not found", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, program] : cases) {
        EXPECT_EQ(death_monitor::program_not_found(output), program) << output;
    }
}

TEST(ProjectReadinessFailures, ExitedBeforeReadyAdviceFollowsTheDevCommandSource) {
    using readiness_monitor::exited_before_ready_failure;
    // Without a known dev command there is nothing to point at, so the retry comes first, the
    // advice stays general and the diagnostic is null.
    const auto unknown = exited_before_ready_failure(kUnit, "my app", 0, std::nullopt, "tail", std::nullopt);
    ASSERT_EQ(unknown.remediations.size(), 2U);
    EXPECT_EQ(unknown.remediations[0], retry_action());
    EXPECT_EQ(unknown.remediations[1].get_if<Remediation::Instruction>()->label, "Check the dev command");
    EXPECT_TRUE(unknown.diagnostic.is_null());

    // A custom command can be edited in the project's settings, so that action leads the list. The
    // name "my app" contains a space and is quoted in the suggested command, which makes it fit to
    // paste into a shell.
    const auto custom = exited_before_ready_failure(kUnit, "my app", 0, std::nullopt, "",
                                                    DevCommand{"npm run build", DevCommandSource::Custom});
    ASSERT_EQ(custom.remediations.size(), 3U);
    EXPECT_EQ(custom.remediations[0],
              Remediation(Remediation::Action{"Edit the dev command",
                                              InternalAction(InternalAction::EditConfigField{kUnit, "dev-command"}), false}));
    EXPECT_EQ(custom.remediations[2].get_if<Remediation::Instruction>()->suggested_command,
              std::optional<std::string>("tolvex project set 'my app' dev-command \"npm run dev\""));
    EXPECT_EQ(json::to_compact(custom.diagnostic),
              R"({"dev_command":"npm run build","dev_command_source":"custom command"})");

    // A name of blanks cannot address a project on the command line, so the suggestion uses the
    // unit's id. With a framework's default command there is no setting to edit, and the
    // instruction comes before the retry.
    const auto framework = exited_before_ready_failure(kUnit, "  ", 0, std::nullopt, "",
                                                       DevCommand{"vite", DevCommandSource::FrameworkDefault});
    EXPECT_EQ(framework.remediations[0].get_if<Remediation::Instruction>()->suggested_command,
              std::optional<std::string>(
                  "tolvex project set 11111111-1111-4111-8111-111111111111 dev-command \"<your dev server>\""));
    EXPECT_EQ(framework.remediations[1], retry_action());

    // A timeout says nothing about the dev command being wrong, so it offers the retry alone.
    const auto timeout = readiness_monitor::readiness_timeout_failure(kUnit, std::chrono::seconds(90), std::nullopt, "");
    EXPECT_EQ(timeout.remediations, std::vector<Remediation>{retry_action()});
}

} // namespace
} // namespace tolvex::projects
