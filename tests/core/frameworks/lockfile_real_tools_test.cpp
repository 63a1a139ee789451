// The yarn, pnpm and bun lockfile readers against the managers themselves:
// real yarn 1, yarn 4, pnpm 9 and bun from the test cache install a small project from
// the registry stand-in, and what the reader takes from the lockfile they
// write matches what each manager lists for the project. The project
// depends on two majors of one package (one direct, one below another
// dependency), so the lockfile holds two entries for that name and only the
// direct one is what the project has installed at its top.

#include "core/dependencies/lockfile.hpp"
#include "core/frameworks/lockfile.hpp"
#include "core/runtime/blocking.hpp"

#include "fixture_files.hpp"
#include "pm_real_tools.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/stand_ins.hpp"
#include "support/tar_gz.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvex::dependencies {
namespace {

namespace fs = std::filesystem;

// A program and the arguments it runs with.
using ToolArgv = std::pair<fs::path, std::vector<std::string>>;

constexpr const char* kRealToolsManifest = R"({
  "name": "realproj",
  "private": true,
  "dependencies": {"alpha": "^2.0.0", "beta": "^1.0.0", "@fixture/gamma": "^1.0.0"}
})";

class LockfileRealTools : public ::testing::Test {
protected:
    LockfileRealTools() : ca_(test::TestCa::create()), server_(ca_), registry_(server_) {
        ca_.write_ca(tmp_ / "ca.pem");
        publish("alpha", "1.0.0", nlohmann::json::object());
        publish("alpha", "2.0.0", nlohmann::json::object());
        publish("beta", "1.0.0", {{"alpha", "^1.0.0"}});
        publish("@fixture/gamma", "1.0.0", {{"alpha", "^2.0.0"}});
        env_ = test::registry_client_env(registry_, tmp_ / "ca.pem", tmp_ / "home");
        env_["PATH"] = (test::test_dep("node/runtime/bin")).string() + ":/usr/bin:/bin";
    }

    // A package of only its manifest, published to the stand-in.
    void publish(const std::string& name, const std::string& version, const nlohmann::json& dependencies) {
        const nlohmann::json manifest = {{"name", name}, {"version", version}, {"dependencies", dependencies}};
        const fs::path tarball = tmp_ / "tarballs" / (std::to_string(tarballs_++) + ".tgz");
        fs::create_directories(tarball.parent_path());
        ASSERT_TRUE(test::make_tar_gz(tarball, {{"package/package.json", test::TarEntry::File, manifest.dump()}}));
        registry_.add(tarball, name, version, {{"dependencies", dependencies}});
    }

    // `node <package>/<script>` for a packed package manager from the cache.
    ToolArgv package_program(const std::string& tgz, const std::string& dir, const std::string& script) {
        const fs::path unpacked = tmp_ / "tools" / dir;
        fs::create_directories(unpacked);
        test::run_tool({"/bin/tar", {"-xzf", test::test_dep("packages/" + tgz).string(), "-C", unpacked.string(),
                                     "--strip-components=1"}},
                       env_, tmp_.path());
        return {test::fixture_node(), {(unpacked / script).string()}};
    }

    static ToolArgv with_args(ToolArgv program, std::initializer_list<std::string> args) {
        program.second.insert(program.second.end(), args);
        return program;
    }

    fs::path new_project(const std::string& name) {
        const fs::path dir = tmp_ / name;
        test::write_file(dir / "package.json", kRealToolsManifest);
        return dir;
    }

    test::TmpDir tmp_;
    test::TestCa ca_;
    test::HttpsServer server_;
    test::RegistryStandIn registry_;
    std::map<std::string, std::string> env_;
    int tarballs_ = 0;
};

// name@version as the managers list it: the version follows the last "@".
std::pair<std::string, std::string> split_name_version(const std::string& entry) {
    const auto at = entry.rfind('@');
    if (at == std::string::npos || at == 0) {
        return {entry, ""};
    }
    return {entry.substr(0, at), entry.substr(at + 1)};
}

void add_yarn_list_nodes(const nlohmann::json& nodes, test::ManagerListing& out) {
    for (const auto& node : nodes) {
        if (node.value("shadow", false)) {
            continue; // a pointer to an entry listed elsewhere, named by its range
        }
        const auto [name, version] = split_name_version(node.at("name").get<std::string>());
        out.installed.insert(name + "@" + version);
        if (node.contains("children")) {
            add_yarn_list_nodes(node["children"], out);
        }
    }
}

// Each line of a tool's output that holds JSON, parsed.
template <typename Visit>
void for_each_json_line(const std::string& text, const Visit& visit) {
    std::size_t from = 0;
    while (from < text.size()) {
        const auto end = std::min(text.find('\n', from), text.size());
        if (end > from) {
            visit(nlohmann::json::parse(text.substr(from, end - from)));
        }
        from = end + 1;
    }
}

// `yarn list --json` of yarn 1: a tree of "name@version" nodes whose roots
// are the packages at the top of node_modules.
test::ManagerListing yarn_list_listing(const std::string& text, const nlohmann::json& manifest) {
    test::ManagerListing listed;
    for_each_json_line(text, [&](const nlohmann::json& doc) {
        if (doc.value("type", "") != "tree") {
            return; // progress, warnings
        }
        const auto& trees = doc.at("data").at("trees");
        add_yarn_list_nodes(trees, listed);
        for (const auto& tree : trees) {
            const auto [name, version] = split_name_version(tree.at("name").get<std::string>());
            if (manifest.at("dependencies").contains(name)) {
                listed.direct[name] = version;
            }
        }
    });
    return listed;
}

// `yarn info --json` of yarn 4: one JSON object a line, its "value" a
// locator (name@npm:1.0.0, or the project's own name@workspace:.).
test::ManagerListing yarn_info_listing(const std::string& direct_text, const std::string& all_text) {
    test::ManagerListing listed;
    const auto each = [](const std::string& text, const auto& visit) {
        for_each_json_line(text, [&](const nlohmann::json& entry) {
            const auto locator = entry.at("value").get<std::string>();
            if (locator.find("@workspace:") == std::string::npos) {
                visit(locator.substr(0, locator.find('@', 1)), entry.at("children").at("Version").get<std::string>());
            }
        });
    };
    each(direct_text, [&](const std::string& name, const std::string& version) { listed.direct[name] = version; });
    each(all_text,
         [&](const std::string& name, const std::string& version) { listed.installed.insert(name + "@" + version); });
    return listed;
}

// `bun pm ls --all`: a drawn tree of name@version lines under a heading
// line; the roots ("├── " or "└── " at the margin) are the top of
// node_modules.
test::ManagerListing bun_ls_listing(const std::string& text, const nlohmann::json& manifest) {
    test::ManagerListing listed;
    std::size_t from = text.find('\n'); // the heading names the project
    while (from != std::string::npos && from < text.size()) {
        const auto end = std::min(text.find('\n', from + 1), text.size());
        const std::string line = text.substr(from + 1, end - from - 1);
        from = end;
        const auto entry_at = line.find("── ");
        if (entry_at == std::string::npos) {
            continue;
        }
        const auto [name, version] = split_name_version(line.substr(entry_at + std::string_view("── ").size()));
        listed.installed.insert(name + "@" + version);
        const bool root = line.starts_with("├── ") || line.starts_with("└── ");
        if (root && manifest.at("dependencies").contains(name)) {
            listed.direct[name] = version;
        }
    }
    return listed;
}

TEST_F(LockfileRealTools, ClassicLockfileReaderAgreesWithYarnList) {
    const auto yarn = package_program("yarn-1.22.22.tgz", "yarn1", "bin/yarn.js");
    const fs::path project = new_project("classic");
    test::run_tool(with_args(yarn, {"install", "--non-interactive", "--no-progress"}), env_, project);
    ASSERT_TRUE(fs::exists(project / "yarn.lock"));
    EXPECT_FALSE(frameworks::is_yarn_berry(project));

    const auto listed = yarn_list_listing(test::run_tool(with_args(yarn, {"list", "--json"}), env_, project),
                                          nlohmann::json::parse(kRealToolsManifest));
    EXPECT_TRUE(listed.installed.contains("alpha@1.0.0")); // beta's own copy
    auto from_lock = parse_lock_file(project, frameworks::PackageManager::Yarn);
    ASSERT_TRUE(from_lock) << from_lock.error().display();
    test::expect_reader_agrees(*from_lock, listed, project);
    EXPECT_EQ(from_lock->size(), 3u);
}

TEST_F(LockfileRealTools, BerryLockfileReaderAgreesWithYarnInfo) {
    const auto yarn = package_program("yarnpkg-cli-dist-4.12.0.tgz", "yarn4", "bin/yarn.js");
    const fs::path project = new_project("berry");
    std::string server = registry_.url();
    server.pop_back(); // the registry without its trailing slash
    env_["YARN_NPM_REGISTRY_SERVER"] = server;
    env_["YARN_HTTPS_CA_FILE_PATH"] = (tmp_ / "ca.pem").string();
    env_["YARN_NODE_LINKER"] = "node-modules";
    env_["YARN_ENABLE_TELEMETRY"] = "0";
    env_["YARN_ENABLE_GLOBAL_CACHE"] = "0";
    env_["YARN_ENABLE_PROGRESS_BARS"] = "0";
    test::write_file(project / "yarn.lock", ""); // the project root, not a directory above it
    test::run_tool(with_args(yarn, {"install"}), env_, project);
    ASSERT_TRUE(frameworks::is_yarn_berry(project));

    const auto listed = yarn_info_listing(test::run_tool(with_args(yarn, {"info", "--json"}), env_, project),
                                          test::run_tool(with_args(yarn, {"info", "-AR", "--json"}), env_, project));
    EXPECT_TRUE(listed.installed.contains("alpha@1.0.0")); // beta's own copy
    auto from_lock = parse_lock_file(project, frameworks::PackageManager::Yarn);
    ASSERT_TRUE(from_lock) << from_lock.error().display();
    test::expect_reader_agrees(*from_lock, listed, project);
    EXPECT_EQ(from_lock->size(), 4u); // the project itself is an entry too
}

TEST_F(LockfileRealTools, PnpmLockfileReaderPrefersTheProjectsOwnCopy) {
    const auto pnpm = package_program("pnpm-9.15.9.tgz", "pnpm9", "bin/pnpm.cjs");
    const fs::path project = new_project("pnpm");
    test::run_tool(with_args(pnpm, {"install"}), env_, project);
    ASSERT_TRUE(fs::exists(project / "pnpm-lock.yaml"));

    const auto listed = nlohmann::json::parse(
        test::run_tool(with_args(pnpm, {"ls", "--json", "--depth", "Infinity"}), env_, project));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
    const auto listing = test::ls_json_listing(listed[0]);
    EXPECT_TRUE(listing.installed.contains("alpha@1.0.0")); // beta's own copy
    auto from_lock = parse_lock_file(project, frameworks::PackageManager::Pnpm);
    ASSERT_TRUE(from_lock) << from_lock.error().display();
    test::expect_reader_agrees(*from_lock, listing, project);
}

TEST_F(LockfileRealTools, BunLockfileReaderAgreesWithBunPmLs) {
    const ToolArgv bun = {test::test_dep("bun/bin/bun"), {}};
    const auto manifest = nlohmann::json::parse(kRealToolsManifest);

    const fs::path project = new_project("bun");
    test::run_tool(with_args(bun, {"install"}), env_, project);
    ASSERT_TRUE(fs::exists(project / "bun.lock"));
    const auto listed = bun_ls_listing(test::run_tool(with_args(bun, {"pm", "ls", "--all"}), env_, project), manifest);
    EXPECT_TRUE(listed.installed.contains("alpha@1.0.0")); // beta's own copy
    auto from_lock = parse_lock_file(project, frameworks::PackageManager::Bun);
    ASSERT_TRUE(from_lock) << from_lock.error().display();
    test::expect_reader_agrees(*from_lock, listed, project);

    // Only the binary lockfile: the versions come from bun's own listing.
    const fs::path binary = new_project("bun-binary");
    test::write_file(binary / "bunfig.toml", "[install]\nsaveTextLockfile = false\n");
    test::run_tool(with_args(bun, {"install"}), env_, binary);
    ASSERT_TRUE(fs::exists(binary / "bun.lockb"));
    ASSERT_FALSE(fs::exists(binary / "bun.lock"));
    boost::asio::io_context io;
    rt::BlockingPool pool(1);
    test::IoThreads runners(io, 1);
    auto from_listing = runners.run(
        parse_lock_file_with_fallback(pool, binary, frameworks::PackageManager::Bun, bun.first, env_));
    ASSERT_TRUE(from_listing) << from_listing.error().display();
    test::expect_reader_agrees(
        *from_listing, bun_ls_listing(test::run_tool(with_args(bun, {"pm", "ls", "--all"}), env_, binary), manifest),
        binary);
    EXPECT_EQ(from_listing->size(), 3u);
}

} // namespace
} // namespace tolvex::dependencies
