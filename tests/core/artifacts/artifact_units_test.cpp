/*
 * Takes artifacts through their download and install units against a loopback HTTPS server, with a
 * real unit registry, real controllers and files in a temporary directory. One fixture serves the
 * tunnel program through a signed manifest, the other a Node.js release through a signed checksum
 * list. Starting an install unit runs its download first; the download controller leaves a staged
 * result that the install controller takes, and a test then looks at the registry snapshot, the
 * disk, the server's request list and the log queue. Separate tests cover the disk scan, the
 * progress bridge and the update signal. Coroutines advance only while the io_context is run, so a
 * test that spawns work itself also has to turn the loop.
 */
#include "core/artifact_controllers/extraction.hpp"
#include "core/artifact_controllers/units/artifact_units.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/artifact_controllers/units/progress_bridge.hpp"
#include "core/artifacts/providers/scan.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/registry/joins.hpp"
#include "core/units/registry/handle.hpp"
#include "core/node/signing.hpp"
#include "core/node/version.hpp"
#include "support/extra_root.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/run_task.hpp"
#include "support/test_deps.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>

namespace tolvex::artifact_controllers {
namespace {

namespace fs = std::filesystem;
using artifacts::ArtifactDiskState;
using artifacts::ArtifactKind;
using providers_ns_stage = artifacts::providers::ArtifactStage;

// Runs `io` until the task finishes (blocking-pool work included), failing
// the test after 30 seconds.
std::string sha256_of(const fs::path& p) {
    // The file has to exist and be readable, since the result is taken without a look at its
    // error.
    return *hash_file_sha256_blocking(p);
}

// Takes what is queued and stops at the first empty answer instead of waiting, so the work must be
// over before the call. The entries are consumed: a second call sees only later ones.
std::vector<std::string> drain(rt::Receiver<logs::LogEntry>& rx) {
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) {
        out.push_back(e->message);
    }
    return out;
}

bool any_contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The tunnel program served the way the release host serves it: a signed
// manifest naming a loopback archive, a real registry driving the units.
struct ArtifactWorld : ::testing::Test {
    // Declared first and so destroyed last: the server, the pool and the controllers are gone
    // before their directory is.
    test::TmpDir tmp;
    // The server and the extra root are built from this one authority, so it has to come before
    // both of them.
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    test::ExtraRoot root{ca};
    test::MinisignKey key = test::MinisignKey::create();
    boost::asio::io_context io;
    rt::BlockingPool pool{2};
    // Empty until SetUp, because spawning the registry needs the executor and gives back a handle
    // that cannot be made earlier.
    std::optional<units::RegistryHandle> registry;
    units::RegistryJoins joins;
    rt::Sender<logs::LogEntry> log_tx;
    rt::Receiver<logs::LogEntry> log_rx;
    std::optional<tunnel::TunnelManager> tunnel;
    std::shared_ptr<const artifacts::providers::ProviderRegistry> providers;
    std::shared_ptr<const DownloadController> downloads;
    std::shared_ptr<InstallController> installs;
    const ArtifactKind cloudflared = artifacts::App{"cloudflared"};
    // The ids are derived from the artifact alone. A test can therefore name a unit without asking
    // the registry, and registering the same artifact again after a deletion gives the same ids.
    const units::UnitId install_id{artifacts::install_unit_id(artifacts::App{"cloudflared"})};
    const units::UnitId download_id{artifacts::download_unit_id(artifacts::App{"cloudflared"})};

    ArtifactWorld() {
        // The tests read the queue after the work is done, so its 1024 places have to hold the
        // lines they look for.
        auto [tx, rx] = rt::channel<logs::LogEntry>(1024);
        log_tx = std::move(tx);
        log_rx = std::move(rx);
    }

    // The order follows the dependencies: the registry supplies the progress channel both
    // controllers take, the install controller needs the download controller to collect staged
    // results from, and the registry can drive units only once both are registered with it.
    void SetUp() override {
        auto [h, j] = units::RegistryHandle::spawn_with_seed(io.get_executor(), {}, rt::real_clock());
        registry.emplace(std::move(h));
        joins = std::move(j);
        // This directory is the place for the program below the layout's root, tmp/data, so the
        // tunnel manager and the controllers work on the same files.
        tunnel.emplace(*tunnel::TunnelManager::create(tmp / "data" / "apps" / "cloudflared"));
        // The source gets the public half of the fixture's key, and `publish` signs with the same
        // key. A manifest signed by another key would be refused.
        release::ManifestSource source{server.url("/releases/manifest.json"), {key.public_key_text()}};
        providers = std::make_shared<const artifacts::providers::ProviderRegistry>(
            artifacts::providers::CloudflaredSource{*tunnel, &pool, std::move(source)});
        const artifacts::ArtifactLayout layout{tmp / "data"};
        downloads = std::make_shared<const DownloadController>(layout, providers, log_tx, registry->progress());
        // The last argument is the log reserve in MB, the 200 that the messages of the disk check
        // quote.
        installs = std::make_shared<InstallController>(layout, providers, log_tx, registry->progress(), downloads,
                                                       tmp / "data" / "logs", 200);
        ASSERT_TRUE(test::run_to_end(io, registry->register_controller(units::UnitKind::Download, downloads)));
        ASSERT_TRUE(test::run_to_end(io, registry->register_controller(units::UnitKind::Install, installs)));
    }
    // The handle is passed as a parameter, so it is copied into the coroutine's frame. A capture
    // would live in the temporary lambda instead. Shutting down here happens while the io_context
    // and the controllers still exist.
    void TearDown() override { (void)test::run_to_end(io, [](units::RegistryHandle r) -> rt::Awaitable<int> {
                                    co_await r.shutdown();
                                    co_return 0;
                                }(*registry)); }

    // The registry and the controllers are told separately: the first gets the two units, the
    // others the artifact behind them, without which they refuse to start. `state` is the caller's
    // claim about the disk and is not checked here, so a test that passes `installed` places the
    // file itself.
    void register_pair(const ArtifactKind& kind, const ArtifactDiskState& state) {
        ASSERT_TRUE(test::run_to_end(io, register_artifact_pair(*registry, kind, artifacts::ArtifactLayout{tmp / "data"},
                                                   tmp / "data" / "units", state,
                                                   artifacts::fallback_display_name(kind), log_tx)));
        downloads->register_artifact(kind);
        installs->register_artifact(kind);
    }

    // Serves a signed manifest whose cloudflared entry names `archive`,
    // served at /cf.tar.gz, with `sha256` (the archive's own by default).
    void publish(const fs::path& archive, std::optional<std::string> sha256 = {}) {
        server.serve_bytes("/cf.tar.gz", test::read_text(archive));
        // Doubled braces are fmt's way to write a single one. A digest passed by the caller goes
        // into a manifest that is still validly signed, so a refusal then comes from comparing the
        // archive, not from the signature. The size of 1 is not the archive's length, and installs
        // succeed with it.
        const std::string manifest = fmt::format(
            R"({{"schema_version":1,"latest_version":"0.12.0","expires_at":"2030-01-01T00:00:00Z",)"
            R"("artifacts":{{"cloudflared-darwin-arm64":{{"url":"{}","sha256":"{}","size":1}}}}}})",
            server.url("/cf.tar.gz"), sha256.value_or(sha256_of(archive)));
        server.serve_bytes("/releases/manifest.json", manifest);
        // The signature covers the exact bytes served one line up, so a change to the manifest
        // text has to happen before both calls.
        server.serve_bytes("/releases/manifest.json.minisig", key.sign(manifest));
    }

    // Each call writes the same path and so replaces the previous archive. The helper returns a
    // value, which rules out ASSERT: that macro returns without one.
    fs::path archive_with(const std::vector<test::TarEntry>& entries) {
        const fs::path path = tmp / "cf.tar.gz";
        EXPECT_TRUE(test::make_tar_gz(path, entries));
        return path;
    }

    // Counts over the whole life of the server. A test shows that nothing was downloaded by
    // finding the same number after a second install.
    std::size_t archive_requests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) {
            n += r.target == "/cf.tar.gz" ? 1 : 0;
        }
        return n;
    }

    units::ControllerResult start_install() { return test::run_to_end(io, registry->start_unit(install_id)); }
    // Takes a new snapshot at each call and returns a copy, which stays valid after the snapshot
    // is gone but does not follow later changes. `at` throws for an id the registry does not hold.
    units::Unit unit(units::UnitId id) {
        auto snapshot = test::run_to_end(io, registry->snapshot());
        return snapshot->at(id);
    }
};

TEST_F(ArtifactWorld, DownloadsVerifiesAndInstallsTheProgramThroughItsUnits) {
    // The program lies below a directory and has mode 0600. The test thus shows that the entry is
    // found at depth and that the 0755 seen later is set by the install, not taken from the
    // archive.
    publish(archive_with({{"bin", test::TarEntry::Dir}, {"bin/cloudflared", test::TarEntry::File, "#!/bin/sh\n", 0600}}));
    register_pair(cloudflared, ArtifactDiskState::absent());
    EXPECT_TRUE(unit(install_id).lifecycle.is<units::Lifecycle::Idle>());
    // Subscribed before the start so that the first events of the run are not missed.
    auto progress = registry->subscribe_progress();

    {
        auto started = start_install();
        ASSERT_TRUE(started) << started.error().user_message << " / " << unit(download_id).lifecycle.variant_name()
                             << " " << (unit(download_id).last_failure ? unit(download_id).last_failure->user_message : "");
    }
    const fs::path program = tunnel->binary_path();
    EXPECT_EQ(test::read_text(program), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the comparison also
    // shows that none of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    // The record holds the digest of the archive, not of the program inside it. That is the value
    // the manifest lists, so a later install can compare the two without unpacking anything.
    EXPECT_EQ(tunnel->load_metadata()->sha256, sha256_of(tmp / "cf.tar.gz"));
    // Neither the staging directory nor the temporary name used while placing the program outlives
    // the install.
    EXPECT_FALSE(fs::exists(tunnel->app_dir() / ".download-cloudflared"));
    EXPECT_FALSE(fs::exists(tunnel->app_dir() / ".cloudflared-new"));
    EXPECT_EQ(archive_requests(), 1U);
    std::vector<std::string> groups;
    while (auto e = progress.try_recv()) {
        groups.push_back(e->stage);
    }
    // The whole sequence is compared, so a repeated group or a changed order fails as surely as a
    // missing one.
    EXPECT_EQ(groups, (std::vector<std::string>{"catalog_fetch", "download", "init"}));
    const auto lines = drain(log_rx);
    EXPECT_TRUE(any_contains(lines, "stage: downloading"));
    EXPECT_TRUE(any_contains(lines, "stage: complete"));

    // The record matches the manifest: the next install downloads nothing.
    ASSERT_TRUE(test::run_to_end(io, registry->stop_unit(install_id)));
    // Both units are stopped, the dependent install first, so that the next start has to go
    // through the two controllers again and does not merely find them running.
    ASSERT_TRUE(test::run_to_end(io, registry->stop_unit(download_id)));
    ASSERT_TRUE(start_install());
    EXPECT_EQ(archive_requests(), 1U);
}

TEST_F(ArtifactWorld, RefusesATamperedOrIncompleteArchiveAndInstallsNothing) {
    struct Case {
        const char* name;
        std::vector<test::TarEntry> entries;
        bool tamper;
        // Sought within the reason of an extraction failure. The tampered case is judged by the
        // kind of failure instead.
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"digest differs", {{"cloudflared", test::TarEntry::File, "x"}}, true, "ChecksumMismatch"},
        {"no program", {{"README", test::TarEntry::File, "x"}}, false, "entry `cloudflared` not found"},
        // A link of that name is not a program the archive carries.
        {"link only", {{"cloudflared", test::TarEntry::Symlink, "/bin/sh"}}, false, "entry `cloudflared` not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = archive_with(c.entries);
        // A string of 64 digits has the form of a SHA-256 digest, so the manifest is accepted and
        // the mismatch appears only when the archive is compared.
        publish(archive, c.tamper ? std::optional<std::string>(std::string(64, '0')) : std::nullopt);
        // Every round registers the same two ids, which is why it ends by deleting both units.
        register_pair(cloudflared, ArtifactDiskState::absent());
        auto started = start_install();
        ASSERT_FALSE(started);
        // Which unit failed tells which step refused: the digest is checked by the download, the
        // entries by the install after a download that went well.
        const units::Unit failed = unit(c.tamper ? download_id : install_id);
        // The pointer leads into `failed`, so the unit is kept in a named copy. Taken from the
        // temporary that `unit` returns, it would dangle.
        const auto* f = failed.lifecycle.get_if<units::Lifecycle::Failed>();
        ASSERT_NE(f, nullptr) << failed.lifecycle.variant_name() << " "
                              << (failed.last_failure ? failed.last_failure->user_message : "");
        if (c.tamper) {
            EXPECT_TRUE(std::holds_alternative<units::FailureKind::ChecksumMismatch>(f->failure.kind.variant()))
                << f->failure.user_message;
        } else {
            const auto* e = std::get_if<units::FailureKind::ExtractionFailed>(&f->failure.kind.variant());
            ASSERT_NE(e, nullptr);
            EXPECT_NE(e->reason.find(c.expected), std::string::npos) << e->reason;
        }
        // Both the final place and the staging directory are empty, so a refused archive leaves
        // nothing that a later start could take for an installed program.
        EXPECT_FALSE(fs::exists(tunnel->binary_path()));
        EXPECT_FALSE(fs::exists(tunnel->app_dir() / ".download-cloudflared"));
        (void)test::run_to_end(io, registry->delete_unit(download_id));
        (void)test::run_to_end(io, registry->delete_unit(install_id));
    }
}

TEST_F(ArtifactWorld, UnreachableManifestKeepsAProgramPlacedByHand) {
    // With no manifest the outcome depends on the disk: without a program the download fails, with
    // one the install accepts what it finds.
    server.serve_bytes("/releases/manifest.json", "gone", 404);
    register_pair(cloudflared, ArtifactDiskState::absent());
    auto missing = start_install();
    ASSERT_FALSE(missing);
    const units::Unit download = unit(download_id);
    const auto* f = download.lifecycle.get_if<units::Lifecycle::Failed>();
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->failure.user_message.find("could not resolve cloudflared from the release manifest"),
              std::string::npos)
        << f->failure.user_message;

    (void)test::run_to_end(io, registry->delete_unit(download_id));
    (void)test::run_to_end(io, registry->delete_unit(install_id));
    { std::ofstream(tunnel->binary_path()) << "placed"; }
    // The stream above closes at its brace, so the bytes are in the file before the units start.
    // The units were deleted first and come back here with the new disk state.
    register_pair(cloudflared, ArtifactDiskState::installed());
    ASSERT_TRUE(start_install());
    EXPECT_EQ(test::read_text(tunnel->binary_path()), "placed");
    // No record is written, since no manifest named a digest for this file. The program is used
    // without being passed off as a known release.
    EXPECT_FALSE(tunnel->load_metadata());
}

// A manifest that cannot be had is the network's fault only when the host
// was not reached or would not answer.
TEST_F(ArtifactWorld, AManifestOutOfReachIsANetworkFailureAndOneTooLargeIsNot) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        bool network;
    };
    // The last body is one byte over the limit and comes with status 200. The host was reached and
    // answered, so the failure belongs to the content, while 404 and 503 count as the network's.
    const std::vector<Case> cases = {
        {"missing", "gone", 404, true},
        {"host failing", "down", 503, true},
        {"too large", std::string(release::kManifestMaxBytes + 1, ' '), 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve_bytes("/releases/manifest.json", c.body, c.status);
        register_pair(cloudflared, ArtifactDiskState::absent());
        ASSERT_FALSE(start_install());
        const units::Unit download = unit(download_id);
        const auto* f = download.lifecycle.get_if<units::Lifecycle::Failed>();
        ASSERT_NE(f, nullptr) << download.lifecycle.variant_name();
        // Compares two truth values, so it demands the network kind in the first two cases and its
        // absence in the third.
        EXPECT_EQ(f->failure.kind.get_if<units::FailureKind::NetworkFailure>() != nullptr, c.network)
            << f->failure.kind.variant_name() << ": " << f->failure.user_message;
        // The message opens the same way in all three cases; only the kind of failure tells them
        // apart.
        EXPECT_NE(f->failure.user_message.find("could not resolve cloudflared from the release manifest"),
                  std::string::npos)
            << f->failure.user_message;
        (void)test::run_to_end(io, registry->delete_unit(download_id));
        (void)test::run_to_end(io, registry->delete_unit(install_id));
    }
}

TEST_F(ArtifactWorld, ControllerRefusalsNameWhatIsMissing) {
    // Units the controllers were never told about.
    const ArtifactKind app = artifacts::App{"tolvex"};
    ASSERT_TRUE(test::run_to_end(io, register_artifact_pair(*registry, app, artifacts::ArtifactLayout{tmp / "data"}, tmp / "u",
                                               ArtifactDiskState::installed(), "tolvex", log_tx)));
    // Called on the controller, not through the registry, so the refusal arrives as the controller
    // worded it and no lifecycle of a unit comes into play.
    auto unknown = test::run_to_end(io, downloads->start(units::UnitId(artifacts::download_unit_id(app))));
    ASSERT_FALSE(unknown);
    // A find result of 0 means that the message begins with this text. The id after it is left out
    // of the comparison.
    EXPECT_EQ(unknown.error().user_message.find("no artifact registered for download unit UnitId("), 0U)
        << unknown.error().user_message;
    // Now the controllers know the artifact, and the start gets as far as looking for a provider.
    // The fixture has one for cloudflared only, hence the second refusal.
    downloads->register_artifact(app);
    installs->register_artifact(app);
    auto no_provider = test::run_to_end(io, downloads->start(units::UnitId(artifacts::download_unit_id(app))));
    ASSERT_FALSE(no_provider);
    EXPECT_NE(no_provider.error().user_message.find(R"(no download provider registered for App { name: "tolvex" })"),
              std::string::npos)
        << no_provider.error().user_message;

    // An install whose handoff was already taken.
    server.serve_bytes("/releases/manifest.json", "gone", 404);
    { std::ofstream(tunnel->binary_path()) << "placed"; }
    downloads->register_artifact(cloudflared);
    installs->register_artifact(cloudflared);
    // The manifest is missing but the program is there, so the download ends at once with an
    // already-present result. The first install takes that result, and the second finds none: one
    // handoff serves one install.
    ASSERT_TRUE(test::run_to_end(io, downloads->start(download_id)));
    ASSERT_TRUE(test::run_to_end(io, installs->start(install_id)));
    auto again = test::run_to_end(io, installs->start(install_id));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().user_message.find("has no Download handoff"), std::string::npos);

    // Too little room: the artifact's size plus the log reserve.
    installs->set_headroom_probe([](const fs::path&) { return std::optional<std::uint64_t>(100ULL << 20); });
    // The probe reports 100 MB free. The artifact needs 30 MB and the reserve 200, together 230,
    // so the check refuses.
    auto full = test::run_to_end(io, installs->pre_install_disk_check(cloudflared, false));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().user_message,
              "Installing cloudflared needs 30 MB plus 200 MB for log retention; only 100 MB available.");
    // With `true` the artifact's own size drops out of the sum and the reserve alone is held
    // against the 100 MB.
    auto reserve_only = test::run_to_end(io, installs->pre_install_disk_check(cloudflared, true));
    ASSERT_FALSE(reserve_only);
    EXPECT_EQ(reserve_only.error().user_message, "Log retention needs 200 MB free; only 100 MB available.");
    // Exactly 30 + 200 = 230 MB is enough, so the check refuses only when there is less room than
    // needed.
    installs->set_headroom_probe([](const fs::path&) { return std::optional<std::uint64_t>(230ULL << 20); });
    EXPECT_TRUE(test::run_to_end(io, installs->pre_install_disk_check(cloudflared, false)));
}

TEST_F(ArtifactWorld, PairsAreWiredAndATooEarlyToolIsLoggedNotRefused) {
    // A tool on a runtime that has not been registered. The link to the runtime's install unit
    // cannot be made, yet the pair itself is accepted.
    const ArtifactKind tool = artifacts::Tool{"wrangler", "3.99.0", artifacts::Runtime{"v20.11.1"}};
    register_pair(tool, ArtifactDiskState::broken("bin/wrangler is missing"));
    // Registering the same pair again has to succeed too, and must not add a second edge; the
    // count below is taken after both calls.
    register_pair(tool, ArtifactDiskState::broken("bin/wrangler is missing"));
    const units::UnitId tool_install(artifacts::install_unit_id(tool));
    const units::UnitId tool_download(artifacts::download_unit_id(tool));
    // The one dependency is the tool's own download, because the edge to the runtime could not be
    // wired.
    EXPECT_EQ(test::run_to_end(io, registry->dependencies_of(tool_install))->size(), 1U);
    EXPECT_EQ(*test::run_to_end(io, registry->parent_of(tool_download)), std::optional<units::UnitId>(tool_install));
    const auto lines = drain(log_rx);
    // The ids vary with the artifact, so the expected text is put together from the tool's id and
    // stops before the runtime's.
    EXPECT_TRUE(any_contains(lines, "failed to wire Install(UnitId(" + tool_install.to_string() +
                                        ")) \u2192 Install(runtime)(UnitId("));
    // A broken state puts both units of the pair into Failed at registration, before anything is
    // started, each with its own label in the message.
    for (const auto& [id, label] : {std::pair{tool_install, "Install"}, std::pair{tool_download, "Download"}}) {
        const units::Unit artifact = unit(id);
        const auto* f = artifact.lifecycle.get_if<units::Lifecycle::Failed>();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->failure.user_message, std::string(label) + " unit on disk is broken: bin/wrangler is missing");
        // The path shows how a tool is laid out: tools/node, then the runtime's version, the
        // tool's name and the tool's version. The reason's bin/wrangler is relative to it.
        EXPECT_EQ(std::get<units::FailureKind::BinaryMissing>(f->failure.kind.variant()).path,
                  (tmp / "data" / "tools" / "node" / "v20.11.1" / "wrangler" / "3.99.0").string());
        ASSERT_EQ(f->failure.remediations.size(), 1U);
    }
}

TEST(ArtifactScan, FindsWhatIsOnDiskAndSkipsStagingAndData) {
    test::TmpDir tmp;
    const fs::path r = tmp.path();
    // Seven artifacts come out of this tree. The runtimes are v20.11.1, present in two places but
    // listed once, and v18.0.0. wrangler/v3.99.0 counts once for each runtime, while 3.98.0,
    // without the v, is passed over. The two vite versions follow, 5.0.1 being a plain file, and
    // then postgres 16.4. The dot directories, `data`, `postgres.tmp` and the stray file yield
    // nothing.
    for (const auto& d : {"runtimes/node/v20.11.1", "runtimes/node/.extracting-v22.1.0", "node/v20.11.1", "node/v18.0.0",
                          "wrangler/v3.99.0", "wrangler/3.98.0", "services/postgres/16.4", "services/postgres/data",
                          "services/postgres.tmp/1", "services/.download-x/1", "tools/node/v20.11.1/vite/5.0.0"}) {
        fs::create_directories(r / d);
    }
    { std::ofstream(r / "runtimes" / "node" / "stray") << "x"; }
    { std::ofstream(r / "tools" / "node" / "v20.11.1" / "vite" / "5.0.1") << "file"; }
    // Without providers nothing can vouch for an artifact, so each one is reported as broken. The
    // scan still lists it, and the test can look at the finding alone.
    const artifacts::providers::ProviderRegistry none(std::nullopt);
    boost::asio::io_context io;
    const auto inventory = test::run_to_end(io, artifacts::scan_installed_artifacts(artifacts::ArtifactLayout{r}, none));
    std::vector<std::string> keys;
    for (const auto& e : inventory.entries) {
        keys.push_back(artifacts::canonical_key(e.kind));
        ASSERT_TRUE(std::holds_alternative<ArtifactDiskState::Broken>(e.state.value));
    }
    // The groups come in a fixed order: runtimes at 0 and 1, wrangler at 2 and 3, vite at 4 and 5,
    // the service at 6. Within the two tool groups the order is left open, so each pair is sorted
    // before it is compared.
    std::vector<std::string> tools(keys.begin() + 2, keys.begin() + 4);
    std::sort(tools.begin(), tools.end());
    std::vector<std::string> leaves(keys.begin() + 4, keys.begin() + 6);
    std::sort(leaves.begin(), leaves.end());
    ASSERT_EQ(keys.size(), 7U);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 2),
              (std::vector<std::string>{"runtime:node:v20.11.1", "runtime:node:v18.0.0"}));
    EXPECT_EQ(tools, (std::vector<std::string>{"tool:wrangler@3.99.0:on:runtime:node:v18.0.0",
                                               "tool:wrangler@3.99.0:on:runtime:node:v20.11.1"}));
    EXPECT_EQ(leaves, (std::vector<std::string>{"tool:vite@5.0.0:on:runtime:node:v20.11.1",
                                                "tool:vite@5.0.1:on:runtime:node:v20.11.1"}));
    EXPECT_EQ(keys[6], "service:postgres@16.4");
    // The reason names the artifact for which no provider was found, here the first runtime.
    EXPECT_EQ(std::get<ArtifactDiskState::Broken>(inventory.entries[0].state.value).reason,
              R"(no install provider registered for Runtime { family: Node, version: "v20.11.1" })");

    test::TmpDir empty;
    // A root without any of the expected directories gives an empty inventory, not an error.
    EXPECT_TRUE(test::run_to_end(io, artifacts::scan_installed_artifacts(artifacts::ArtifactLayout{empty.path()}, none))
                    .entries.empty());
}

TEST(ArtifactProgressBridge, BytesAndStagesBecomeLinesAndGroupEvents) {
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(16);
    auto [progress_tx, progress_rx_unused] = rt::broadcast<units::UnitProgressEvent>(16);
    // Subscribed before the bridge is used, so an empty answer below means that no event was sent.
    auto progress_rx = progress_tx.subscribe();
    const units::UnitId id(Uuid::new_v4());
    ProgressBridge bridge("cloudflared", log_tx, progress_tx, id);
    bridge.on_bytes(10, std::nullopt);
    // Bytes that arrive before any stage belong to no group, so they produce a log line but no
    // event.
    EXPECT_FALSE(progress_rx.try_recv());
    bridge.on_stage(providers_ns_stage::Downloading);
    // 512 of 1024 bytes appears as the fraction 0.5 in the event and as 50 percent in the log
    // line. Without a total, as in the next call, the event carries no fraction and the line says
    // 0.
    bridge.on_bytes(512, 1024);
    bridge.on_bytes(600, std::nullopt);
    // Completion is logged at 100 percent but sends no event, which is why three events stand
    // against five lines.
    bridge.on_stage(providers_ns_stage::Complete);
    std::vector<units::UnitProgressEvent> events;
    while (auto e = progress_rx.try_recv()) {
        events.push_back(*e);
    }
    EXPECT_EQ(events, (std::vector<units::UnitProgressEvent>{{id, "download", std::nullopt},
                                                             {id, "download", 0.5F},
                                                             {id, "download", std::nullopt}}));
    std::vector<std::pair<std::string, float>> lines;
    while (auto e = log_rx.try_recv()) {
        // std::get throws if an entry has another kind of context, so this also checks that the
        // bridge logs nothing but progress entries.
        lines.emplace_back(e->message, std::get<logs::LogContext::Progress>(e->context->value).percent);
    }
    // The floats can be compared exactly, since 0, 0.5, 50 and 100 all have exact binary forms.
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, float>>{{"downloading: 10 bytes", 0.0F},
                                                                 {"stage: downloading", 0.0F},
                                                                 {"downloading: 512 bytes", 50.0F},
                                                                 {"downloading: 600 bytes", 0.0F},
                                                                 {"stage: complete", 100.0F}}));
}

TEST(ArtifactUpdateHealth, OneUpdateSignalCarryingTheNewestVersion) {
    using units::Health;
    const Health first = compute_update_health(Health::nominal(), "2.0.0");
    ASSERT_TRUE(first.is<Health::Degraded>());
    // Starts from a health that already carries 2.0.0. The new signal replaces the old one instead
    // of joining it, so repeated checks do not pile signals up.
    const Health second = compute_update_health(first, "2.1.0");
    const auto& signals = second.get_if<Health::Degraded>()->signals;
    ASSERT_EQ(signals.size(), 1U);
    EXPECT_EQ(signals[0], units::DegradationSignal(units::DegradationSignal::UpdateAvailable{"2.1.0"}));
    // Once the update signal goes, nothing else is left to degrade the unit, and it returns to
    // nominal.
    EXPECT_EQ(compute_update_health(second, std::nullopt), Health::nominal());
    // The absence of an update says nothing about a unit of unknown health, so unknown stays and
    // is not raised to nominal.
    EXPECT_EQ(compute_update_health(Health::unknown(), std::nullopt), Health::unknown());
}

} // namespace
} // namespace tolvex::artifact_controllers

namespace tolvex::artifact_controllers {
namespace {

// The cached Node.js release, served by a loopback stand-in of the
// distribution site, installed through the runtime's unit pair.
struct NodeArtifact : ::testing::Test {
    test::TmpDir tmp;
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    test::ExtraRoot root{ca};
    boost::asio::io_context io;
    rt::BlockingPool pool{2};
    std::optional<units::RegistryHandle> registry;
    units::RegistryJoins joins;
    // Held by pointer because the manager's origins take its address, which has to stay the same.
    // Declared before `manager`, it is destroyed after it.
    std::unique_ptr<node::signing::Keyring> keyring;
    // Filled in by SetUp from the cached files. `version` keeps its leading v, as the distribution
    // paths and the install directory do.
    std::string archive_name;
    std::string version;
    std::optional<node::NodeManager> manager;
    std::optional<tunnel::TunnelManager> tunnel;
    std::shared_ptr<const DownloadController> downloads;
    std::shared_ptr<InstallController> installs;
    rt::Sender<logs::LogEntry> log_tx;
    rt::Receiver<logs::LogEntry> log_rx;

    void SetUp() override {
        // Larger than in the other fixture, because unpacking a whole runtime logs far more lines.
        auto [tx, rx] = rt::channel<logs::LogEntry>(4096);
        log_tx = std::move(tx);
        log_rx = std::move(rx);
        const fs::path dir = test::test_dep("node");
        // The release under test is the one the cache holds, and its version is read from the file
        // name, so another release can be cached without a change here.
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("node-v") && name.ends_with(".tar.gz")) {
                archive_name = name;
            }
        }
        ASSERT_FALSE(archive_name.empty());
        // For "node-v20.11.1-linux-x64.tar.gz" the version starts at index 5. The search from 6
        // finds the next dash at 13, and 13 - 5 = 8 characters give "v20.11.1".
        version = node::NodeVersion::from_str(archive_name.substr(5, archive_name.find('-', 6) - 5))->to_string();
        keyring = std::make_unique<node::signing::Keyring>(
            node::signing::Keyring::from_armored(test::read_text(test::test_dep("node/test-release-key.asc"))));
        // Sends the release and end-of-life lookups to the loopback server and replaces the
        // signing keys by the test key, so the served checksum list has to carry a signature that
        // this key verifies.
        node::NodeManager::Origins origins;
        origins.dist_base = server.url("/dist");
        origins.eol_url = server.url("/eol.json");
        origins.keyring = keyring.get();
        // Lies below the layout's root, so the disk scan later finds what this manager installs.
        manager.emplace(*node::NodeManager::create(tmp / "data" / "runtimes" / "node", origins));
        auto [h, j] = units::RegistryHandle::spawn_with_seed(io.get_executor(), {}, rt::real_clock());
        registry.emplace(std::move(h));
        joins = std::move(j);
        tunnel.emplace(*tunnel::TunnelManager::create(tmp / "data" / "apps" / "cloudflared"));
        // The manifest source gets no keys. No test of this fixture publishes a manifest, and the
        // tunnel program takes part only as a file placed by hand.
        auto providers = std::make_shared<const artifacts::providers::ProviderRegistry>(
            artifacts::providers::CloudflaredSource{*tunnel, &pool,
                                                    release::ManifestSource{server.url("/releases/manifest.json"), {}}},
            artifacts::providers::NodeSource{*manager, &pool});
        const artifacts::ArtifactLayout layout{tmp / "data"};
        downloads = std::make_shared<const DownloadController>(layout, providers, log_tx, registry->progress());
        installs = std::make_shared<InstallController>(layout, providers, log_tx, registry->progress(), downloads,
                                                       tmp / "data", 200);
        ASSERT_TRUE(test::run_to_end(io, registry->register_controller(units::UnitKind::Download, downloads)));
        ASSERT_TRUE(test::run_to_end(io, registry->register_controller(units::UnitKind::Install, installs)));
    }
    void TearDown() override { (void)test::run_to_end(io, [](units::RegistryHandle r) -> rt::Awaitable<int> {
                                    co_await r.shutdown();
                                    co_return 0;
                                }(*registry)); }

    // Without an argument the cached archive is served, otherwise the given bytes under the same
    // name. The checksum list and its signature are the genuine ones in both cases, so changed
    // bytes pass the signature check and fail at the digest.
    void serve(const std::string& archive = {}) {
        const fs::path dir = test::test_dep("node");
        const std::string base = "/dist/" + version + "/";
        if (archive.empty()) {
            server.serve_file(base + archive_name, dir / archive_name);
        } else {
            server.serve_bytes(base + archive_name, archive);
        }
        server.serve_file(base + "SHASUMS256.txt", dir / "SHASUMS256.txt");
        server.serve_file(base + "SHASUMS256.txt.sig", dir / "SHASUMS256.txt.sig");
    }

    // Registers the pair as installed whatever the disk holds, then starts the install. The claim
    // does not spare the work: the provider looks for itself, and on an empty disk the runtime is
    // still downloaded.
    units::ControllerResult install(const ArtifactKind& kind) {
        EXPECT_TRUE(test::run_to_end(io, register_artifact_pair(*registry, kind, artifacts::ArtifactLayout{tmp / "data"},
                                                   tmp / "data" / "units", ArtifactDiskState::installed(),
                                                   artifacts::fallback_display_name(kind), log_tx)));
        downloads->register_artifact(kind);
        installs->register_artifact(kind);
        return test::run_to_end(io, registry->start_unit(units::UnitId(artifacts::install_unit_id(kind))));
    }

    std::vector<std::string> runtime_entries() const {
        std::vector<std::string> out;
        // With an error_code a missing directory gives an empty list instead of an exception,
        // which is what the refused install below relies on. Hidden names are listed as well, so
        // leftovers of staging would show.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tmp / "data" / "runtimes" / "node", ec)) {
            out.push_back(e.path().filename().string());
        }
        // Directory iteration has no set order, so the names are sorted to make comparisons
        // stable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(NodeArtifact, InstallsTheRuntimeWithProgressAndFindsItInPlaceAfterwards) {
    serve();
    auto progress = registry->subscribe_progress();
    const ArtifactKind kind = artifacts::Runtime{version};
    auto installed = install(kind);
    ASSERT_TRUE(installed) << installed.error().user_message;
    EXPECT_TRUE(fs::exists(tmp / "data" / "runtimes" / "node" / version / "bin" / "node"));
    // The version directory is the sole entry: whatever was used for staging next to it has gone.
    EXPECT_EQ(runtime_entries(), std::vector<std::string>{version});
    // The broadcast keeps the newest events: the unpacking comes last.
    std::set<std::string> groups;
    while (true) {
        auto e = progress.try_recv();
        // A lagged receiver has lost older events but can go on reading, so only another error,
        // such as an empty queue, ends the loop.
        if (!e && !e.error().is_lagged()) {
            break;
        }
        if (e) {
            groups.insert(e->stage);
        }
    }
    EXPECT_TRUE(groups.contains("extract"));
    // The log queue keeps the oldest lines: the stages and bytes of the
    // download.
    const auto lines = drain(log_rx);
    EXPECT_TRUE(any_contains(lines, "stage: resolving"));
    EXPECT_TRUE(any_contains(lines, "stage: downloading"));
    EXPECT_TRUE(any_contains(lines, " bytes"));

    // Found in place: the scan calls it installed and a new install
    // downloads nothing.
    const artifacts::providers::ProviderRegistry providers(std::nullopt,
                                                           artifacts::providers::NodeSource{*manager, &pool});
    const auto scanned = test::run_to_end(io, artifacts::scan_installed_artifacts(artifacts::ArtifactLayout{tmp / "data"}, providers));
    ASSERT_EQ(scanned.entries.size(), 1U);
    EXPECT_EQ(scanned.entries[0].state, ArtifactDiskState::installed());
    // Counts requests of every kind, so the equality below rules out a repeated look at the
    // checksum list as well as a repeated download.
    const auto requests = server.requests().size();
    // Deleting the units frees their ids for the second install. The runtime's files stay on disk,
    // which is what that install has to find.
    ASSERT_TRUE(test::run_to_end(io, registry->delete_unit(units::UnitId(artifacts::install_unit_id(kind)))));
    ASSERT_TRUE(test::run_to_end(io, registry->delete_unit(units::UnitId(artifacts::download_unit_id(kind)))));
    ASSERT_TRUE(install(kind));
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(NodeArtifact, ATamperedArchiveIsRefusedAndNothingIsInstalled) {
    std::string bytes = test::read_text(test::test_dep("node") / archive_name);
    // XOR with a value other than 0 is certain to change the byte, and the length stays as it was,
    // so only the digest can give the change away.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    serve(bytes);
    const ArtifactKind kind = artifacts::Runtime{version};
    ASSERT_FALSE(install(kind));
    const auto snapshot = test::run_to_end(io, registry->snapshot());
    const units::Unit download = snapshot->at(units::UnitId(artifacts::download_unit_id(kind)));
    const auto* failed = download.lifecycle.get_if<units::Lifecycle::Failed>();
    ASSERT_NE(failed, nullptr);
    // It is the download unit that fails, so the archive is refused before an install could unpack
    // it.
    EXPECT_TRUE(std::holds_alternative<units::FailureKind::ChecksumMismatch>(failed->failure.kind.variant()))
        << failed->failure.user_message;
    EXPECT_TRUE(runtime_entries().empty()) << ::testing::PrintToString(runtime_entries());
}

// An update pass marks a runtime whose major has a newer release, keeps the
// mark when a check fails, and clears it when nothing newer is listed.
TEST_F(NodeArtifact, UpdatePassesShowTheNewestReleaseOfTheSameMajor) {
    const ArtifactKind kind = artifacts::Runtime{"v20.11.1"};
    const units::UnitId id(artifacts::install_unit_id(kind));
    ASSERT_TRUE(test::run_to_end(io, register_artifact_pair(*registry, kind, artifacts::ArtifactLayout{tmp / "data"},
                                               tmp / "data" / "units", ArtifactDiskState::installed(),
                                               "Node v20.11.1", log_tx)));
    installs->register_artifact(kind);
    // Reads a new snapshot at each call. The lambda returns by value, so the health is copied out
    // before the snapshot is released.
    const auto health = [&] { return test::run_to_end(io, registry->snapshot())->at(id).health; };
    // Replaces the served index and runs a single pass, without the supervisor's timer. The
    // controller and the handle are coroutine parameters, not captures, so they do not depend on
    // the temporary lambda.
    const auto pass = [&](std::string index, int status) {
        server.serve_bytes("/dist/index.json", std::move(index), status);
        test::run_to_end(io, [](const InstallController& c, units::RegistryHandle r) -> rt::Awaitable<int> {
            co_await tick_update_supervisor(c, r);
            co_return 0;
        }(*installs, *registry));
    };
    // Of the three releases listed below, v22.1.0 is newest but has another major. Among the 20s,
    // 20.12.2 beats 20.12.0, and the signal carries it without the v.
    const units::Health marked = units::Health::degraded({units::DegradationSignal::UpdateAvailable{"20.12.2"}});
    pass(R"([{"version":"v22.1.0","date":"d"},{"version":"v20.12.2","date":"d"},{"version":"v20.12.0","date":"d"}])",
         200);
    EXPECT_EQ(health(), marked);
    // A failed check says nothing about releases, so the mark from the previous pass stays even
    // though the body, an empty list, would clear it.
    pass("[]", 503);
    EXPECT_EQ(health(), marked);
    pass(R"([{"version":"v22.1.0","date":"d"},{"version":"v20.11.1","date":"d"}])", 200);
    // The index was read and its only release 20 is the installed one, so the mark goes. The newer
    // 22 does not count.
    EXPECT_EQ(health(), units::Health::nominal());
}

// The supervisor does nothing during its first six hours: a daemon that
// starts with a runtime on disk asks no release index at boot.
TEST_F(NodeArtifact, TheFirstUpdatePassComesSixHoursAfterTheSupervisorStarts) {
    const ArtifactKind kind = artifacts::Runtime{"v20.11.1"};
    const units::UnitId id(artifacts::install_unit_id(kind));
    ASSERT_TRUE(test::run_to_end(io, register_artifact_pair(*registry, kind, artifacts::ArtifactLayout{tmp / "data"},
                                               tmp / "data" / "units", ArtifactDiskState::installed(),
                                               "Node v20.11.1", log_tx)));
    installs->register_artifact(kind);
    // The index offers a newer release from the start, so a pass that ran too early would have
    // something to fetch and would show in the request count.
    server.serve_bytes("/dist/index.json", R"([{"version":"v20.12.2","date":"d"}])", 200);
    const auto index_requests = [&] {
        std::size_t n = 0;
        for (const auto& request : server.requests()) {
            n += request.target == "/dist/index.json" ? 1 : 0;
        }
        return n;
    };
    // Runs the loop for a stretch of real time, whatever the fake clock says. An io_context that
    // ran out of work stays stopped, hence the restart before each 5 ms slice.
    const auto run_for = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    };

    // Moves only when the test advances it, so the six hours cost no real time.
    test::FakeClock clock;
    const rt::MonoTime start = clock.monotonic_now();
    // Nothing is sent on this channel, and the sender stays in scope, so the stop coroutine keeps
    // waiting and the supervisor runs until it is aborted.
    auto [stop_tx, stop_rx] = rt::channel<int>(1);
    auto stop = std::make_shared<rt::Receiver<int>>(std::move(stop_rx));
    auto supervisor = rt::spawn(io.get_executor(),
                                run_update_supervisor(installs, *registry, clock, [stop]() -> rt::Awaitable<void> {
                                    (void)co_await stop->recv();
                                }));
    // Time enough for a pass at start-up to reach the index.
    run_for(std::chrono::milliseconds(500));
    EXPECT_EQ(index_requests(), 0U);
    // Shows that the supervisor is already asleep, with its wake-up counted from its start.
    // Advancing the clock before that would leave the deadline further off than six hours.
    EXPECT_EQ(clock.next_deadline(), std::optional<rt::MonoTime>(start + std::chrono::hours(6)));

    // One second short of the deadline, at 5 h 59 min 59 s, there is still no request; the one
    // second added below reaches it.
    clock.advance(io, std::chrono::hours(6) - std::chrono::seconds(1));
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(index_requests(), 0U);
    clock.advance(io, std::chrono::seconds(1));
    // The pass makes a real request over the loopback, so its arrival is awaited in real time,
    // with a limit that turns a hang into a failed check.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (index_requests() == 0 && std::chrono::steady_clock::now() < until) {
        run_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(index_requests(), 1U);
    supervisor.abort();
    // An abort takes effect only when the loop runs. Turning it until the task is finished ends
    // the coroutine while the clock and the other locals it uses still exist.
    while (!supervisor.is_finished()) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

// Downloads run one at a time: the second announces that it waits, and each
// leaves its own staged result for its install.
TEST_F(NodeArtifact, ASecondDownloadWaitsForTheFirst) {
    serve();
    // Without a manifest the second download falls back on the placed program, so its result is an
    // already-present one and needs no archive.
    server.serve_bytes("/releases/manifest.json", "gone", 404);
    { std::ofstream(tunnel->binary_path()) << "placed"; }
    const ArtifactKind runtime = artifacts::Runtime{version};
    const ArtifactKind app = artifacts::App{"cloudflared"};
    downloads->register_artifact(runtime);
    downloads->register_artifact(app);
    // Started on the controller itself, so the registry starts no install that would take the
    // results before the test looks. The runtime is spawned first and gets the turn, and
    // cloudflared has to wait.
    auto first = rt::spawn(io.get_executor(), downloads->start(units::UnitId(artifacts::download_unit_id(runtime))));
    auto second = rt::spawn(io.get_executor(), downloads->start(units::UnitId(artifacts::download_unit_id(app))));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Turns the loop in short slices until both are done. The 30 second limit makes a download
    // that never gets its turn fail the check below instead of hanging the run.
    while (!(first.is_finished() && second.is_finished()) && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(first.is_finished() && second.is_finished());
    const auto lines = drain(log_rx);
    // Exactly one line: the download that got the turn does not announce a wait.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("queued behind another download") != std::string::npos; }),
              1);
    EXPECT_TRUE(any_contains(lines, "cloudflared: queued behind another download (one at a time)"));
    // A result is filed under the id of the install that will use it, although the download was
    // started by its own id.
    auto staged = downloads->take_outcome(units::UnitId(artifacts::install_unit_id(runtime)));
    ASSERT_TRUE(staged);
    EXPECT_TRUE(fs::exists(staged->outcome.staged_path));
    EXPECT_FALSE(staged->outcome.already_present);
    // Asks about the second result without taking it, so it is still there to be dropped at the
    // end.
    EXPECT_TRUE(downloads->handoff_already_present(units::UnitId(artifacts::install_unit_id(app))));
    // Dropped untaken, a staged archive goes; the placed program stays.
    const fs::path archive = staged->outcome.staged_path;
    // The staged result owns its archive and removes it when dropped. The path was copied
    // beforehand because it goes with the result.
    staged.reset();
    EXPECT_FALSE(fs::exists(archive));
    (void)downloads->take_outcome(units::UnitId(artifacts::install_unit_id(app)));
    // An already-present result points at a file that it did not create, so dropping it must leave
    // the program where it is.
    EXPECT_TRUE(fs::exists(tunnel->binary_path()));
}

} // namespace
} // namespace tolvex::artifact_controllers
