#include "core/npm/install/install.hpp"

#include "core/npm/resolve.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/progress.hpp"

#include "core/runtime/runtime_thread.hpp"

#include "support/eventually.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/kept_progress.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_ins.hpp"
#include "support/tar_gz.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace tolvex::npm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::RegistryStandIn;
using test::TestCa;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> entry_names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// npm's name for this machine's processor.
std::string host_cpu() {
    struct utsname u {};
    ::uname(&u);
    return std::string(u.machine) == "aarch64" ? "arm64" : "x64";
}

// How many requests wait for a lock on the inode `ino` (the kernel lists
// them with "->" in /proc/locks).
int flock_waiters(ino_t ino) {
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(ino) + " ";
    int n = 0;
    for (std::string line; std::getline(locks, line);) {
        n += line.find("->") != std::string::npos && line.find(inode) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The fixture Node.js and a registry stand-in that its npm trusts and
// reaches; anything else goes to a proxy that is not there.
class NpmInstall : public ::testing::Test {
protected:
    // Every step of an install that walks, reads or removes trees runs on
    // the blocking pool, never on a thread that runs tasks.
    void SetUp() override { blocking_steps_ = rt::blocking_steps_on_runtime_threads().count; }
    void TearDown() override {
        const auto steps = rt::blocking_steps_on_runtime_threads();
        EXPECT_EQ(steps.count, blocking_steps_) << "blocking work on a runtime thread: " << steps.last;
    }

    NpmInstall() : ca_(TestCa::create()), server_(ca_), registry_(server_) {
        ca_.write_ca(tmp_ / "ca.pem");
        runtime_.version = node::NodeVersion{22, 23, 5};
        runtime_.path = test::test_dep("node/runtime");
        environment::VarMap vars = test::registry_client_env(registry_, tmp_ / "ca.pem", tmp_.path());
        vars["PATH"] = (runtime_.path / "bin").string() + ":/usr/bin:/bin";
        env_ = environment::ChildEnv(std::move(vars));
    }

    // A package archive: package/package.json from `manifest` plus `files`.
    fs::path pack(const std::string& name, const std::string& version, nlohmann::json manifest,
                  std::vector<test::TarEntry> files = {}) {
        manifest["name"] = name;
        manifest["version"] = version;
        std::vector<test::TarEntry> entries{{"package/package.json", test::TarEntry::File, manifest.dump()}};
        for (auto& f : files) {
            f.name = "package/" + f.name;
            entries.push_back(std::move(f));
        }
        std::string file = name + "-" + version + ".tgz";
        std::replace(file.begin(), file.end(), '/', '-');
        const fs::path path = tmp_ / "packs" / file;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(test::make_tar_gz(path, entries));
        return path;
    }

    // Publishes a package whose bin.js prints `output` (nothing when empty).
    void publish_node_tool(const std::string& name, const std::string& version, const std::string& output,
                           nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json manifest = extra;
        manifest["bin"] = {{name, "bin.js"}};
        const std::string script = output.empty() ? "" : "console.log(" + nlohmann::json(output).dump() + ");\n";
        const auto archive = pack(name, version, manifest, {{"bin.js", test::TarEntry::File, script, 0755}});
        registry_.add(archive, name, version, manifest);
    }

    Result<InstalledTool, InstallError> run_install(const std::string& tool, const InstallShape& shape,
                                                    const fs::path& dest, std::chrono::milliseconds limit = 900s) {
        return runners_.run(install_within(limit, pool_, runtime_, env_, tool, shape, dest, progress_));
    }

    fs::path dest(const std::string& tool, const std::string& version) const {
        return tmp_ / "tools" / "node" / "v22.23.5" / tool / version;
    }

    std::size_t requests_for(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            n += r.target == target ? 1 : 0;
        }
        return n;
    }

    static InstallShape node_entry(const std::string& package, const std::string& version,
                                   const std::string& entry = "bin.js") {
        return InstallShape{InstallShape::NodeEntry{package, version, std::nullopt, entry, std::nullopt}};
    }

    test::TmpDir tmp_;
    TestCa ca_;
    HttpsServer server_;
    RegistryStandIn registry_;
    node::InstalledNode runtime_;
    environment::ChildEnv env_;
    test::KeptProgress<rt::ProgressReporter> progress_;
    // Before the pool: a job's completion the pool still holds refers to
    // this context's executor, so the pool must go first.
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    test::IoThreads runners_{io_};
    std::uint64_t blocking_steps_ = 0;
};

// The real pnpm 9 from the cache, chosen from the stand-in's document and
// installed by the fixture npm, runs.
TEST_F(NpmInstall, RealPnpmResolvesInstallsAndRuns) {
    registry_.add(test::test_dep("packages/pnpm-9.15.9.tgz"), "pnpm", "9.15.9",
                  {{"bin", {{"pnpm", "bin/pnpm.cjs"}, {"pnpx", "bin/pnpx.cjs"}}}, {"engines", {{"node", ">=18.12"}}}});
    const test::ScopedEnv trust("SSL_CERT_FILE", (tmp_ / "ca.pem").string());
    auto shape = runners_.run(resolve_shape_from(pool_, registry_.url(), "pnpm", candidate_packages("pnpm"),
                                                 VersionWant::range("9.x"), Host::current(runtime_.version)));
    ASSERT_TRUE(shape) << shape.error().debug();

    const fs::path d = dest("pnpm", "9.15.9");
    auto installed = run_install("pnpm", *shape, d);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(installed->program, fs::path("node_modules/pnpm/bin/pnpm.cjs"));
    EXPECT_TRUE(installed->runs_on_node);
    EXPECT_EQ(installed->engines_node, ">=18.12");
    EXPECT_EQ(read_record(d), *installed);
    EXPECT_EQ(file_text(d / "package.json").substr(0, 1), "{");
    EXPECT_EQ(progress_.messages(), std::vector<std::string>{"Verifying pnpm 9.15.9 runs..."});
    // Nothing but the destination and its lock stays beside it.
    EXPECT_EQ(entry_names(d.parent_path()), (std::vector<std::string>{".9.15.9.lock", "9.15.9"}));

    auto answered = runners_.run(answers(runtime_.node_binary(), {installed->program_path(d).string(), "-v"}, env_));
    EXPECT_TRUE(answered);
}

// Two installs of one destination at once run npm once and agree; a later
// install with the record in place runs nothing, unless its program is gone.
TEST_F(NpmInstall, ConcurrentInstallsOfOneVersionRunNpmOnce) {
    publish_node_tool("x", "1.0.0", "1.0.0", {{"scripts", {{"postinstall", "touch ../../scripts-ran"}}}});
    env_.set("npm_config_ignore_scripts", "false");
    const fs::path d = dest("x", "1.0.0");
    const auto shape = node_entry("x", "1.0.0");
    auto first = rt::spawn(io_.get_executor(), install_within(900s, pool_, runtime_, env_, "x", shape, d, progress_));
    auto second = rt::spawn(io_.get_executor(), install_within(900s, pool_, runtime_, env_, "x", shape, d, progress_));
    auto first_joined = runners_.run(first.join());
    auto second_joined = runners_.run(second.join());
    ASSERT_TRUE(first_joined && second_joined);
    const auto both = std::make_pair(std::move(*first_joined), std::move(*second_joined));
    ASSERT_TRUE(both.first) << both.first.error().display();
    ASSERT_TRUE(both.second) << both.second.error().display();
    EXPECT_EQ(*both.first, *both.second);
    EXPECT_EQ(both.first->program, fs::path("node_modules/x/bin.js"));
    EXPECT_EQ(requests_for("/x/-/x-1.0.0.tgz"), 1u);
    // npm keeps the marker's compact layout and adds the dependency.
    EXPECT_EQ(file_text(d / "package.json"), R"({"private":true,"dependencies":{"x":"^1.0.0"}})");
    EXPECT_FALSE(fs::exists(d / "scripts-ran"));
    EXPECT_FALSE(fs::exists(d / "node_modules" / "scripts-ran"));

    ASSERT_TRUE(run_install("x", shape, d));
    EXPECT_EQ(requests_for("/x/-/x-1.0.0.tgz"), 1u);

    fs::remove(d / "node_modules" / "x" / "bin.js");
    fs::remove_all(tmp_ / "npm-cache");
    auto repaired = run_install("x", shape, d);
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_TRUE(fs::exists(d / "node_modules" / "x" / "bin.js"));
    EXPECT_EQ(requests_for("/x/-/x-1.0.0.tgz"), 2u);
}

// Another process installing the same destination holds the lock file: this
// install waits for it and then takes what that process left.
TEST_F(NpmInstall, AnInstallWaitsForAnotherProcessHoldingTheLock) {
    publish_node_tool("x", "1.0.0", "1.0.0");
    const fs::path d = dest("x", "1.0.0");
    fs::create_directories(d.parent_path());
    const int other = ::open((d.parent_path() / ".1.0.0.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    struct stat lock_file {};
    ASSERT_EQ(::fstat(other, &lock_file), 0);
    auto waiting = rt::spawn(io_.get_executor(), install_within(900s, pool_, runtime_, env_, "x",
                                                                node_entry("x", "1.0.0"), d, progress_));
    ASSERT_TRUE(test::eventually([&] { return flock_waiters(lock_file.st_ino) == 1; }));
    const InstalledTool theirs{"x", "x", "1.0.0", "node_modules/x/bin.js", true, std::nullopt, std::nullopt};
    fs::create_directories(d / "node_modules" / "x");
    std::ofstream(d / "node_modules" / "x" / "bin.js") << "console.log('1.0.0')\n";
    ASSERT_TRUE(write_record(d, theirs));
    ::close(other);
    auto joined = runners_.run(waiting.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().display();
    EXPECT_EQ(**joined, theirs);
    EXPECT_EQ(requests_for("/x/-/x-1.0.0.tgz"), 0u);
}

// An archive whose bytes differ from the published integrity is refused by
// npm; neither the staging directory nor a destination is left.
TEST_F(NpmInstall, IntegrityMismatchIsRefusedAndLeavesNothing) {
    publish_node_tool("x", "1.0.0", "1.0.0");
    const auto other = pack("x", "1.0.0", {{"bin", {{"x", "bin.js"}}}, {"description", "tampered"}},
                            {{"bin.js", test::TarEntry::File, "console.log('evil')\n", 0755}});
    server_.serve_file("/x/-/x-1.0.0.tgz", other);
    const fs::path d = dest("x", "1.0.0");
    auto result = run_install("x", node_entry("x", "1.0.0"), d);
    ASSERT_FALSE(result);
    const auto* failed = std::get_if<InstallError::NpmFailed>(&result.error().kind());
    ASSERT_NE(failed, nullptr) << result.error().display();
    EXPECT_NE(failed->output.find("EINTEGRITY"), std::string::npos) << failed->output;
    EXPECT_EQ(failed->code, 1);
    EXPECT_TRUE(result.error().display().starts_with("npm install failed: "));
    EXPECT_EQ(entry_names(d.parent_path()), std::vector<std::string>{".1.0.0.lock"});
}

TEST_F(NpmInstall, ProgramsThatDoNotAnswerOrLackTheirBuildAreRemoved) {
    // Prints nothing for --version.
    publish_node_tool("silent", "1.0.0", "");
    auto silent = run_install("silent", node_entry("silent", "1.0.0"), dest("silent", "1.0.0"));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().display(), "nothing runnable was installed (tried bin.js)");
    EXPECT_FALSE(fs::exists(dest("silent", "1.0.0")));

    // Its one platform build is for another system, so npm skips it; an
    // optional dependency pinned elsewhere (a watcher, say) is no build.
    registry_.add(pack("y-win32", "1.0.0", {{"os", {"win32"}}}), "y-win32", "1.0.0", {{"os", {"win32"}}});
    registry_.add(pack("watcher", "2.3.3", {{"os", {"win32"}}}), "watcher", "2.3.3", {{"os", {"win32"}}});
    publish_node_tool("y", "1.0.0", "1.0.0", {{"optionalDependencies", {{"y-win32", "1.0.0"}}}});
    publish_node_tool("z", "1.0.0", "1.0.0", {{"optionalDependencies", {{"watcher", "2.3.3"}}}});
    auto y = run_install("y", node_entry("y", "1.0.0"), dest("y", "1.0.0"));
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().display(), "y was installed without a build for this machine");
    EXPECT_FALSE(fs::exists(dest("y", "1.0.0")));
    auto z = run_install("z", node_entry("z", "1.0.0"), dest("z", "1.0.0"));
    ASSERT_TRUE(z) << z.error().display();
}

// A native program in a platform package, found at its second guess.
TEST_F(NpmInstall, PlatformPackageRecordsTheProgramThatAnswered) {
    const nlohmann::json manifest = {{"os", {"linux"}}, {"cpu", {host_cpu()}}};
    registry_.add(pack("@t/tool-linux", "1.0.0", manifest,
                       {{"bin/tool", test::TarEntry::File, "#!/bin/sh\necho 1.0.0\n", 0755}}),
                  "@t/tool-linux", "1.0.0", manifest);
    const InstallShape shape{InstallShape::PlatformPackage{"@t/tool-linux", "1.0.0", std::nullopt, {"tool", "bin/tool"}}};
    auto installed = run_install("tool", shape, dest("tool", "1.0.0"));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(installed->program, fs::path("node_modules/@t/tool-linux/bin/tool"));
    EXPECT_FALSE(installed->runs_on_node);
}

TEST_F(NpmInstall, AnNpmRunPastItsLimitIsKilledAndItsStagingRemoved) {
    publish_node_tool("slow", "1.0.0", "1.0.0");
    server_.stall("/slow/-/slow-1.0.0.tgz", "", 4096);
    const fs::path d = dest("slow", "1.0.0");
    fs::create_directories(d / "old-tree"); // an earlier install without a record
    auto result = run_install("slow", node_entry("slow", "1.0.0"), d, 2s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "npm install slow@1.0.0 did not finish within 2s");
    EXPECT_EQ(entry_names(d.parent_path()), (std::vector<std::string>{".1.0.0.lock", "1.0.0"}));
    EXPECT_TRUE(fs::exists(d / "old-tree"));
}

TEST(NpmInstallParts, SweepRemovesOnlyStagingOlderThanHalfAnHour) {
    test::TmpDir tmp;
    const fs::path d = tmp / "pnpm" / "9.15.9";
    const auto aged = [&](const std::string& name, long seconds) {
        const fs::path p = d.parent_path() / name;
        fs::create_directories(p / "node_modules");
        struct timeval now {};
        ::gettimeofday(&now, nullptr);
        const struct timeval times[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
        ::utimes(p.c_str(), times);
        return p;
    };
    const auto old = aged("9.15.9.installing.1.1", 1801);
    const auto recent = aged("9.15.9.installing.2.2", 1790);
    const auto other = aged("9.15.90.installing.3.3", 5000);
    sweep_abandoned_staging(d);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(other));

    const std::string staging = staging_dir(d).filename().string();
    EXPECT_TRUE(staging.starts_with("9.15.9.installing.")) << staging;
    EXPECT_TRUE(staging.ends_with("." + std::to_string(::getpid()))) << staging;
    EXPECT_EQ(package_root(d, "@scope/tool"), d / "node_modules" / "@scope" / "tool");
    EXPECT_EQ(npm::relative(d, d / "node_modules" / "x"), fs::path("node_modules/x"));
    EXPECT_EQ(npm::relative(d, "/elsewhere/x"), fs::path("/elsewhere/x"));
    EXPECT_EQ(install_lock(d), install_lock(d));
}

TEST(NpmInstallParts, RecordIsWrittenInOrderAndReadTolerantly) {
    test::TmpDir tmp;
    const InstalledTool record{"pnpm", "pnpm", "9.15.9", "node_modules/pnpm/bin/pnpm.cjs", true, std::nullopt,
                               std::nullopt};
    ASSERT_TRUE(write_record(tmp.path(), record));
    EXPECT_EQ(file_text(tmp / ".tolvex-tool.json"),
              "{\n  \"tool\": \"pnpm\",\n  \"package\": \"pnpm\",\n  \"version\": \"9.15.9\",\n"
              "  \"program\": \"node_modules/pnpm/bin/pnpm.cjs\",\n  \"runs_on_node\": true,\n"
              "  \"engines_node\": null,\n  \"integrity\": null\n}");
    EXPECT_EQ(read_record(tmp.path()), record);
    // No program yet: not a valid install.
    EXPECT_FALSE(read_valid_record(tmp.path()));

    const auto reads = [&](const std::string& text) {
        std::ofstream(tmp / ".tolvex-tool.json", std::ios::trunc) << text;
        return read_record(tmp.path());
    };
    EXPECT_EQ(reads(R"(["pnpm","pnpm","9.15.9","node_modules/pnpm/bin/pnpm.cjs",true,null,null])"), record);
    EXPECT_EQ(reads(R"({"tool":"pnpm","package":"pnpm","version":"9.15.9","program":"node_modules/pnpm/bin/pnpm.cjs",
                        "runs_on_node":true,"extra":1})"),
              record);
    EXPECT_FALSE(reads(R"({"tool":"pnpm","package":"pnpm","version":"9.15.9","program":"p"})"));
    EXPECT_FALSE(reads(R"({"tool":"a","tool":"b","package":"p","version":"1","program":"p","runs_on_node":true})"));
    EXPECT_FALSE(reads(""));
    EXPECT_FALSE(reads(R"({"tool":"pnpm","pack)"));
}

} // namespace
} // namespace tolvex::npm
