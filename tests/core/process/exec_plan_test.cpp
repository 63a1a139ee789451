/*
 * Checks how a command is turned into an ExecPlan and what happens when the plan is carried out.
 * The planner reads runtimes and project settings from in-memory fakes, while programs and
 * directories are real files in a temporary directory. A test changes the fakes, builds a request
 * and a context, calls plan_exec, then inspects the variant inside the plan: Managed,
 * SteppedAside, or an error instead of a plan. The fakes keep their state between plans of one
 * test, so later steps depend on what earlier steps set or reset. The last tests call exec_replace
 * directly, in a forked child where success is expected.
 */
#include "core/process/exec_plan.hpp"

#include "core/process/exec.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tolvex::exec {
namespace {

namespace fs = std::filesystem;
using node::NodeVersion;

// Omitted parts are zero, so v(20) is exactly 20.0.0 and not "any 20".
NodeVersion v(std::uint32_t major, std::uint32_t minor = 0, std::uint32_t patch = 0) { return {major, minor, patch}; }

// The Node.js manager over a list of runtimes kept in memory. A request is
// an exact "a.b.c" or a major "a"; the resolution walks the override, the
// project's pin and the default, then takes the newest runtime.
class FakeNodeManager final : public NodeManagerView {
public:
    // The order is the test's duty: both the major match and the newest-runtime fallback take the
    // first fitting element without sorting.
    std::vector<InstalledNode> installed; // newest first
    // While set, this wins over the installed list, so a test must reset it before it can reach
    // later steps.
    std::optional<NodeError> list_error;
    std::optional<NodeError> resolve_error;
    std::vector<NodeVersion> broken; // listed, but their directory is gone
    // The project settings that pin a version, and the pin.
    std::optional<std::pair<projects::ProjectSettings, std::string>> project_pin;

    Result<std::vector<InstalledNode>, NodeError> list_installed() const override {
        if (list_error) {
            return Err(*list_error);
        }
        return installed;
    }

    std::optional<InstalledNode> get_installed(const NodeVersion& version) const override {
        // Checked before the installed list, so a version can be listed and resolved and still
        // have no install here. That gap is what the BrokenInstall case needs.
        if (std::find(broken.begin(), broken.end(), version) != broken.end()) {
            return std::nullopt;
        }
        for (const auto& i : installed) {
            if (i.version == version) {
                return i;
            }
        }
        return std::nullopt;
    }

    Result<std::optional<NodeVersion>, NodeError> resolve_spec_installed(
        std::string_view spec, const std::vector<InstalledNode>& list) const override {
        // A spec that does not parse is an error, while one that parses but matches nothing is a
        // success holding an empty optional. The strict request test relies on the two staying
        // apart.
        auto parsed = NodeVersion::from_str(spec);
        if (!parsed) {
            return Err(NodeError(parsed.error()));
        }
        // The dot decides how much is compared: "20" matches 20.11.1 by its major, while "20.11.1"
        // has to be equal in all three parts.
        const bool major_only = spec.find('.') == std::string_view::npos;
        for (const auto& i : list) {
            if (major_only ? i.version.major == parsed->major : i.version == *parsed) {
                return std::optional<NodeVersion>(i.version);
            }
        }
        return std::optional<NodeVersion>();
    }

    Result<NodeResolution, NodeError> resolve_node_version_detailed(
        const fs::path& cwd, const std::optional<std::string>& env_node_version, const projects::ProjectSettings& project,
        const settings::AppSettings& app, const std::vector<InstalledNode>& list) const override {
        if (resolve_error) {
            return Err(*resolve_error);
        }
        NodeResolution out;
        // Returns true only for a pin that an installed runtime satisfies. An absent pin leaves no
        // trace; a pin that fails is recorded with its tier, so the caller can tell "nothing
        // pinned" from "pinned but not installed".
        auto try_tier = [&](const std::optional<std::string>& pin, std::uint8_t tier) -> bool {
            if (!pin) {
                return false;
            }
            auto found = resolve_spec_installed(*pin, list);
            // A parse error and an empty match are treated alike here: both make the pin
            // unsatisfied and let the next tier try.
            if (found && found->has_value()) {
                out.version = **found;
                out.tier = tier;
                return true;
            }
            // The parsed form is kept when there is one, otherwise the raw text, so even a
            // malformed pin can be reported.
            auto spec = node::VersionSpec::parse(*pin);
            out.unsatisfied.push_back(
                {spec ? node::PinValue{*spec} : node::PinValue{*pin}, tier});
            return false;
        };
        std::optional<std::string> pinned;
        // Settings are compared by value, so the pin takes effect only if the caller passes on the
        // very settings registered for the directory.
        if (project_pin && project_pin->first == project) {
            pinned = project_pin->second;
        }
        // Short-circuiting gives the precedence: the first satisfied tier ends the search. Pins
        // recorded before it stay in unsatisfied, so with a project pin "22" and a default "18"
        // the result is 18.19.0 at tier 4, with 22 at tier 1 still listed.
        if (try_tier(env_node_version, 0) || try_tier(pinned, 1) || try_tier(app.default_node_version, 4)) {
            return out;
        }
        // Has to come before front() below, which needs a non-empty list.
        if (list.empty()) {
            return Err(NodeError::no_version_resolved(cwd));
        }
        out.version = list.front().version;
        out.tier = kNewestInstalledTier;
        return out;
    }
};

class FakeProjects final : public ProjectRegistryView {
public:
    std::vector<std::pair<fs::path, projects::ProjectSettings>> projects;

    std::optional<projects::ProjectSettings> settings_at(const fs::path& dir) const override {
        // Looks for this one directory and does not climb to its parents: settings stored for
        // "proj" are not found from "proj/src".
        for (const auto& [path, settings] : projects) {
            if (path_env::paths_equal(path, dir)) {
                return settings;
            }
        }
        return std::nullopt;
    }
};

// Creates missing parents, writes the content and sets mode 0744. The stream is a temporary,
// closed at the end of its statement, so the content is on file and no writer is left open before
// the file can be executed.
void make_executable(const fs::path& p, std::string_view content = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Each test gets a new fixture, so changes to the fakes do not leak into other tests. Both
// runtimes exist on disk from the start, but node_.installed is empty until a test fills it;
// without that step a plan steps aside with NoManagedNode.
class ExecPlanning : public ::testing::Test {
protected:
    ExecPlanning() {
        data_ = tmp_ / "data";
        user_bin_ = tmp_ / "usr" / "bin";
        // Only the user's directory has "tool", not the runtimes, so requests for it show the PATH
        // lookup on its own.
        make_executable(user_bin_ / "tool");
        node20_ = {v(20, 11, 1), tmp_ / "data" / "runtimes" / "node" / "v20.11.1"};
        node18_ = {v(18, 19, 0), tmp_ / "data" / "runtimes" / "node" / "v18.19.0"};
        make_executable(node20_.path / "bin" / "node");
        make_executable(node18_.path / "bin" / "node");
    }

    // Built anew for each plan, after the test has changed the fakes or app_. Tests that need an
    // extra CA file set extra_ca on the result.
    ExecContext context(EnvMap env) {
        return ExecContext{node_, projects_, app_, data_, std::move(env), system_resolver, std::nullopt};
    }

    EnvMap user_env(std::string path) { return {{"PATH", std::move(path)}, {"HOME", "/home/u"}, {"LANG", "C"}}; }

    // An empty cwd becomes the temporary directory, which is why relative programs and empty PATH
    // entries resolve there. No Node.js version is requested unless the test sets node_version
    // itself.
    ExecRequest request(std::string program, fs::path cwd = {}) {
        return ExecRequest{std::move(program), {"--flag"}, cwd.empty() ? tmp_.path() : cwd, std::nullopt, std::nullopt};
    }

    test::TmpDir tmp_;
    fs::path data_;
    fs::path user_bin_;
    InstalledNode node20_;
    InstalledNode node18_;
    FakeNodeManager node_;
    FakeProjects projects_;
    settings::AppSettings app_;
};

// A depth counts only if the whole value is a decimal number, with at most one leading plus, that
// fits 32 bits. Everything else reads as 0, the same as an unset variable.
TEST(ExecPlan, CurrentDepthTable) {
    struct Case {
        std::optional<std::string> value;
        std::uint32_t depth;
    };
    // The limits sit side by side: 4294967295 is the largest 32-bit value and is kept, while
    // 4294967296 gives 0 instead of wrapping or saturating. Spaces on either side also spoil the
    // number.
    const Case cases[] = {
        {std::nullopt, 0}, {"", 0},   {"7", 7},           {"+7", 7},          {"abc", 0},
        {"-1", 0},         {"+", 0},  {" 7", 0},          {"7 ", 0},          {"99999999999", 0},
        {"4000000000", 4000000000u},  {"4294967295", 4294967295u},            {"4294967296", 0},
        {"++1", 0},        {"0x10", 0},
    };
    for (const auto& c : cases) {
        EnvMap env;
        if (c.value) {
            env["TOLVEX_EXEC_DEPTH"] = *c.value;
        }
        EXPECT_EQ(current_depth(env), c.depth) << c.value.value_or("(unset)");
    }
}

// The depth splits plans into three bands: 7 is still managed, 8 to 31 step aside as Nested, and
// from 32 on planning fails.
TEST_F(ExecPlanning, DepthGuard) {
    node_.installed = {node20_};
    // The values stand on both sides of each limit, plus one far above to show that the guard is
    // "at least 32" and not "equal to 32".
    for (std::string depth : {"7", "8", "31", "32", "4000000000"}) {
        auto env = user_env(user_bin_.string());
        env["TOLVEX_EXEC_DEPTH"] = depth;
        auto plan = plan_exec(request("tool"), context(env));
        const auto d = std::stoull(depth);
        if (d >= 32) {
            ASSERT_FALSE(plan) << depth;
            EXPECT_EQ(plan.error().kind(), ExecError::Kind::ExecLoopDetected);
            // The text names the limit, not the depth found, so it reads "32 times" for 4000000000
            // too.
            EXPECT_EQ(plan.error().display(),
                      "Tolvex detected an exec loop — it re-entered its own shim 32 times. A shim from a previous "
                      "install is probably still on PATH. Run `tolvex uninstall-shims` to remove Tolvex from your "
                      "PATH.");
            EXPECT_EQ(plan.error().debug(), "ExecLoopDetected");
            continue;
        }
        ASSERT_TRUE(plan) << depth;
        if (d == 7) {
            EXPECT_TRUE(plan->is_managed());
        } else {
            auto* aside = std::get_if<ExecPlan::SteppedAside>(&plan->value);
            ASSERT_NE(aside, nullptr) << depth;
            EXPECT_EQ(aside->reason, (StepAsideReason{StepAsideReason::Nested{static_cast<std::uint32_t>(d)}}));
        }
        // The child gets the depth plus one: a plan made at 31 passes on "32", which the next plan
        // refuses, and so a loop ends. config() is called on an rvalue, so neither the plan nor
        // the pointer into it is used afterwards.
        EXPECT_EQ(std::move(*plan).config().env.at("TOLVEX_EXEC_DEPTH"), std::to_string(d + 1));
    }
    // With the variable unset the depth counts as 0, so the first child receives "1".
    auto fresh = plan_exec(request("tool"), context(user_env(user_bin_.string())));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::move(*fresh).config().env.at("TOLVEX_EXEC_DEPTH"), "1");
}

TEST_F(ExecPlanning, ManagedPlanPutsTheRuntimeFirstAndDropsTheShimDirectories) {
    node_.installed = {node20_, node18_};
    make_executable(data_ / "shims" / "node");
    make_executable(data_ / "bin" / "node");
    make_executable(user_bin_ / "node");
    // The shim directories stand before and after the user's directory, and each holds a "node",
    // so a filter that only looked at the first entry would fail here.
    const std::string path = (data_ / "shims").string() + ":" + user_bin_.string() + ":" + (data_ / "bin").string();
    auto ctx = context(user_env(path));
    ctx.extra_ca = tmp_ / "corp.pem";
    auto plan = plan_exec(request("node"), ctx);
    ASSERT_TRUE(plan);
    auto* managed = std::get_if<ExecPlan::Managed>(&plan->value);
    ASSERT_NE(managed, nullptr);
    EXPECT_EQ(managed->version, v(20, 11, 1));
    // Nothing is pinned, so taking the newest runtime is the normal choice and not a fallback.
    EXPECT_FALSE(managed->fallback);
    const auto& config = managed->config;
    // The user's own copy stays as second candidate, behind the runtime's, for exec_replace to try
    // if the first is refused.
    EXPECT_EQ(config.candidates, (std::vector<fs::path>{node20_.path / "bin" / "node", user_bin_ / "node"}));
    // argv0 is the name as requested, not the path of the candidate that was found.
    EXPECT_EQ(config.argv0, "node");
    EXPECT_EQ(config.args, (std::vector<std::string>{"--flag"}));
    EXPECT_EQ(config.cwd, tmp_.path());
    // Neither the lookup nor the child sees the shim directories: the
    // child's own tool calls go to the real programs, not back through us.
    EXPECT_EQ(config.env.at("PATH"), (node20_.path / "bin").string() + ":" + user_bin_.string());
    EXPECT_EQ(config.env.at("NODE_EXTRA_CA_CERTS"), (tmp_ / "corp.pem").string());
    EXPECT_EQ(config.env.at("LANG"), "C");
}

// Stepping aside changes less than a managed plan: no runtime directory is put on PATH. The shim
// directories still have to go, or the lookup would find the shim again, and the extra CA file is
// still passed on.
TEST_F(ExecPlanning, SteppedAsidePlanDropsBothShimDirectories) {
    make_executable(data_ / "shims" / "tool");
    make_executable(data_ / "bin" / "tool");
    const std::string path = (data_ / "shims").string() + ":" + (data_ / "bin").string() + ":" + user_bin_.string();
    auto ctx = context(user_env(path));
    ctx.extra_ca = tmp_ / "corp.pem";
    auto plan = plan_exec(request("tool"), ctx);
    ASSERT_TRUE(plan);
    auto* aside = std::get_if<ExecPlan::SteppedAside>(&plan->value);
    ASSERT_NE(aside, nullptr);
    // The fake's list was never filled, hence this reason.
    EXPECT_EQ(aside->reason, (StepAsideReason{StepAsideReason::NoManagedNode{}}));
    EXPECT_EQ(aside->config.candidates, (std::vector<fs::path>{user_bin_ / "tool"}));
    EXPECT_EQ(aside->config.env.at("PATH"), user_bin_.string());
    EXPECT_EQ(aside->config.env.at("NODE_EXTRA_CA_CERTS"), (tmp_ / "corp.pem").string());
    EXPECT_EQ(aside->config.env.at("HOME"), "/home/u");
    EXPECT_EQ(aside->config.env.at("LANG"), "C");
}

TEST_F(ExecPlanning, LookupRules) {
    const auto other_bin = tmp_ / "opt" / "bin";
    make_executable(other_bin / "tool");
    // Both copies, in PATH order.
    auto both = plan_exec(request("tool"), context(user_env(other_bin.string() + ":" + user_bin_.string())));
    ASSERT_TRUE(both);
    // All matches are kept rather than the first alone, and their order decides which one is tried
    // first.
    EXPECT_EQ(std::move(*both).config().candidates, (std::vector<fs::path>{other_bin / "tool", user_bin_ / "tool"}));

    // A program with "/" is taken relative to the working directory.
    make_executable(tmp_ / "scripts" / "run");
    // PATH plays no part for such a name, so there is exactly one candidate, below the request's
    // working directory.
    auto relative = plan_exec(request("scripts/run"), context(user_env(user_bin_.string())));
    ASSERT_TRUE(relative);
    EXPECT_EQ(std::move(*relative).config().candidates, (std::vector<fs::path>{tmp_ / "scripts" / "run"}));

    // An empty entry means the working directory.
    make_executable(tmp_ / "local-tool");
    // The two colons in a row make the empty entry: usr/bin, then the working directory, then
    // /nonexistent. Only the second holds the program.
    auto empty_entry = plan_exec(request("local-tool"), context(user_env(user_bin_.string() + "::/nonexistent")));
    ASSERT_TRUE(empty_entry);
    auto config = std::move(*empty_entry).config();
    EXPECT_EQ(config.candidates, (std::vector<fs::path>{tmp_ / "local-tool"}));
    // The entries pass through as written: the empty one is not replaced by a path, and the
    // missing directory is not dropped.
    EXPECT_EQ(config.env.at("PATH"), user_bin_.string() + "::/nonexistent");

    // A program found nowhere is no planning error. The plan carries an empty candidate list,
    // which exec_replace later reports as a command not found.
    auto none = plan_exec(request("no-such-tool"), context(user_env(user_bin_.string())));
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::move(*none).config().candidates.empty());
}

// A version asked for in the request must be met or planning fails, even though 18.19.0 is there
// to fall back to. A project pin is treated more gently, as the next test shows.
TEST_F(ExecPlanning, ExplicitNodeVersionIsStrict) {
    node_.installed = {node18_};
    auto req = request("node");
    req.node_version = "20";
    auto missing = plan_exec(req, context(user_env(user_bin_.string())));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ExecError::Kind::VersionNotInstalled);
    EXPECT_EQ(missing.error().display(), "Node.js 20 is not installed. Run `tolvex node install 20` first.");

    // Text that is no version is a Node error wrapping the parse error, not VersionNotInstalled,
    // so the user is not told to install "abc".
    req.node_version = "abc";
    auto bad = plan_exec(req, context(user_env(user_bin_.string())));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ExecError::Kind::Node);
    EXPECT_EQ(bad.error().display(), "node error: failed to parse version string: abc");
    ASSERT_NE(bad.error().cause(), nullptr);

    req.node_version = "18";
    auto ok = plan_exec(req, context(user_env(user_bin_.string())));
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<ExecPlan::Managed>(ok->value).version, v(18, 19, 0));
}

TEST_F(ExecPlanning, APinNotInstalledFallsBackToTheNewestWithTheExactProjectOnly) {
    node_.installed = {node20_, node18_};
    projects::ProjectSettings pinned;
    // Sets these settings apart from default-constructed ones. The fake compares by value, so with
    // equal settings the pin could also apply where no project is registered.
    pinned.custom_subdomain = "pinned-project";
    projects_.projects.push_back({tmp_ / "proj", pinned});
    node_.project_pin = {{pinned, "22"}};
    fs::create_directories(tmp_ / "proj" / "src");

    auto at_root = plan_exec(request("node", tmp_ / "proj"), context(user_env(user_bin_.string())));
    ASSERT_TRUE(at_root);
    const auto& managed = std::get<ExecPlan::Managed>(at_root->value);
    EXPECT_EQ(managed.version, v(20, 11, 1));
    // The pin "22" matches neither runtime, so the newest, 20.11.1, runs and the plan reports what
    // was missed: major 22 at tier 1.
    EXPECT_EQ(managed.fallback, (UnsatisfiedPin{node::PinValue{node::VersionSpec::major_only(22)}, 1}));

    auto inside = plan_exec(request("node", tmp_ / "proj" / "src"), context(user_env(user_bin_.string())));
    ASSERT_TRUE(inside);
    // The same runtime is chosen as at the root, but without a fallback: the subdirectory is not
    // the registered path, so the pin was never consulted.
    EXPECT_FALSE(std::get<ExecPlan::Managed>(inside->value).fallback);

    // A pin that is honoured leaves no fallback, even when an earlier one failed.
    app_.default_node_version = "18";
    // The pin 22 fails at tier 1 again, then the default 18 is met at tier 4. Only a resolution
    // that ends at the newest runtime reports the failed pin.
    auto honoured = plan_exec(request("node", tmp_ / "proj"), context(user_env(user_bin_.string())));
    ASSERT_TRUE(honoured);
    const auto& m = std::get<ExecPlan::Managed>(honoured->value);
    EXPECT_EQ(m.version, v(18, 19, 0));
    EXPECT_FALSE(m.fallback);
}

// Trouble with the installs themselves must not stop the user's command, so it steps aside to the
// program on PATH. Trouble while resolving the version is returned as an error.
TEST_F(ExecPlanning, UnreadableOrBrokenInstallsStepAside) {
    node_.list_error = NodeError::io(IoError::other("runtimes unreadable"));
    auto unreadable = plan_exec(request("tool"), context(user_env(user_bin_.string())));
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(std::get<ExecPlan::SteppedAside>(unreadable->value).reason,
              (StepAsideReason{StepAsideReason::InstallsUnreadable{"IO error: runtimes unreadable"}}));

    // Needed before the next case: with list_error still set, planning would step aside before it
    // reached the resolver.
    node_.list_error.reset();
    node_.installed = {node20_};
    // A version file that cannot be read is that file's error, not the
    // installs'.
    node_.resolve_error = NodeError::io(IoError::os_with_message(EISDIR, "couldn't read /p/.nvmrc: Is a directory"));
    auto resolve = plan_exec(request("tool"), context(user_env(user_bin_.string())));
    ASSERT_FALSE(resolve);
    EXPECT_EQ(resolve.error().display(), "node error: IO error: couldn't read /p/.nvmrc: Is a directory");

    node_.resolve_error.reset();
    // The runtime stays in the list and is resolved as 20.11.1; only the later get_installed call
    // finds nothing. The reason therefore names a version.
    node_.broken = {node20_.version};
    auto broken = plan_exec(request("tool"), context(user_env(user_bin_.string())));
    ASSERT_TRUE(broken);
    auto& aside = std::get<ExecPlan::SteppedAside>(broken->value);
    EXPECT_EQ(aside.reason, (StepAsideReason{StepAsideReason::BrokenInstall{v(20, 11, 1)}}));
    EXPECT_EQ(aside.config.candidates, (std::vector<fs::path>{user_bin_ / "tool"}));
}

TEST(ExecPlan, NodeEnvironment) {
    InstalledNode n{v(20), "/rt/v20.0.0"};
    // The runtime's directory is already on this PATH, spelled with a trailing slash. It moves to
    // the front and the old entry goes, so it does not appear twice.
    auto env = build_node_env_from(n, std::string("/usr/bin:/rt/v20.0.0/bin/:/bin"), std::nullopt);
    EXPECT_EQ(env, (EnvMap{{"PATH", "/rt/v20.0.0/bin:/usr/bin:/bin"}}));
    // Without a PATH the result is the runtime's directory alone, with no trailing colon, since
    // that would add an empty entry meaning the working directory.
    EXPECT_EQ(build_node_env_from(n, std::nullopt, fs::path("/ca.pem")),
              (EnvMap{{"NODE_EXTRA_CA_CERTS", "/ca.pem"}, {"PATH", "/rt/v20.0.0/bin"}}));
    EXPECT_EQ(build_node_env_from(n, std::string(""), std::nullopt).at("PATH"), "/rt/v20.0.0/bin");
    // Unlike build_node_env_from, which returns just the variables it sets, this one starts from a
    // whole environment and keeps the rest, here X.
    auto full = build_exec_env_from(n, {{"PATH", "/usr/bin"}, {"X", "1"}}, std::nullopt);
    EXPECT_EQ(full, (EnvMap{{"PATH", "/rt/v20.0.0/bin:/usr/bin"}, {"X", "1"}}));
}

// display() gives the sentence for the user, debug() the kind with its fields. Both are compared
// in full, so any change of wording has to be made here as well.
TEST(ExecPlan, ErrorTexts) {
    EXPECT_EQ(ExecError::command_not_found("npx").display(), "`npx` was not found on PATH.");
    EXPECT_EQ(ExecError::command_not_found("npx").debug(), "CommandNotFound { command: \"npx\" }");
    EXPECT_EQ(ExecError::version_not_installed("20").debug(), "VersionNotInstalled { version: \"20\" }");
    auto failed = ExecError::exec_failed(IoError::from_errno(EACCES));
    EXPECT_EQ(failed.display(), "exec failed: Permission denied (os error 13)");
    ASSERT_NE(failed.cause(), nullptr);
    EXPECT_EQ(failed.cause()->display(), "Permission denied (os error 13)");
    EXPECT_EQ(ExecError::project(AnyError::message("projects.json broken")).display(),
              "project error: projects.json broken");
    EXPECT_EQ(ExecError::settings(AnyError::message("bad")).display(), "settings error: bad");
    EXPECT_EQ(ExecError::node(NodeError::no_version_resolved("/p")).display(),
              "node error: no node version resolved for project at /p");
    // An error that wraps no other has a null cause, so callers must check before following it.
    EXPECT_EQ(ExecError::exec_loop_detected().cause(), nullptr);
}

// exec_replace returns only on failure, since success replaces the process. These two cases cannot
// succeed, so they can run without a fork.
TEST(ExecReplace, FailuresComeBack) {
    ExecConfig none;
    none.argv0 = "tool";
    EXPECT_EQ(exec_replace(none).display(), "`tool` was not found on PATH.");

    // A candidate that is gone by the time it is run gives ExecFailed with the system's error,
    // unlike the empty list above, which gives the not-found text.
    ExecConfig missing;
    missing.argv0 = "tool";
    missing.candidates = {"/no/such/tool"};
    auto e = exec_replace(missing);
    EXPECT_EQ(e.kind(), ExecError::Kind::ExecFailed);
    EXPECT_EQ(e.display(), "exec failed: No such file or directory (os error 2)");
}

TEST(ExecReplace, PermissionDeniedPassesToTheNextCandidate) {
    test::TmpDir dir;
    // Refused even for root: the script's interpreter has no execute bit.
    std::ofstream(dir / "interp") << "not a program\n";
    // The script itself may be executed, but its interpreter may not, so the exec fails with
    // EACCES and the next candidate has to be tried.
    make_executable(dir / "a" / "tool", "#!" + (dir / "interp").string() + "\n");
    fs::create_directories(dir / "b");
    fs::create_symlink(test::kTestChildPath, dir / "b" / "tool");
    fs::create_directories(dir / "work");

    int fds[2];
    // Both ends close on a successful exec. The copy made on descriptor 1 does not inherit that
    // flag, so the new program can still write to the pipe.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // A successful exec_replace would replace the test runner itself, so it happens in a child.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ExecConfig config;
        config.candidates = {dir / "a" / "tool", dir / "b" / "tool"};
        config.argv0 = "tool";
        config.args = {"env", "cwd"};
        config.cwd = dir / "work";
        config.env = {{"TOLVEX_EXEC_DEPTH", "1"}};
        // Reached again only if both candidates failed. The message then goes into the pipe and
        // the exit code is 2, or 3 if even the write fails. _exit skips the exit handlers and
        // stdio buffers copied from the parent.
        auto error = exec_replace(std::move(config));
        std::string text = error.display() + "\n";
        if (::write(1, text.data(), text.size()) < 0) {
            ::_exit(3);
        }
        ::_exit(2);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    // Reads until end of file, which comes only because the parent has closed its own write end.
    // Draining before waitpid also keeps a child with much output from blocking on a full pipe.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // The count of one shows that the program gets exactly config.env, with nothing inherited from
    // the test process.
    EXPECT_EQ(out, "env:TOLVEX_EXEC_DEPTH=1\nenvcount=1\ncwd=" + (dir / "work").string() + "\n");
}

} // namespace
} // namespace tolvex::exec
