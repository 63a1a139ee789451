/*
 * Checks how a wanted version and a host lead to one install shape, or to a precise reason why
 * there is none. The first tests run pick_version on documents parsed from literals, with no
 * network. The fixture's tests put documents on a local HTTPS server, then let the resolver fetch
 * them on a small blocking pool while the test thread waits for the result. Documents must be
 * served before the resolve call that reads them, and several tests then use the server's request
 * log to prove what was or was not fetched.
 */
#include "core/npm/resolve.hpp"

#include "core/npm/packument.hpp"

#include "core/runtime/blocking.hpp"

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/io_threads.hpp"
#include "support/https_server.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace tolvex::npm {
namespace {

using test::HttpsServer;
using test::TestCa;

// Node 20.11.1 lies between the ">=18" and ">=22" ranges used below, so one admits this host and
// the other refuses it.
const Host kHost20{"darwin", "arm64", {20, 11, 1}};

// A parse failure is recorded but does not stop the test: the caller gets an empty document
// instead of dereferencing an error.
Packument doc_of(std::string_view text) {
    auto doc = Packument::parse(text);
    EXPECT_TRUE(doc) << text;
    return doc ? *doc : Packument{};
}

std::optional<std::string> picked(const Packument& doc, const VersionWant& want, const std::optional<Host>& host) {
    auto entry = pick_version(doc, want, host);
    return entry ? std::optional<std::string>(entry->version) : std::nullopt;
}

TEST(NpmResolve, CandidatesAndDescriptions) {
    EXPECT_EQ(candidate_packages("yarn"), (std::vector<std::string>{"yarn", "@yarnpkg/cli-dist"}));
    // The second candidate hangs on the exact lower-case name; "Yarn" gets only itself.
    EXPECT_EQ(candidate_packages("Yarn"), std::vector<std::string>{"Yarn"});
    EXPECT_EQ(candidate_packages("pnpm"), std::vector<std::string>{"pnpm"});
    EXPECT_EQ(describe(VersionWant::latest()), "the newest published");
    EXPECT_EQ(describe(VersionWant::range("^3")), "^3");
}

TEST(NpmResolve, PickVersionTable) {
    // "junk" is a key that is no version, 1.0.0 and 1.0.0+b differ in build metadata alone, and
    // 5.0.0 carries a Node range that cannot be read, which must count as no limit.
    const Packument doc = doc_of(R"({
        "dist-tags": {"latest": "4.0.0-beta.2"},
        "versions": {
            "3.1.0": {"version": "3.1.0", "engines": {"node": ">=18"}},
            "3.2.0": {"version": "3.2.0", "engines": {"node": ">=22"}},
            "4.0.0-beta.2": {"version": "4.0.0-beta.2"},
            "1.0.0": {"version": "1.0.0"},
            "1.0.0+b": {"version": "1.0.0+b"},
            "junk": {"version": "junk"},
            "5.0.0": {"version": "5.0.0", "engines": {"node": "bogus ~~ range"}}
        }})");
    // An empty host switches the Node check off: "^3" gives 3.1.0 on Node 20 but 3.2.0 without a
    // host, since 3.2.0 wants Node 22.
    struct Case {
        VersionWant want;
        std::optional<Host> host;
        std::optional<std::string> expect;
    };
    // A range does not pick a pre-release, even when it names one itself, and an unreadable range
    // picks nothing rather than everything. An exact want skips the Node check, so 3.2.0 is
    // returned here for Node 20, and its text must equal the published version: a leading "v"
    // finds nothing.
    const Case cases[] = {
        {VersionWant::range("^3"), kHost20, "3.1.0"},
        {VersionWant::range("^3"), std::nullopt, "3.2.0"},
        {VersionWant::range("^4.0.0-beta.1"), kHost20, std::nullopt},
        {VersionWant::range("not a range ~~"), kHost20, std::nullopt},
        {VersionWant::range("~1.0.0"), kHost20, "1.0.0+b"},
        {VersionWant::exact("3.2.0"), kHost20, "3.2.0"},
        {VersionWant::exact("v3.2.0"), kHost20, std::nullopt},
        // The tag is taken even when it names a pre-release.
        {VersionWant::latest(), kHost20, "4.0.0-beta.2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(picked(doc, c.want, c.host), c.expect) << c.want.text;
    }

    // Without a usable tag: the highest stable version the host runs.
    Packument untagged = doc;
    // On Node 20 this leaves 1.0.0, 1.0.0+b, 3.1.0 and 5.0.0: 3.2.0 needs Node 22, 4.0.0-beta.2 is
    // a pre-release and "junk" is no version. The highest is 5.0.0.
    untagged.dist_tags.clear();
    EXPECT_EQ(picked(untagged, VersionWant::latest(), kHost20), "5.0.0");
    // A tag that names a version absent from the document is treated like no tag.
    untagged.dist_tags["latest"] = "9.9.9";
    EXPECT_EQ(picked(untagged, VersionWant::latest(), kHost20), "5.0.0");
    // The tagged 2.0.0 exists but wants Node 22, so the choice drops to 1.5.0, which sets no
    // limit.
    Packument too_new = doc_of(R"({"dist-tags":{"latest":"2.0.0"},"versions":{
        "2.0.0":{"version":"2.0.0","engines":{"node":">=22"}},"1.5.0":{"version":"1.5.0"}}})");
    EXPECT_EQ(picked(too_new, VersionWant::latest(), kHost20), "1.5.0");
}

// A registry stand-in serving hand-written documents, trusted through
// SSL_CERT_FILE (the document fetch uses the system's trust).
class NpmRegistryDocs : public ::testing::Test {
protected:
    // All members exist before this body runs, so SSL_CERT_FILE already names ca.pem when the file
    // is written. That is early enough, because no fetch starts before the test body.
    NpmRegistryDocs() : ca_(TestCa::create()), server_(ca_) { ca_.write_ca(tmp_ / "ca.pem"); }

    // Uses the resolver's own encoding for the path, so "@scope/tool" is served at
    // "/@scope%2ftool".
    void serve(const std::string& name, const std::string& doc) {
        server_.serve_bytes("/" + encode_package(name), doc);
    }

    // Blocks the test thread until the resolve has finished on the io threads. The base is a
    // parameter so that a test can point at a port where no registry answers.
    Result<InstallShape, NotInstallable> resolve_at(const std::string& base, const std::string& tool,
                                                    const VersionWant& want, const Host& host = kHost20) {
        return runners_.run(resolve_shape_from(pool_, base, tool, candidate_packages(tool), want, host));
    }
    Result<InstallShape, NotInstallable> resolve(const std::string& tool, const VersionWant& want,
                                                 const Host& host = kHost20) {
        return resolve_at(server_.url("/"), tool, want, host);
    }

    // Compares whole request targets in their encoded form, so callers must pass "%2f" and not a
    // slash.
    std::size_t requests_for(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            n += r.target == target ? 1 : 0;
        }
        return n;
    }

    // Order matters: members are built from top to bottom and destroyed in reverse. The server
    // needs the CA, trust_ needs the directory's path, and both the runners and the pool must be
    // gone before io_ is destroyed.
    test::TmpDir tmp_;
    TestCa ca_;
    HttpsServer server_;
    test::ScopedEnv trust_{"SSL_CERT_FILE", (tmp_ / "ca.pem").string()};
    boost::asio::io_context io_;
    // The test of the caller's pool expects exactly this many fetches at once; change both
    // together.
    rt::BlockingPool pool_{2};
    test::IoThreads runners_{io_};
};

TEST_F(NpmRegistryDocs, FetchAsksForTheInstallFormAndTellsFailuresApart) {
    serve("@scope/tool", R"({"name":"@scope/tool"})");
    // The extra slashes at the end of the base must collapse into one, as the recorded target
    // below shows.
    auto text = fetch_from(server_.url("///"), "@scope/tool");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"name":"@scope/tool"})");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/@scope%2ftool");
    bool accept = false;
    for (const auto& [name, value] : requests[0].headers) {
        accept = accept || (name == "Accept" && value == "application/vnd.npm.install-v1+json");
    }
    EXPECT_TRUE(accept);

    // The error carries the plain package name, not the encoded one.
    auto missing = fetch_from(server_.url("/"), "@scope/absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), PackumentError{PackumentError::NotFound{"@scope/absent"}});

    // A server error must stay distinct from NotFound, because a missing package only means that
    // this candidate has no versions.
    server_.serve_bytes("/broken", "oops", 500);
    auto broken = fetch_from(server_.url("/"), "broken");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(std::holds_alternative<PackumentError::Fetch>(broken.error().value));

    // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8, so the body arrives and is then
    // refused as text.
    server_.serve_bytes("/latin1", "{\"name\":\"caf\xe9\"}");
    auto latin1 = fetch_from(server_.url("/"), "latin1");
    ASSERT_FALSE(latin1);
    EXPECT_TRUE(std::holds_alternative<PackumentError::NotUtf8>(latin1.error().value));

    // With no declared length the cap can only be kept by counting the bytes received. It is
    // inclusive: 1000 bytes pass a cap of 1000 and fail one of 999.
    server_.serve_length("/big", 1000, /*declare_length=*/false);
    EXPECT_TRUE(fetch_capped(server_.url("/"), "big", 1000));
    auto over = fetch_capped(server_.url("/"), "big", 999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), PackumentError{PackumentError::TooLarge{}});
}

TEST_F(NpmRegistryDocs, YarnFallsBackToTheSecondPackage) {
    // This document is found and readable, but its only version, 1.22.22, lies outside "^4"; that
    // alone must move the search to the next candidate.
    serve("yarn", R"({"dist-tags":{"latest":"1.22.22"},"versions":{"1.22.22":{"version":"1.22.22","bin":{"yarn":"bin/yarn.js"}}}})");
    serve("@yarnpkg/cli-dist", R"({"versions":{"4.12.0":{"version":"4.12.0","bin":{"yarn":"bin/yarn.js"},
        "engines":{"node":">=18.12.0"},"dist":{"integrity":"sha512-y"}}}})");
    auto shape = resolve("yarn", VersionWant::range("^4"));
    ASSERT_TRUE(shape) << shape.error().debug();
    EXPECT_EQ(shape->value, (InstallShape{InstallShape::NodeEntry{"@yarnpkg/cli-dist", "4.12.0", "sha512-y",
                                                                   "bin/yarn.js", ">=18.12.0"}}.value));

    // The error lists every package tried, in candidate order.
    auto none = resolve("yarn", VersionWant::exact("9.0.0"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (NotInstallable{NotInstallable::NoSuchVersion{"9.0.0", {"yarn", "@yarnpkg/cli-dist"}}}));
}

TEST_F(NpmRegistryDocs, NodeTooOldAndTheOutcomesOfAnUnhelpfulRegistry) {
    serve("tool", R"({"versions":{"3.2.0":{"version":"3.2.0","bin":{"tool":"t.js"},"engines":{"node":">=22"}}}})");
    // Both wants must give this error and not NoSuchVersion. For "^3", pick_version finds nothing
    // on this host, so the error has to name the version that only its Node range rules out.
    const NotInstallable too_old{NotInstallable::NodeTooOld{"tool", "3.2.0", ">=22", "v20.11.1"}};
    auto exact = resolve("tool", VersionWant::exact("3.2.0"));
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error(), too_old);
    auto range = resolve("tool", VersionWant::range("^3"));
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error(), too_old);

    // A 404 from every candidate means no such version, not an unreachable registry.
    auto all_404 = resolve("nothing-here", VersionWant::latest());
    ASSERT_FALSE(all_404);
    EXPECT_EQ(all_404.error(),
              (NotInstallable{NotInstallable::NoSuchVersion{"the newest published", {"nothing-here"}}}));

    // An array where an object belongs makes the document unreadable, and that is reported as an
    // unreachable registry.
    serve("garbled", R"({"versions":[]})");
    auto garbled = resolve("garbled", VersionWant::latest());
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error(), NotInstallable{NotInstallable::RegistryUnreachable{}});

    const std::string closed = fmt::format("https://127.0.0.1:{}/", test::free_port());
    auto unreachable = resolve_at(closed, "tool", VersionWant::latest());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), NotInstallable{NotInstallable::RegistryUnreachable{}});
}

TEST_F(NpmRegistryDocs, FetchesOnlyPlatformPackagesPinnedToTheChosenVersion) {
    // Only dependencies whose spec equals the chosen 2.0.0 are worth a request: "^2.0.0" and
    // "1.0.0" are dropped unasked. "@t/gone" is pinned correctly and so costs one request, but its
    // document lacks 2.0.0 and yields no candidate.
    serve("tool", R"({"dist-tags":{"latest":"2.0.0"},"versions":{"2.0.0":{"version":"2.0.0","bin":{"tool":"t.js"},
        "optionalDependencies":{"@t/darwin-arm64":"2.0.0","@t/ranged":"^2.0.0","@t/old":"1.0.0","@t/gone":"2.0.0"}}}})");
    serve("@t/darwin-arm64", R"({"versions":{"2.0.0":{"version":"2.0.0","os":["darwin"],"cpu":["arm64"],
        "bin":{"tool":"bin/tool"}}}})");
    // Served with a fitting os on purpose, so that zero requests can only come from its ranged
    // spec.
    serve("@t/ranged", R"({"versions":{"2.0.0":{"version":"2.0.0","os":["darwin"]}}})");
    serve("@t/gone", R"({"versions":{"1.0.0":{"version":"1.0.0","os":["darwin"]}}})");

    auto shape = resolve("tool", VersionWant::latest());
    ASSERT_TRUE(shape) << shape.error().debug();
    EXPECT_EQ(shape->value,
              (InstallShape{InstallShape::PlatformPackage{"@t/darwin-arm64", "2.0.0", std::nullopt, {"bin/tool"}}}.value));
    // Read the counts before the second resolve below, which sends requests of its own.
    EXPECT_EQ(requests_for("/@t%2franged"), 0u);
    EXPECT_EQ(requests_for("/@t%2fold"), 0u);
    EXPECT_EQ(requests_for("/@t%2fgone"), 1u);

    // On a Linux host the darwin build does not qualify: the entry runs.
    auto linux_shape = resolve("tool", VersionWant::latest(), Host{"linux", "x64", {20, 11, 1}});
    ASSERT_TRUE(linux_shape);
    EXPECT_TRUE(std::holds_alternative<InstallShape::NodeEntry>(linux_shape->value));
}

// The platform documents are fetched by the pool the caller gives, never by
// threads of their own: with two pool threads, two fetches at most.
TEST_F(NpmRegistryDocs, PlatformPackagesAreFetchedOnTheCallersPool) {
    nlohmann::json optional = nlohmann::json::object();
    for (int i = 0; i < 6; ++i) {
        const std::string name = "@t/p" + std::to_string(i);
        optional[name] = "2.0.0";
        // A gated answer is held until open_gates, which keeps each fetch in flight long enough to
        // be counted.
        server_.gate("/" + encode_package(name), R"({"versions":{"2.0.0":{"version":"2.0.0","os":["linux"]}}})");
    }
    serve("tool", nlohmann::json{{"dist-tags", {{"latest", "2.0.0"}}},
                                 {"versions",
                                  {{"2.0.0", {{"version", "2.0.0"}, {"bin", {{"tool", "t.js"}}},
                                              {"optionalDependencies", optional}}}}}}
                      .dump());
    // Runs on another thread because resolve blocks until the gates open, and this thread has to
    // open them.
    auto resolving = std::async(std::launch::async, [this] { return resolve("tool", VersionWant::latest()); });
    ASSERT_TRUE(test::eventually([&] { return server_.gated_in_flight() == 2; }));
    // Gives a third fetch time to show up; without the pause the peak could be read too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server_.most_gated_in_flight(), 2u);
    server_.open_gates();
    (void)resolving.get();
    // One request for the tool and one for each of the six platform packages.
    EXPECT_EQ(server_.requests().size(), 7u);
}

} // namespace
} // namespace tolvex::npm
