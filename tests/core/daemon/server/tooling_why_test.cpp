// Explaining why a package is installed: the manager's run is bounded, gets
// exactly the project's environment, and each way it can fail is answered
// with its own text.

#include "core/daemon/server/tooling_handlers.hpp"

#include "core/process/process_test_util.hpp"
#include "core/runtime/blocking.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>

namespace tolvex::daemon::handlers::tooling {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using frameworks::PackageManager;

class ExplainDependency : public ::testing::Test {
protected:
    ExplainDependency() { fs::create_directories(project_); }

    // A manager program at `path` with the body of a shell script.
    fs::path manager_script(const std::string& body) {
        const fs::path path = tmp_ / "pm";
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    WhyRequest request(PackageManager manager, std::variant<toolchain::ToolResolution, toolchain::Unresolved> tool) {
        auto deps = dependencies::DependencyManager::with_log_sender(pool_, log_.sender());
        EXPECT_TRUE(deps);
        pm::PmInvocation invocation;
        invocation.resolved.manager = manager;
        invocation.tool = std::move(tool);
        return WhyRequest{std::move(*deps), project_, std::move(invocation),
                          {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}}, "leaf"};
    }
    static toolchain::ToolResolution at(fs::path program) {
        return toolchain::ToolResolution{std::move(program), {}, toolchain::ToolSource::ProjectBin};
    }

    Result<dependencies::DependencyWhy, std::string> explain(WhyRequest r, std::chrono::seconds limit = kWhyTimeLimit) {
        return test::block_on(io_, explain_dependency(std::move(r), limit), 60s);
    }

    test::TmpDir tmp_;
    fs::path project_ = tmp_ / "project";
    boost::asio::io_context io_;
    rt::BlockingPool pool_{1};
    test::LogSink log_;
};

TEST_F(ExplainDependency, HungManagerIsStoppedWithItsGroup) {
    const fs::path pids = tmp_ / "pids";
    const auto pm = manager_script("sleep 300 &\necho $! > " + pids.string() + "\necho $$ >> " + pids.string() +
                                   "\nwait\n");
    const auto why = explain(request(PackageManager::Npm, at(pm)), 1s);
    ASSERT_FALSE(why);
    EXPECT_EQ(why.error(), "npm why did not complete within 1s");
    std::ifstream in(pids);
    pid_t grandchild = 0;
    pid_t child = 0;
    in >> grandchild >> child;
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(test::eventually([&] { return ::kill(grandchild, 0) != 0 && ::kill(child, 0) != 0; }));
}

TEST_F(ExplainDependency, RunsInTheProjectWithExactlyItsEnvironment) {
    // npm's answer for a tree where leaf sits below mid, after a report of
    // the arguments, directory and environment the manager was given.
    const fs::path seen = tmp_ / "seen";
    const auto pm = manager_script("echo \"$* | $(pwd) | $(env | grep -v '^PWD=\\|^SHLVL=\\|^_=' | sort | tr '\\n' ' ')\" > " +
                                   seen.string() + "\n" +
                                   R"(echo '{"name":"app","version":"1.0.0","dependencies":{"mid":{"version":"2.0.0",)"
                                   R"("dependencies":{"leaf":{"version":"1.0.0","dev":true}}}}}')" "\n");
    test::write_text(project_ / "package-lock.json",
                     R"({"lockfileVersion":3,"packages":{"":{},"node_modules/leaf":{"version":"1.0.0"}}})");
    const auto why = explain(request(PackageManager::Npm, at(pm)));
    ASSERT_TRUE(why) << why.error();
    EXPECT_EQ(test::read_text(seen), "ls leaf --all --json | " + project_.string() + " | ONLY=this PATH=/usr/bin:/bin \n");
    EXPECT_EQ(why->package, "leaf");
    EXPECT_EQ(why->installed_version, "1.0.0");
    ASSERT_EQ(why->paths.size(), 1u);
    ASSERT_EQ(why->paths[0].nodes.size(), 3u);
    EXPECT_TRUE(why->paths[0].nodes[0].is_root);
    EXPECT_TRUE(why->paths[0].nodes[2].is_dev);
}

TEST_F(ExplainDependency, EachFailureIsAnsweredWithItsText) {
    toolchain::Unresolved unresolved;
    unresolved.program = "pnpm";
    unresolved.project_dir = project_;
    const fs::path gone = tmp_ / "no-such-program";
    const auto garbage = manager_script("echo 'not json'\n");
    // A broken lockfile only leaves the version out; the output decides.
    test::write_text(project_ / "pnpm-lock.yaml", ": : :\n\t[");

    auto not_found = explain(request(PackageManager::Pnpm, unresolved));
    ASSERT_FALSE(not_found);
    EXPECT_TRUE(not_found.error().starts_with("Couldn't find pnpm. Tolvex looked in ")) << not_found.error();

    auto missing = explain(request(PackageManager::Npm, at(gone)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "update failed: " + gone.string() + " was not found.");

    auto unparsable = explain(request(PackageManager::Pnpm, at(garbage)));
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().starts_with("JSON error: ")) << unparsable.error();
    EXPECT_TRUE(log_.has("[deps] why parse failed for 'leaf' in " + project_.string() + ": " + unparsable.error()));

    auto bun = explain(request(PackageManager::Bun, at(garbage)));
    ASSERT_FALSE(bun);
    EXPECT_EQ(bun.error(), "why is not supported on bun");
    const auto line = log_.find("[deps] why short-circuit for 'leaf' in " + project_.string() +
                                " (bun has no JSON `why`)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, logs::LogLevel::Info);
}

} // namespace
} // namespace tolvex::daemon::handlers::tooling
