// A project's dependencies listed with installed versions from its lockfile
// and wanted and latest versions from a loopback registry stand-in.

#include "core/base/json.hpp"
#include "core/dependencies/manager.hpp"
#include "core/dependencies/version_rules.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime_thread.hpp"

#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <future>

namespace tolvex::dependencies {
namespace {

using namespace std::chrono_literals;

TEST(VersionRules, WantedLatestAndOutdated) {
    // Holds an equal pair, 2.0.0 and v2.0.0, and one entry that is no version at all, which has to
    // be passed over without spoiling the result.
    const std::vector<std::string> versions = {"1.0.0", "1.0.1", "2.0.0", "v2.0.0", "junk"};
    EXPECT_EQ(compute_latest_version(versions), "v2.0.0"); // the later of equal versions, as written
    // ^1.0.0 admits 1.0.0 and 1.0.1 but stops before 2.0.0, so the highest match is 1.0.1.
    EXPECT_EQ(compute_wanted_version("^1.0.0", versions), "1.0.1");
    // A valid range that nothing in the list matches gives the same empty answer as the specifiers
    // below, which are not ranges.
    EXPECT_EQ(compute_wanted_version("~3", versions), std::nullopt);
    for (const char* not_a_range : {"latest", "workspace:*", "npm:other@^1", "file:../x", "git+https://h/x.git"}) {
        EXPECT_EQ(compute_wanted_version(not_a_range, versions), std::nullopt) << not_a_range;
    }
    EXPECT_EQ(compute_latest_version(std::vector<std::string>{}), std::nullopt);

    struct Case {
        std::optional<std::string> installed, target;
        bool outdated;
    };
    // A prerelease sorts below its own release but above earlier ones: 2.0.0-beta.1 is behind
    // 2.0.0 yet ahead of 1.9.0. When either side is absent or does not parse as a version, the
    // answer is false, not an error.
    const std::vector<Case> cases = {
        {"1.0.0", "1.0.1", true},        {"1.0.1", "1.0.1", false},
        {"2.0.0-beta.1", "1.9.0", false}, {"2.0.0-beta.1", "2.0.0", true},
        {"abc1234", "1.0.0", false},     {"link:../x", "1.0.0", false},
        {std::nullopt, "1.0.0", false},  {"1.0.0", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_version_outdated(c.installed, c.target), c.outdated)
            << c.installed.value_or("-") << " < " << c.target.value_or("-");
    }
}

TEST(DependencyRows, SortSafeUpdatesThenOutdatedThenName) {
    auto row = [](std::string name, bool safe, bool outdated) {
        DependencyInfo info;
        info.name = std::move(name);
        info.has_safe_update = safe;
        info.is_outdated = outdated;
        return info;
    };
    // Two rows share the name a but differ in flags, so they must end up apart: the flags are
    // compared before the name.
    std::vector<DependencyInfo> rows = {row("z", false, false), row("b", false, true), row("c", true, true),
                                        row("a", false, false), row("a", true, false)};
    sort_dependency_rows(rows);
    std::vector<std::string> order;
    for (const auto& r : rows) {
        // Marks a safe update with + and an outdated row with !, so one string shows all the keys
        // the sort uses.
        order.push_back(r.name + (r.has_safe_update ? "+" : "") + (r.is_outdated ? "!" : ""));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c+!", "a+", "b!", "a", "z"}));
}

// Builds a registry document for the given versions, which must not be empty because the first one
// becomes the latest tag. Tests list the lowest version first, so a tag that were trusted blindly
// would show up as a wrong latest version.
std::string packument(const std::vector<std::string>& versions) {
    nlohmann::json doc = {{"name", "x"}, {"dist-tags", {{"latest", versions.front()}}}, {"versions", nlohmann::json::object()}};
    for (const auto& v : versions) {
        doc["versions"][v] = {{"version", v}, {"dist", {{"tarball", "https://127.0.0.1/x.tgz"}}}};
    }
    return doc.dump();
}

// Gives each test its own project directory, TLS server, clock and threads. Members are destroyed
// in reverse order, so runners_ goes first, while the io context, pool and server it may still be
// using exist; keep it last. server_ is built from ca_ and must follow it.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        // The CA file has to exist before manager() points SSL_CERT_FILE at it.
        ca_.write_ca(tmp_ / "ca.pem");
        project_ = tmp_ / "project";
        std::filesystem::create_directories(project_);
    }

    DependencyManager manager(std::string base) {
        // The variable is set only until this function returns, so the CA must be picked up while
        // the manager is being built.
        test::ScopedEnv trust("SSL_CERT_FILE", (tmp_ / "ca.pem").string());
        // The manager gets a pointer to the fixture's clock, so moving clock_ later also ages the
        // cache of a manager already built.
        auto built = DependencyManager::with_optional_log_sender(pool_, std::nullopt, {std::move(base), &clock_});
        EXPECT_TRUE(built);
        return std::move(*built);
    }

    void write(const std::string& name, const std::string& text) { std::ofstream(project_ / name) << text; }

    // The manifest and the lockfile are read on the blocking pool, never on
    // a thread that runs tasks.
    std::vector<DependencyInfo> list(const DependencyManager& m) {
        // The counter is not reset between listings, so only its change across this one is
        // compared.
        const auto before = rt::blocking_steps_on_runtime_threads().count;
        auto rows = runners_.run(m.get_dependencies(project_, std::nullopt, {}));
        const auto steps = rt::blocking_steps_on_runtime_threads();
        EXPECT_EQ(steps.count, before) << "blocking work on a runtime thread: " << steps.last;
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(rows) << rows.error().display();
        return rows ? *rows : std::vector<DependencyInfo>{};
    }

    std::size_t requests_for(const std::string& target) const {
        std::size_t n = 0;
        // Compares the target exactly as the server recorded it, so a scoped package has to be
        // asked for in its encoded form, with %2f.
        for (const auto& r : server_.requests()) {
            n += r.target == target ? 1 : 0;
        }
        return n;
    }

    test::TmpDir tmp_;
    std::filesystem::path project_;
    test::TestCa ca_ = test::TestCa::create();
    test::HttpsServer server_{ca_};
    test::FakeClock clock_;
    boost::asio::io_context io_;
    // More threads than fetches may be in flight: the bound is the manager's.
    rt::BlockingPool pool_{16};
    test::IoThreads runners_{io_};
};

TEST_F(Listing, RowsCarryLockfileAndRegistryVersions) {
    // shared stands in both sections and must give one row for each. pre has no lockfile entry, so
    // its installed version stays empty.
    write("package.json", R"({"dependencies":{"react":"^1.0.0","@scope/ui":"latest","shared":"^2.0.0"},
                             "devDependencies":{"vite":"workspace:*","shared":"^2.0.0","pre":"^1.0.0"}})");
    write("package-lock.json", R"({"lockfileVersion":3,"packages":{"":{},
        "node_modules/react":{"version":"1.0.0"},"node_modules/@scope/ui":{"version":"3.0.0"},
        "node_modules/shared":{"version":"2.1.0"},"node_modules/vite":{"version":"1.0.0"}}})");
    // The latest tag here says 1.0.0, yet 1.0.1 is expected: the latest version comes from
    // comparing the list. 1.1.0-beta.1 is higher still but is passed over as a prerelease.
    server_.serve_bytes("/react", packument({"1.0.0", "1.1.0-beta.1", "1.0.1"}));
    // The slash inside a scoped name is sent as %2f, so the name stays a single path segment.
    server_.serve_bytes("/@scope%2fui", packument({"3.0.0", "3.2.0"}));
    server_.serve_bytes("/shared", packument({"2.1.0"}));
    server_.serve_bytes("/vite", packument({"1.0.0", "2.0.0"}));
    // With prereleases only, neither a wanted nor a latest version exists.
    server_.serve_bytes("/pre", packument({"1.0.0-rc.1", "1.0.0-rc.2"}));

    const auto rows = list(manager(server_.url("")));
    const json::Value actual = json::write<json::Value>(rows);
    // react comes first as the only safe update, then the outdated @scope/ui and vite, then the
    // rest by name, with Production before Development for the two shared rows. vite is outdated
    // because 1.0.0 is below 2.0.0, but workspace:* is no range, so it has no wanted version and
    // no safe update.
    const auto expected = nlohmann::json::parse(R"([
      {"name":"react","kind":"Production","required_version":"^1.0.0","installed_version":"1.0.0",
       "wanted_version":"1.0.1","latest_version":"1.0.1","is_outdated":true,"has_safe_update":true},
      {"name":"@scope/ui","kind":"Production","required_version":"latest","installed_version":"3.0.0",
       "wanted_version":null,"latest_version":"3.2.0","is_outdated":true,"has_safe_update":false},
      {"name":"vite","kind":"Development","required_version":"workspace:*","installed_version":"1.0.0",
       "wanted_version":null,"latest_version":"2.0.0","is_outdated":true,"has_safe_update":false},
      {"name":"pre","kind":"Development","required_version":"^1.0.0","installed_version":null,
       "wanted_version":null,"latest_version":null,"is_outdated":false,"has_safe_update":false},
      {"name":"shared","kind":"Production","required_version":"^2.0.0","installed_version":"2.1.0",
       "wanted_version":"2.1.0","latest_version":"2.1.0","is_outdated":false,"has_safe_update":false},
      {"name":"shared","kind":"Development","required_version":"^2.0.0","installed_version":"2.1.0",
       "wanted_version":"2.1.0","latest_version":"2.1.0","is_outdated":false,"has_safe_update":false}])");
    EXPECT_EQ(actual, expected) << actual.dump(1);

    // Starts true and is cleared for good by the first request without the abbreviated Accept
    // header.
    bool abbreviated = true;
    for (const auto& r : server_.requests()) {
        bool accept = false;
        for (const auto& [name, value] : r.headers) {
            accept = accept || (name == "Accept" && value == "application/vnd.npm.install-v1+json");
        }
        abbreviated = abbreviated && accept;
    }
    EXPECT_TRUE(abbreviated);
    EXPECT_EQ(requests_for("/@scope%2fui"), 1u);
}

TEST_F(Listing, NothingIsFetchedWithoutRows) {
    const auto m = manager(server_.url(""));
    // list() also checks that the call succeeded, so a missing, empty or broken manifest counts as
    // a project without dependencies, not as an error.
    EXPECT_TRUE(list(m).empty()); // no package.json
    write("package.json", R"({"name":"p","scripts":{"dev":"vite"}})");
    EXPECT_TRUE(list(m).empty());
    write("package.json", "{broken");
    EXPECT_TRUE(list(m).empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Listing, LockfileErrorsEndTheListingBeforeAnyFetch) {
    write("package.json", R"({"dependencies":{"react":"^1.0.0"}})");
    write("package-lock.json", "{not json");
    const auto m = manager(server_.url(""));
    // Calls the manager directly because list() would record the expected error as a test failure.
    auto rows = runners_.run(m.get_dependencies(project_, std::nullopt, {}));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), DependencyError::Kind::Json);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Listing, RegistryTroubleLeavesRowsWithoutRegistryVersionsAndCachesNothing) {
    // Three kinds of trouble: broken answers with status 500, gone has no document set up, and
    // junk returns JSON whose version entry lacks the usual fields.
    write("package.json", R"({"dependencies":{"broken":"^1.0.0","gone":"^1.0.0","junk":"^1.0.0"}})");
    write("package-lock.json", R"({"packages":{"node_modules/broken":{"version":"1.0.0"}}})");
    server_.serve_bytes("/broken", "oops", 500);
    server_.serve_bytes("/junk", R"({"versions":{"1.0.0":{"nope":1}}})");
    const auto m = manager(server_.url(""));
    // The rounds are one minute apart, well inside the hour for which a good list is reused. A
    // second request in round two therefore shows that the failure was not cached.
    for (int round = 1; round <= 2; ++round) {
        const auto rows = list(m);
        ASSERT_EQ(rows.size(), 3u);
        for (const auto& row : rows) {
            EXPECT_EQ(row.latest_version, std::nullopt) << row.name;
            EXPECT_EQ(row.wanted_version, std::nullopt) << row.name;
            EXPECT_FALSE(row.is_outdated || row.has_safe_update) << row.name;
        }
        // With no flags set the rows sort by name, so index 0 is broken, the one package in the
        // lockfile.
        EXPECT_EQ(rows[0].installed_version, "1.0.0");
        EXPECT_EQ(requests_for("/broken"), static_cast<std::size_t>(round));
        EXPECT_EQ(requests_for("/junk"), static_cast<std::size_t>(round));
        clock_.set_utc_now(clock_.utc_now() + 1min);
    }

    // Nothing listens on the registry's port at all.
    const auto unreachable = manager("https://127.0.0.1:9");
    const auto rows = list(unreachable);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].latest_version, std::nullopt);
}

TEST_F(Listing, VersionListsAreReusedForAnHour) {
    write("package.json", R"({"dependencies":{"react":"^1.0.0"}})");
    server_.serve_bytes("/react", packument({"1.0.0"}));
    const auto m = manager(server_.url(""));
    const auto copy = m; // clones share the cache
    EXPECT_EQ(list(m).at(0).latest_version, "1.0.0");
    EXPECT_EQ(requests_for("/react"), 1u);

    server_.serve_bytes("/react", packument({"1.0.0", "1.5.0"}));
    // The server already offers 1.5.0, but at 59 minutes the copy still answers 1.0.0 from the
    // list that m fetched.
    clock_.set_utc_now(clock_.utc_now() + 59min);
    EXPECT_EQ(list(copy).at(0).latest_version, "1.0.0");
    EXPECT_EQ(requests_for("/react"), 1u);

    // 61 minutes after the first fetch: asked again.
    clock_.set_utc_now(clock_.utc_now() + 2min);
    EXPECT_EQ(list(m).at(0).latest_version, "1.5.0");
    EXPECT_EQ(requests_for("/react"), 2u);
}

TEST_F(Listing, AtMostTenFetchesAreInFlight) {
    nlohmann::json deps = nlohmann::json::object();
    for (int i = 0; i < 25; ++i) {
        const std::string name = "pkg" + std::to_string(i);
        deps[name] = "^1.0.0";
        // A gated path holds its answer back until open_gates(), so fetches pile up and can be
        // counted.
        server_.gate("/" + name, packument({"1.0.0"}));
    }
    write("package.json", nlohmann::json{{"dependencies", deps}}.dump());
    const auto m = manager(server_.url(""));
    // The listing cannot finish while the gates are closed, so it runs on another thread and
    // leaves this one free to open them.
    auto listing = std::async(std::launch::async, [&] { return list(m); });
    // All 25 start at once; only 10 may reach the registry before one ends.
    ASSERT_TRUE(test::eventually([&] { return server_.gated_in_flight() == 10; }));
    server_.open_gates();
    const auto rows = listing.get();
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows.back().latest_version, "1.0.0");
    // The wait above saw 10 at one moment only; the recorded peak shows that the count did not
    // pass 10 later either.
    EXPECT_EQ(server_.most_gated_in_flight(), 10u);
    EXPECT_EQ(server_.requests().size(), 25u);
}

} // namespace
} // namespace tolvex::dependencies
