// The fixture Node.js from the test-dependency cache installs a package from
// a loopback registry stand-in, trusting the test CA through
// NODE_EXTRA_CA_CERTS, and never reaches the live registry. This is how the
// package-manager and tool install tests drive a real npm.

#include "support/https_server.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvex::test {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sha512_integrity(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha512(), nullptr);
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return "sha512-" + b64;
}

TEST(FixtureRuntime, NpmInstallsFromTheRegistryStandIn) {
    const auto node_bin = fixture_node().parent_path();
    const auto tarball = test_dep("packages/pnpm-9.15.9.tgz");
    const TestCa ca = TestCa::create();
    HttpsServer registry(ca);
    TmpDir tmp;
    ca.write_ca(tmp / "ca.pem");

    const std::string bytes = read_file(tarball);
    nlohmann::json packument = {
        {"name", "pnpm"},
        {"dist-tags", {{"latest", "9.15.9"}}},
        {"versions",
         {{"9.15.9",
           {{"name", "pnpm"},
            {"version", "9.15.9"},
            {"bin", {{"pnpm", "bin/pnpm.cjs"}, {"pnpx", "bin/pnpx.cjs"}}},
            {"engines", {{"node", ">=18.12"}}},
            {"dist",
             {{"tarball", registry.url("/pnpm/-/pnpm-9.15.9.tgz")}, {"integrity", sha512_integrity(bytes)}}}}}}},
    };
    registry.serve_bytes("/pnpm", packument.dump(), 200, {{"Content-Type", "application/json"}});
    registry.serve_file("/pnpm/-/pnpm-9.15.9.tgz", tarball);

    std::filesystem::create_directories(tmp / "project");
    std::ofstream(tmp / "project" / "package.json") << R"({"name":"p","private":true})";
    // Any request that is not for loopback goes to a proxy that is not there.
    const std::string cmd = "cd '" + (tmp / "project").string() + "' && env PATH='" + node_bin.string() +
                            ":/usr/bin:/bin' HOME='" + tmp.path().string() + "' npm_config_registry='" +
                            registry.url("/") + "' npm_config_cache='" + (tmp / "npm-cache").string() +
                            "' NODE_EXTRA_CA_CERTS='" + (tmp / "ca.pem").string() +
                            "' https_proxy=http://127.0.0.1:1 http_proxy=http://127.0.0.1:1"
                            " no_proxy=127.0.0.1 npm_config_update_notifier=false"
                            " npm install pnpm@9.x --no-audit --no-fund --ignore-scripts > '" +
                            (tmp / "npm.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(tmp / "npm.log");

    const auto installed = nlohmann::json::parse(
        read_file(tmp / "project" / "node_modules" / "pnpm" / "package.json"));
    EXPECT_EQ(installed["version"], "9.15.9");
    EXPECT_TRUE(std::filesystem::exists(tmp / "project" / "node_modules" / ".bin" / "pnpm"));
    bool fetched_tarball = false;
    for (const auto& r : registry.requests()) {
        fetched_tarball = fetched_tarball || r.target == "/pnpm/-/pnpm-9.15.9.tgz";
    }
    EXPECT_TRUE(fetched_tarball);
}

} // namespace
} // namespace tolvex::test
