#include "support/stand_ins.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvex::test {

namespace {

std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + p.string());
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

std::string npm_integrity(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha512(), nullptr);
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return "sha512-" + b64;
}

void RegistryStandIn::add(const std::filesystem::path& tarball, const std::string& name,
                          const std::string& version, const nlohmann::json& manifest) {
    const auto slash = name.find('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string tarball_path = "/" + name + "/-/" + base + "-" + version + ".tgz";
    server_.serve_file(tarball_path, tarball);

    nlohmann::json doc = packuments_.count(name)
                             ? nlohmann::json::parse(packuments_[name])
                             : nlohmann::json{{"name", name}, {"dist-tags", {{"latest", version}}},
                                              {"versions", nlohmann::json::object()}};
    nlohmann::json entry = manifest.is_object() ? manifest : nlohmann::json::object();
    entry["name"] = name;
    entry["version"] = version;
    entry["dist"] = {{"tarball", server_.url(tarball_path)}, {"integrity", npm_integrity(read_bytes(tarball))}};
    doc["versions"][version] = entry;
    packuments_[name] = doc.dump();
    publish(name);
}

void RegistryStandIn::set_latest(const std::string& name, const std::string& version) {
    auto doc = nlohmann::json::parse(packuments_.at(name));
    doc["dist-tags"]["latest"] = version;
    packuments_[name] = doc.dump();
    publish(name);
}

void RegistryStandIn::publish(const std::string& name) {
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/vnd.npm.install-v1+json"}};
    server_.serve_bytes("/" + name, packuments_[name], 200, headers);
    if (const auto slash = name.find('/'); name.starts_with('@') && slash != std::string::npos) {
        for (const char* escaped : {"%2f", "%2F"}) { // clients differ in the case of the escape
            server_.serve_bytes("/" + name.substr(0, slash) + escaped + name.substr(slash + 1), packuments_[name], 200,
                                headers);
        }
    }
}

std::string RegistryStandIn::url() const { return server_.url("/"); }

std::map<std::string, std::string> registry_client_env(const RegistryStandIn& registry,
                                                       const std::filesystem::path& ca_file,
                                                       const std::filesystem::path& home) {
    return {
        {"HOME", home.string()},
        {"npm_config_registry", registry.url()},
        {"npm_config_cache", (home / "npm-cache").string()},
        {"npm_config_store_dir", (home / "pnpm-store").string()},
        // yarn 1 run as root keeps its cache below /usr/local/share otherwise.
        {"YARN_CACHE_FOLDER", (home / "yarn-cache").string()},
        {"npm_config_update_notifier", "false"},
        {"npm_config_audit", "false"},
        {"npm_config_fund", "false"},
        {"npm_config_fetch_retries", "0"},
        {"NODE_EXTRA_CA_CERTS", ca_file.string()},
        {"https_proxy", "http://127.0.0.1:1"},
        {"http_proxy", "http://127.0.0.1:1"},
        {"HTTPS_PROXY", "http://127.0.0.1:1"},
        {"HTTP_PROXY", "http://127.0.0.1:1"},
        {"no_proxy", "127.0.0.1"},
        {"NO_PROXY", "127.0.0.1"},
    };
}

std::string serve_node_release(HttpsServer& server, const std::filesystem::path& node_dir,
                               const std::string& version, const std::string& arch) {
    const std::string dir = "/dist/v" + version + "/";
    const std::string archive = "node-v" + version + "-linux-" + arch + ".tar.gz";
    for (const std::string& file : {archive, std::string("SHASUMS256.txt"), std::string("SHASUMS256.txt.sig")}) {
        if (!std::filesystem::exists(node_dir / file)) {
            throw std::runtime_error("test dependency missing: " + (node_dir / file).string() +
                                     " (run scripts/fetch-test-deps)");
        }
        server.serve_file(dir + file, node_dir / file);
    }
    return server.url("/dist");
}

} // namespace tolvex::test
