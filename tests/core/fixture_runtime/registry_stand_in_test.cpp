// The fixture Node.js from the test-dependency cache installs a package from
// a loopback registry stand-in, trusting the test CA through
// NODE_EXTRA_CA_CERTS, and never reaches the live registry. This is how the
// package-manager and tool install tests drive a real npm.

#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/stand_ins.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvex::test {
namespace {

TEST(FixtureRuntime, NpmInstallsFromTheRegistryStandIn) {
    const auto node_bin = fixture_node().parent_path();
    const auto tarball = test_dep("packages/pnpm-9.15.9.tgz");
    const TestCa ca = TestCa::create();
    HttpsServer registry(ca);
    TmpDir tmp;
    ca.write_ca(tmp / "ca.pem");

    RegistryStandIn stand_in(registry);
    stand_in.add(tarball, "pnpm", "9.15.9",
                 {{"bin", {{"pnpm", "bin/pnpm.cjs"}, {"pnpx", "bin/pnpx.cjs"}}}, {"engines", {{"node", ">=18.12"}}}});

    std::filesystem::create_directories(tmp / "project");
    std::ofstream(tmp / "project" / "package.json") << R"({"name":"p","private":true})";
    // Any request that is not for loopback goes to a proxy that is not there.
    const std::string cmd = "cd '" + (tmp / "project").string() + "' && env PATH='" + node_bin.string() +
                            ":/usr/bin:/bin' HOME='" + tmp.path().string() + "' npm_config_registry='" +
                            stand_in.url() + "' npm_config_cache='" + (tmp / "npm-cache").string() +
                            "' NODE_EXTRA_CA_CERTS='" + (tmp / "ca.pem").string() +
                            "' https_proxy=http://127.0.0.1:1 http_proxy=http://127.0.0.1:1"
                            " no_proxy=127.0.0.1 npm_config_update_notifier=false"
                            " npm install pnpm@9.x --no-audit --no-fund --ignore-scripts > '" +
                            (tmp / "npm.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << test::read_text(tmp / "npm.log");

    const auto installed = nlohmann::json::parse(
        test::read_text(tmp / "project" / "node_modules" / "pnpm" / "package.json"));
    EXPECT_EQ(installed["version"], "9.15.9");
    EXPECT_TRUE(std::filesystem::exists(tmp / "project" / "node_modules" / ".bin" / "pnpm"));
    bool fetched_tarball = false;
    for (const auto& r : registry.requests()) {
        fetched_tarball = fetched_tarball || r.target == "/pnpm/-/pnpm-9.15.9.tgz";
    }
    EXPECT_TRUE(fetched_tarball);
}

// The packed release archive, its checksum list and signature as the
// distribution-site stand-in serves them: the archive's digest is the one
// listed, and it unpacks to a runtime whose node and npm run.
TEST(FixtureRuntime, ReleaseArchiveMatchesItsChecksumList) {
    const auto node_dir = test_dep("node");
    const TestCa ca = TestCa::create();
    HttpsServer site(ca);
    const std::string base = serve_node_release(site, node_dir, "22.23.5", "x64");
    TmpDir tmp;
    ca.write_ca(tmp / "ca.pem");
    const std::string get = "curl -fsS --noproxy '*' --cacert '" + (tmp / "ca.pem").string() + "' -o '";
    for (const char* file : {"node-v22.23.5-linux-x64.tar.gz", "SHASUMS256.txt", "SHASUMS256.txt.sig"}) {
        const std::string cmd = get + (tmp / file).string() + "' '" + base + "/v22.23.5/" + file + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const std::string check = "cd '" + tmp.path().string() + "' && sha256sum -c --status SHASUMS256.txt";
    EXPECT_EQ(std::system(check.c_str()), 0);
    const std::string gpg = "export GNUPGHOME='" + (tmp / "gnupg").string() + "' && mkdir -m 700 \"$GNUPGHOME\" &&"
                            " gpg --batch --quiet --import '" + (node_dir / "test-release-key.asc").string() +
                            "' && gpg --batch --quiet --verify '" + (tmp / "SHASUMS256.txt.sig").string() + "' '" +
                            (tmp / "SHASUMS256.txt").string() + "' 2>/dev/null; ok=$?; gpgconf --kill all; exit $ok";
    EXPECT_EQ(std::system(gpg.c_str()), 0);
    const std::string run = "mkdir '" + (tmp / "rt").string() + "' && tar -xzf '" +
                            (tmp / "node-v22.23.5-linux-x64.tar.gz").string() + "' -C '" + (tmp / "rt").string() +
                            "' --strip-components=1 && '" + (tmp / "rt/bin/node").string() + "' -v > '" +
                            (tmp / "v").string() + "' && PATH='" + (tmp / "rt/bin").string() +
                            ":/usr/bin:/bin' npm -v >> '" + (tmp / "v").string() + "'";
    ASSERT_EQ(std::system(run.c_str()), 0);
    EXPECT_EQ(test::read_text(tmp / "v"), "v22.23.5\n10.9.11\n");
}

} // namespace
} // namespace tolvex::test
