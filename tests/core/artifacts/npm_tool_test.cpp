/*
 * Follows an npm tool from resolution to a verified install, with a loopback registry serving
 * packages and a cached Node.js runtime supplying npm. The download reads the package document and
 * stages a shape file beside the future version directory; the install reads that file, runs npm
 * and leaves a record; verification and the scan then judge what is on disk. The fixture wires up
 * this whole stack, and tests enter it either by starting a unit or by calling a provider directly
 * to isolate one step. Packages must be published before a download, and pairs registered before
 * their units start.
 */
#include "core/artifact_controllers/units/artifact_units.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/artifacts/providers/npm_tool.hpp"
#include "core/artifacts/providers/scan.hpp"
#include "core/npm/packument.hpp"
#include "core/npm/record.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_ins.hpp"
#include "support/tar_gz.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

namespace tolvex::artifacts::providers {
namespace {

namespace fs = std::filesystem;

// The runtime of the test-dependency cache.
constexpr std::string_view kRuntime = "v22.23.5";

// Runs `io` until the task finishes (blocking-pool work included); a real
// npm install may take a while.
struct KeptStages final : ArtifactProgress {
    void on_bytes(std::uint64_t, std::optional<std::uint64_t>) override {}
    void on_stage(ArtifactStage stage) override { stages.push_back(stage); }
    // Grows across calls that share a recorder, so a test that compares it must pass a fresh one.
    std::vector<ArtifactStage> stages;
};

// Call this after checking that the result failed, since it reads the error unconditionally. The
// reference points into r, which must outlive it.
const units::FailureKind& kind_of(const Result<void, units::UnitFailure>& r) { return r.error().kind; }

// A loopback npm registry that the runtime's npm trusts and reaches, the
// cached Node.js runtime installed under the data directory, and the unit
// registry with both artifact controllers over the providers.
struct NpmToolArtifact : ::testing::Test {
    test::TmpDir tmp;
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    test::RegistryStandIn npm_registry{server};
    boost::asio::io_context io;
    // The providers hold a pointer to this pool, so it is declared before them and destroyed after
    // them.
    rt::BlockingPool pool{2};
    // Filled for the loopback registry alone; the public one needs no test certificate.
    std::optional<test::ScopedEnv> trust;
    // Optional because the handle comes from a call in SetUp and not from a constructor.
    std::optional<units::RegistryHandle> registry;
    units::RegistryJoins joins;
    std::optional<node::NodeManager> node;
    std::shared_ptr<environment::EnvironmentStore> environment;
    std::shared_ptr<const ProviderRegistry> providers;
    std::shared_ptr<const artifact_controllers::DownloadController> downloads;
    std::shared_ptr<artifact_controllers::InstallController> installs;
    rt::Sender<logs::LogEntry> log_tx;
    rt::Receiver<logs::LogEntry> log_rx;
    // Built from tmp, so tmp has to be initialised earlier.
    const ArtifactLayout layout{tmp / "data"};
    // The real npm registry and the runtime's npm reaching it directly.
    bool public_registry = false;

    void SetUp() override {
        // Log entries stay queued here until a test drains them with log_lines.
        auto [tx, rx] = rt::channel<logs::LogEntry>(4096);
        log_tx = std::move(tx);
        log_rx = std::move(rx);
        // The certificate is written first because the environments set up below refer to it by
        // path.
        ca.write_ca(tmp / "ca.pem");
        // This is the directory where the layout puts Node.js runtimes, so the manager and the
        // layout agree on what is installed.
        node.emplace(*node::NodeManager::create(tmp / "data" / "runtimes" / "node"));
        // Linking the cached runtime under its version name makes it count as installed without
        // copying it. The cache must hold the version kRuntime names.
        fs::create_directory_symlink(test::test_dep("node/runtime"), node->runtimes_dir() / kRuntime);

        environment::EnvironmentSource source;
        // With no login shell on offer, the developer's own shell setup stays out of the
        // environment npm gets.
        source.login_shell_provider = [] { return std::optional<fs::path>(); };
        const fs::path home = tmp / "home";
        std::string registry_url = npm_registry.url();
        if (public_registry) {
            registry_url = std::string(npm::kNpmRegistry);
            // The provider is moved into the environment store and may be called after SetUp has
            // returned, so the local path is captured by value.
            source.daemon_environment_provider = [home] {
                // npm reads npm_config_ variables as settings: the cache goes below the temporary
                // home, and the update, audit and funding extras are off.
                environment::VarMap vars{{"HOME", home.string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"npm_config_cache", (home / "npm-cache").string()},
                                         {"npm_config_update_notifier", "false"},
                                         {"npm_config_audit", "false"},
                                         {"npm_config_fund", "false"}};
                // Node.js trusts only its own roots: a machine behind an
                // intercepting proxy is reached through the system's.
                if (fs::exists("/etc/ssl/certs/ca-certificates.crt")) {
                    vars["NODE_EXTRA_CA_CERTS"] = "/etc/ssl/certs/ca-certificates.crt";
                }
                return vars;
            };
        } else {
            // The package documents are read by our own client, which
            // trusts the system's roots.
            trust.emplace("SSL_CERT_FILE", (tmp / "ca.pem").string());
            const fs::path ca_file = tmp / "ca.pem";
            // Capturing this is fine because the fixture's npm_registry is destroyed after the
            // environment store that holds the lambda.
            source.daemon_environment_provider = [this, home, ca_file] {
                environment::VarMap vars = test::registry_client_env(npm_registry, ca_file, home);
                // The short PATH keeps a Node.js from other directories, such as one under the
                // developer's home, from being picked up.
                vars["PATH"] = "/usr/bin:/bin";
                return vars;
            };
        }
        environment = environment::EnvironmentStore::load("", std::move(source), pool);

        auto [h, j] = units::RegistryHandle::spawn_with_seed(io.get_executor(), {}, rt::real_clock());
        registry.emplace(std::move(h));
        joins = std::move(j);
        // The tool source gets the same node manager, pool and registry URL choice as the rest of
        // the fixture; std::nullopt means no helper path.
        providers = std::make_shared<const ProviderRegistry>(std::nullopt, NodeSource{*node, &pool},
                                                             NpmToolSource{*node, environment, &pool, registry_url});
        downloads = std::make_shared<const artifact_controllers::DownloadController>(layout, providers, log_tx,
                                                                                     registry->progress());
        // The install controller also receives the download controller, from which it takes the
        // outcome of the matching download.
        installs = std::make_shared<artifact_controllers::InstallController>(
            layout, providers, log_tx, registry->progress(), downloads, tmp / "data" / "logs", 1);
        // 1 << 40 bytes is 1 TiB, returned for any path, so a nearly full disk on the test machine
        // does not change the results.
        installs->set_headroom_probe([](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 40); });
        // A failed assertion here skips the test body, but TearDown still runs and dereferences
        // registry, which is already set at this point.
        ASSERT_TRUE(test::run_to_end(io, registry->register_controller(units::UnitKind::Download, downloads)));
        ASSERT_TRUE(test::run_to_end(io, registry->register_controller(units::UnitKind::Install, installs)));
    }
    // Shutdown has to be driven here, while io and the controllers are still alive; once the
    // members are being destroyed nothing would run the coroutine.
    void TearDown() override {
        (void)test::run_to_end(io, [](units::RegistryHandle r) -> rt::Awaitable<int> {
            co_await r.shutdown();
            co_return 0;
        }(*registry));
    }

    // The state is what the caller says is on disk. A failed assertion returns from this helper
    // but not from the test that called it.
    void register_pair(const ArtifactKind& kind, const ArtifactDiskState& state) {
        ASSERT_TRUE(test::run_to_end(io, artifact_controllers::register_artifact_pair(*registry, kind, layout,
                                                                             tmp / "data" / "units", state,
                                                                             fallback_display_name(kind), log_tx)));
        // The controllers are told of the kind separately from the unit registry, so both steps
        // are needed before a start.
        downloads->register_artifact(kind);
        installs->register_artifact(kind);
    }

    // The metadata offers two commands, pnpm and pnpx, so resolution has to choose; the tests
    // expect the one named after the package, bin/pnpm.cjs.
    void publish_pnpm(const fs::path& tarball = test::test_dep("packages/pnpm-9.15.9.tgz")) {
        npm_registry.add(tarball, "pnpm", "9.15.9",
                         {{"bin", {{"pnpm", "bin/pnpm.cjs"}, {"pnpx", "bin/pnpx.cjs"}}},
                          {"engines", {{"node", ">=18.12"}}}});
    }

    // Gives nullopt for a unit that is registered but not in the Failed state, and throws from
    // at() for an unknown id. The failure is copied out because the snapshot ends with this
    // function.
    std::optional<units::UnitFailure> failure_of(const units::UnitId& id) {
        auto snapshot = test::run_to_end(io, registry->snapshot());
        const auto* failed = snapshot->at(id).lifecycle.get_if<units::Lifecycle::Failed>();
        return failed == nullptr ? std::nullopt : std::optional<units::UnitFailure>(failed->failure);
    }

    // Takes what is queued without waiting, and removes it: a second call returns just the lines
    // that came in between.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        while (auto e = log_rx.try_recv()) {
            out.push_back(e->message);
        }
        return out;
    }

    // The name "x" and version "1" are placeholders, since being a Tool is what selects the
    // provider. The reference outlives the lookup's result, so it relies on the registry owning
    // the provider. A provider of another type makes the cast throw std::bad_cast.
    const NpmToolDownloadProvider& download_provider() const {
        return dynamic_cast<const NpmToolDownloadProvider&>(
            *providers->download_provider_for(Tool{"x", "1", Runtime{std::string(kRuntime)}}));
    }
    const NpmToolInstallProvider& install_provider() const {
        return dynamic_cast<const NpmToolInstallProvider&>(
            *providers->install_provider_for(Tool{"x", "1", Runtime{std::string(kRuntime)}}));
    }
};

// The real pnpm from the test cache is resolved from the loopback registry,
// installed by the runtime's npm through the tool's unit pair (after its
// runtime's), proved to run and recorded; the staged shape goes and the scan
// finds the tool installed.
TEST_F(NpmToolArtifact, InstallsAPackageThroughItsUnitsAfterItsRuntime) {
    publish_pnpm();
    const ArtifactKind runtime = Runtime{std::string(kRuntime)};
    const ArtifactKind tool = Tool{"pnpm", "9.15.9", Runtime{std::string(kRuntime)}};
    // The runtime is registered as installed because SetUp has linked it in; the tool starts as
    // absent and so has work to do.
    register_pair(runtime, ArtifactDiskState::installed());
    register_pair(tool, ArtifactDiskState::absent());

    const units::UnitId install_id(install_unit_id(tool));
    auto started = test::run_to_end(io, registry->start_unit(install_id));
    // Fetched before the assertion so that a failed download, the likely cause of a failed
    // install, shows in the message.
    const auto dl = failure_of(units::UnitId(download_unit_id(tool)));
    ASSERT_TRUE(started) << started.error().user_message << " / " << (dl ? dl->user_message : "");

    // Spelled out and not taken from the layout, so a wrong layout would be caught too.
    const fs::path dir = tmp / "data" / "tools" / "node" / "v22.23.5" / "pnpm" / "9.15.9";
    const auto record = npm::read_valid_record(dir);
    ASSERT_TRUE(record);
    // The program is recorded relative to the version directory: the package's own bin/pnpm.cjs
    // with node_modules/pnpm in front.
    EXPECT_EQ(record->program, fs::path("node_modules/pnpm/bin/pnpm.cjs"));
    EXPECT_TRUE(record->runs_on_node);
    EXPECT_FALSE(fs::exists(dir.parent_path() / ".9.15.9.shape.json"));
    // Drained once, outside the loop, because a second call would find the queue empty and the
    // later stage would seem missing.
    const auto lines = log_lines();
    for (const char* stage : {"stage: resolving", "stage: installing"}) {
        const auto has_stage = [&](const std::string& l) { return l.find(stage) != std::string::npos; };
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), has_stage)) << stage;
    }

    // (The runtime here is a link into the test cache, which the scan does
    // not follow.)
    const auto scanned = test::run_to_end(io, scan_installed_artifacts(layout, *providers));
    // Must be an assertion that stops the test, as the lines below index the first entry.
    ASSERT_EQ(scanned.entries.size(), 1U);
    EXPECT_EQ(scanned.entries[0].kind, tool);
    EXPECT_EQ(scanned.entries[0].install_dir, dir);
    EXPECT_EQ(scanned.entries[0].state, ArtifactDiskState::installed());
}

// The tarball served differs from the published integrity: npm refuses it,
// the Install unit fails in the npm phase, nothing is installed, and the
// staged shape stays for a later attempt.
TEST_F(NpmToolArtifact, ATamperedTarballIsRefusedAndNothingIsInstalled) {
    publish_pnpm();
    // Another archive under the published name and version: a program that
    // would run.
    const fs::path swapped = tmp / "swapped.tgz";
    ASSERT_TRUE(test::make_tar_gz(
        swapped, {{"package/package.json", test::TarEntry::File,
                   R"({"name":"pnpm","version":"9.15.9","bin":{"pnpm":"bin/pnpm.cjs"}})"},
                  {"package/bin/pnpm.cjs", test::TarEntry::File, "console.log('9.15.9')\n", 0755}}));
    // This replaces the file behind the tarball's path after publishing, so the package document
    // still states the integrity of the real archive.
    server.serve_file("/pnpm/-/pnpm-9.15.9.tgz", swapped);
    const ArtifactKind tool = Tool{"pnpm", "9.15.9", Runtime{std::string(kRuntime)}};
    register_pair(tool, ArtifactDiskState::absent());

    const units::UnitId install_id(install_unit_id(tool));
    ASSERT_FALSE(test::run_to_end(io, registry->start_unit(install_id)));
    // The failure sits on the install unit: the download reads the package document and never
    // compares the tarball's bytes.
    const auto failed = failure_of(install_id);
    ASSERT_TRUE(failed);
    const auto* install = std::get_if<units::FailureKind::InstallFailed>(&failed->kind.variant());
    ASSERT_NE(install, nullptr) << failed->user_message;
    EXPECT_EQ(install->phase, "npm-install");
    EXPECT_EQ(install->exit_code, 1);
    // EINTEGRITY is npm's own code for a hash mismatch, which tells this failure apart from the
    // many others that also exit with 1.
    EXPECT_NE(install->output_tail.find("EINTEGRITY"), std::string::npos) << install->output_tail;
    // The tail holds npm's output as it came, without a message prefix in front.
    EXPECT_FALSE(install->output_tail.starts_with("npm install failed: "));

    const fs::path parent = tmp / "data" / "tools" / "node" / "v22.23.5" / "pnpm";
    EXPECT_FALSE(fs::exists(parent / "9.15.9"));
    EXPECT_TRUE(fs::exists(parent / ".9.15.9.shape.json"));
    EXPECT_FALSE(test::run_to_end(io, install_provider().verify_installed(tool, layout)));
    // The next boot's scan takes the staged shape for no tool version.
    const auto scanned = test::run_to_end(io, scan_installed_artifacts(layout, *providers));
    // A shape file read as a version would appear as an entry whose parent is the pnpm directory.
    // Other entries are allowed, and an empty scan passes.
    for (const auto& entry : scanned.entries) {
        EXPECT_NE(entry.install_dir.parent_path(), parent) << entry.install_dir;
    }
}

// The download decides and stages; its failures are the resolver's reasons.
TEST_F(NpmToolArtifact, DownloadStagesTheShapeOrSaysWhyNot) {
    publish_pnpm();
    const auto download = [&](Tool tool, KeptStages& stages) {
        return test::run_to_end(io, download_provider().download(ArtifactKind(std::move(tool)), layout, stages));
    };

    KeptStages stages;
    auto staged = download(Tool{"pnpm", "9.15.9", Runtime{std::string(kRuntime)}}, stages);
    ASSERT_TRUE(staged) << staged.error().user_message;
    const fs::path shape = tmp / "data" / "tools" / "node" / "v22.23.5" / "pnpm" / ".9.15.9.shape.json";
    // The staged path is a hidden file next to the future version directory, not inside it.
    EXPECT_EQ(*staged, (DownloadOutcome{shape, "9.15.9", false}));
    // Just Resolving is reported, because fetching the tarball is left to npm during the install.
    EXPECT_EQ(stages.stages, std::vector<ArtifactStage>{ArtifactStage::Resolving});
    // ordered_json keeps the keys as they stand in the file; the plain json type would sort them
    // and the order check below would mean nothing.
    const auto written = nlohmann::ordered_json::parse(test::read_text(shape));
    // The single outer key names the form of the shape, and the fields sit one level down.
    ASSERT_EQ(written.size(), 1U);
    const auto& entry = written.at("NodeEntry");
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"package", "version", "integrity", "entry", "engines_node"}));
    EXPECT_EQ(entry["entry"], "bin/pnpm.cjs");
    EXPECT_EQ(entry["engines_node"], ">=18.12");
    EXPECT_TRUE(entry["integrity"].get<std::string>().starts_with("sha512-"));
    // The first 17 characters are the brace, a newline, two spaces, the quoted key of 11
    // characters, a colon and a space, which pins the two-space indentation.
    EXPECT_EQ(test::read_text(shape).substr(0, 17), "{\n  \"NodeEntry\": ");
    // Staging must not create the version directory, which would otherwise look like an install.
    EXPECT_FALSE(fs::exists(shape.parent_path() / "9.15.9"));

    // An unreadable runtime fails before any stage.
    KeptStages none;
    auto unreadable = download(Tool{"pnpm", "9.15.9", Runtime{"twenty"}}, none);
    ASSERT_FALSE(unreadable);
    // A find result of 0 means the message starts with this text; the detail that follows it is
    // left open.
    EXPECT_EQ(unreadable.error().user_message.find("pnpm 9.15.9 names a Node runtime Tolvex cannot read: twenty"),
              0U)
        << unreadable.error().user_message;
    EXPECT_TRUE(none.stages.empty());

    // Shared by the remaining calls, which add their stages to it; its content is not compared.
    KeptStages ignored;
    // The registry does publish pnpm, but at 9.15.9 alone, so the document is found and the
    // version is not.
    auto missing = download(Tool{"pnpm", "8.0.0", Runtime{std::string(kRuntime)}}, ignored);
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::get<units::FailureKind::Other>(missing.error().kind.variant()).reason,
              "no package publishes pnpm 8.0.0 (looked at pnpm)");

    // The registry fails: a network failure naming the tool's document.
    server.serve_bytes("/vite", "down", 503);
    auto unreachable = download(Tool{"vite", "5.0.0", Runtime{std::string(kRuntime)}}, ignored);
    ASSERT_FALSE(unreachable);
    const auto* network = std::get_if<units::FailureKind::NetworkFailure>(&unreachable.error().kind.variant());
    ASSERT_NE(network, nullptr) << unreachable.error().user_message;
    EXPECT_EQ(network->url, server.url("/vite"));
    // The 503 served above does not reach the status field; the document's URL is what identifies
    // the failure.
    EXPECT_EQ(network->status, std::nullopt);

    // A directory where the shape file belongs.
    fs::remove(shape);
    // A directory in the file's place blocks the write even for root, which a read-only file would
    // not. The regular file had to go first, or no directory could be made under its name.
    fs::create_directories(shape);
    auto blocked = download(Tool{"pnpm", "9.15.9", Runtime{std::string(kRuntime)}}, ignored);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().user_message.find("failed to stage the install shape: "), 0U)
        << blocked.error().user_message;

    auto update = test::run_to_end(io, download_provider().check_for_update(Tool{"pnpm", "9.15.9", Runtime{"v22.23.5"}}));
    ASSERT_TRUE(update);
    // The call succeeds and offers nothing, as the version is part of the tool's identity.
    EXPECT_EQ(*update, std::nullopt);
    // 104857600 is 100 MiB. It is returned for a version and runtime the fixture never set up, so
    // it is a fixed estimate and not a size looked up in the registry.
    EXPECT_EQ(test::run_to_end(io, download_provider().expected_artifact_bytes(Tool{"pnpm", "1", Runtime{"v1.0.0"}})),
              std::optional<std::uint64_t>(104857600));
}

// The install's refusals before npm runs, which leave the staged shape.
TEST_F(NpmToolArtifact, InstallRefusesAMissingRuntimeOrAnUnreadableShape) {
    // SetUp links v22.23.5 alone, so this runtime is well formed but not installed.
    const ArtifactKind elsewhere = Tool{"pnpm", "9.1.0", Runtime{"v20.11.0"}};
    // The install takes the staged path from the outcome, so the file need not carry the hidden
    // name a download gives it. Its content is valid, which leaves the runtime as the reason for
    // the refusal.
    const fs::path shape = tmp / "data" / "tools" / "node" / "v20.11.0" / "pnpm" / "9.1.0.shape.json";
    fs::create_directories(shape.parent_path());
    { std::ofstream(shape) << R"({"NodeEntry":{"package":"pnpm","version":"9.1.0","integrity":null,)"
                              R"("entry":"bin/pnpm.cjs","engines_node":null}})"; }
    KeptStages stages;
    const auto install = [&](const ArtifactKind& kind, const fs::path& staged) {
        return test::run_to_end(io, install_provider().install(kind, DownloadOutcome{staged, "9.1.0", false}, layout, stages));
    };
    auto gone = install(elsewhere, shape);
    ASSERT_FALSE(gone);
    EXPECT_EQ(std::get<units::FailureKind::BinaryMissing>(kind_of(gone).variant()).path,
              (node->runtimes_dir() / "v20.11.0").string());
    // Installing is reported before the runtime is looked for, so it appears even on this early
    // refusal.
    EXPECT_EQ(stages.stages, std::vector<ArtifactStage>{ArtifactStage::Installing});

    const ArtifactKind here = Tool{"pnpm", "9.1.0", Runtime{std::string(kRuntime)}};
    const fs::path edited = tmp / "edited.shape.json";
    { std::ofstream(edited) << "{\"NodeEntry\": "; }
    // The runtime exists this time, so the install gets as far as the shape, which is cut off
    // after its first key.
    auto undecodable = install(here, edited);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().user_message.find("the install shape staged at " + edited.string() +
                                                    " could not be decoded: "),
              0U)
        << undecodable.error().user_message;
    EXPECT_TRUE(fs::exists(edited));

    // A missing file gives "could not be read", distinct from the decoding failure above.
    auto unread = install(here, tmp / "absent");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().user_message.find("the install shape staged at " + (tmp / "absent").string() +
                                               " could not be read: "),
              0U)
        << unread.error().user_message;

    // The shape passed here is the broken one, yet the message is about the runtime: the version
    // is parsed before the shape is read.
    auto bad_runtime = install(Tool{"pnpm", "9.1.0", Runtime{"twenty"}}, edited);
    ASSERT_FALSE(bad_runtime);
    EXPECT_EQ(bad_runtime.error().user_message.find("invalid Node runtime version twenty: "), 0U)
        << bad_runtime.error().user_message;
}

// Verification checks the recorded program, or without a record the .bin
// entry named after the package.
TEST_F(NpmToolArtifact, VerificationChecksTheRecordedProgramOrTheBinEntry) {
    const ArtifactKind tool = Tool{"wrangler", "3.80.0", Runtime{std::string(kRuntime)}};
    const fs::path dir = layout.install_path(tool);
    // Reads the disk anew at each call, so the same lambda serves after every change below.
    const auto verify = [&] { return test::run_to_end(io, install_provider().verify_installed(tool, layout)); };
    const auto missing_path = [&](const Result<void, units::UnitFailure>& r) {
        return std::get<units::FailureKind::BinaryMissing>(kind_of(r).variant()).path;
    };

    // Nothing exists yet, not even the directory; the reported path shows which file is looked for
    // when there is no record.
    auto nothing = verify();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(missing_path(nothing), (dir / "node_modules" / ".bin" / "wrangler").string());

    fs::create_directories(dir / "node_modules" / ".bin");
    { std::ofstream(dir / "node_modules" / ".bin" / "wrangler") << "#!/bin/sh\n"; }
    // The file has no execute bit and there is no record, and verification still passes: the .bin
    // entry being there is enough.
    EXPECT_TRUE(verify());

    // A record names another program: only that one counts.
    ASSERT_TRUE(npm::write_record(dir, npm::InstalledTool{"wrangler", "wrangler", "3.80.0",
                                                          "node_modules/wrangler/bin/wrangler.js", true, std::nullopt,
                                                          std::nullopt}));
    // The .bin entry from above is still in place, so a fallback to it would wrongly pass here.
    auto recorded = verify();
    ASSERT_FALSE(recorded);
    EXPECT_EQ(missing_path(recorded), (dir / "node_modules" / "wrangler" / "bin" / "wrangler.js").string());
    ASSERT_TRUE(npm::write_record(dir, npm::InstalledTool{"wrangler", "wrangler", "3.80.0",
                                                          "node_modules/.bin/wrangler", true, std::nullopt,
                                                          std::nullopt}));
    // The second record replaced the first and names the existing .bin file, so the same directory
    // verifies again.
    EXPECT_TRUE(verify());
}

struct NpmToolLiveNpm : NpmToolArtifact {
    // Set in the constructor because googletest runs SetUp after it, and SetUp reads the flag to
    // choose the registry and environment.
    NpmToolLiveNpm() { public_registry = true; }
};

// Opt-in (`ctest -L live-npm`): a real Wrangler from the public registry,
// installed by the cached runtime's npm through the tool's unit pair.
TEST_F(NpmToolLiveNpm, DISABLED_RealWranglerInstallsThroughItsUnits) {
    const ArtifactKind tool = Tool{"wrangler", "4.173.1", Runtime{std::string(kRuntime)}};
    register_pair(tool, ArtifactDiskState::absent());
    auto started = test::run_to_end(io, registry->start_unit(units::UnitId(install_unit_id(tool))));
    if (!started) {
        // npm's output is available for an InstallFailed alone; other failures print just their
        // message.
        const auto* npm_failed = std::get_if<units::FailureKind::InstallFailed>(&started.error().kind.variant());
        FAIL() << started.error().user_message << "\n" << (npm_failed ? npm_failed->output_tail : "");
    }
    const auto record = npm::read_valid_record(layout.install_path(tool));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->package, "wrangler");
    EXPECT_EQ(record->version, "4.173.1");
    EXPECT_TRUE(test::run_to_end(io, install_provider().verify_installed(tool, layout)));
}

TEST(NpmToolNames, DisplayNameAndShapePath) {
    rt::BlockingPool pool{1};
    // Names under .invalid never resolve, so a request made by mistake would fail instead of
    // reaching a real server.
    const NpmToolDownloadProvider provider(pool, "https://registry.invalid");
    // The first character is upper-cased as UTF-8 text, not as a byte: é (c3 a9) becomes É (c3 89)
    // and ß becomes two letters. An empty name leaves the separating space in front of the
    // version.
    const struct {
        const char* package;
        const char* version;
        const char* display;
    } names[] = {
        {"pnpm", "9.1.0", "Pnpm 9.1.0"},
        {"wrangler", "3.80.0", "Wrangler 3.80.0"},
        {"\xc3\x9f" "tool", "1.0.0", "SStool 1.0.0"}, // one character to two
        {"\xc3\xa9tude", "2", "\xc3\x89tude 2"},
        {"", "1.0.0", " 1.0.0"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(provider.display_name(Tool{n.package, n.version, Runtime{"v20.11.0"}}), n.display);
    }
    // The type is checked by the macro and the text by the inner catch, which rethrows so the
    // macro still sees the exception.
    EXPECT_THROW(
        {
            try {
                (void)provider.display_name(App{"pnpm"});
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "NpmTool provider invoked with non-Tool ArtifactKind");
                throw;
            }
        },
        std::logic_error);

    const ArtifactLayout layout{"/data"};
    const fs::path dir = layout.install_path(Tool{"pnpm", "9.1.0", Runtime{"v20.11.0"}});
    EXPECT_EQ(dir, fs::path("/data/tools/node/v20.11.0/pnpm/9.1.0"));
    // The last path component gets a dot in front and .shape.json behind, and the file stays in
    // the parent directory, so 9.1.0 gives .9.1.0.shape.json beside it.
    EXPECT_EQ(npm_tool_shape_path(dir), fs::path("/data/tools/node/v20.11.0/pnpm/.9.1.0.shape.json"));
    // The byte ff is not valid UTF-8, so the name cannot be used as text and "install" stands in
    // for it.
    EXPECT_EQ(npm_tool_shape_path("/data/pnpm/\xff"), fs::path("/data/pnpm/.install.shape.json"));
    // A path with no parent has no place beside it, so the file goes inside the directory itself.
    EXPECT_EQ(npm_tool_shape_path("9.1.0"), fs::path("9.1.0/.9.1.0.shape.json"));
}

} // namespace
} // namespace tolvex::artifacts::providers
