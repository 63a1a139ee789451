#pragma once

// Loopback stand-ins for the remote services, served by an HttpsServer.
//
// RegistryStandIn: an npm registry. Each package gets an abbreviated
// packument at "/{name}" (a scoped name as "/@scope%2fname", with the
// escape in either case, and "/@scope/name") whose tarball URLs point back
// to the stand-in.
//
//   RegistryStandIn registry(server);
//   registry.add(test_dep("packages/pnpm-9.15.9.tgz"), "pnpm", "9.15.9",
//                {{"bin", {{"pnpm", "bin/pnpm.cjs"}}}});
//   ... npm_config_registry = server.url("/") ...
//
// serve_node_release: the distribution site's files for one release from
// the test-dependency cache, below "/dist/v{version}/".

#include "support/https_server.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace tolvex::test {

class RegistryStandIn {
public:
    explicit RegistryStandIn(HttpsServer& server) : server_(server) {}

    // Publishes `tarball` as `name`@`version`: the version entry carries
    // name, version, dist.tarball and dist.integrity (sha512) plus the
    // members of `manifest` (an object: bin, engines, dependencies, os, cpu,
    // hasInstallScript, ...). The first version added is "latest" unless
    // set_latest says otherwise.
    void add(const std::filesystem::path& tarball, const std::string& name, const std::string& version,
             const nlohmann::json& manifest);
    void set_latest(const std::string& name, const std::string& version);

    // The registry URL for npm_config_registry ("https://127.0.0.1:N/").
    std::string url() const;

private:
    void publish(const std::string& name);

    HttpsServer& server_;
    std::map<std::string, std::string> packuments_; // name -> JSON text
};

// The variables that make npm, pnpm and yarn 1, run by a test, use
// `registry`, trust the CA in `ca_file`, keep their caches and store below
// `home`, and reach nothing else (other addresses go to a proxy that is not there; a
// failed fetch is not retried). PATH is left to the caller.
std::map<std::string, std::string> registry_client_env(const RegistryStandIn& registry,
                                                       const std::filesystem::path& ca_file,
                                                       const std::filesystem::path& home);

// "sha512-" and the base64 SHA-512 of `bytes`: npm's integrity form.
std::string npm_integrity(const std::string& bytes);

// Serves node-v{version}-linux-{arch}.tar.gz, SHASUMS256.txt and
// SHASUMS256.txt.sig from `node_dir` (the cache's node/ directory) at
// "/dist/v{version}/...". Returns the base URL "https://127.0.0.1:N/dist".
std::string serve_node_release(HttpsServer& server, const std::filesystem::path& node_dir,
                               const std::string& version, const std::string& arch);

} // namespace tolvex::test
