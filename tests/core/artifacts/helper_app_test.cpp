/*
 * Exercises the providers for the helper app, first by direct calls and then through the download
 * and install controllers. A download hands on a path, either /dev/null or the configured program,
 * without producing a file; the install accepts that outcome, and verification afterwards decides
 * whether the path is good enough. Coroutines are run to completion on a local io_context, so the
 * steps happen strictly in the order written. In the controller test both controllers are
 * registered with the unit registry first, then the unit pair, then the kind with each controller,
 * and after that a unit is started.
 */
#include "core/artifact_controllers/units/artifact_units.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/artifacts/providers/helper_app.hpp"
#include "core/artifacts/providers/registry.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "support/run_task.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace tolvex::artifacts::providers {
namespace {

namespace fs = std::filesystem;

// Keeps the stages in the order they are reported and drops byte counts, so a whole run compares
// against one vector. A recorder passed to two calls holds the stages of both.
struct HelperStages final : ArtifactProgress {
    void on_bytes(std::uint64_t, std::optional<std::uint64_t>) override {}
    void on_stage(ArtifactStage stage) override { stages.push_back(stage); }
    std::vector<ArtifactStage> stages;
};

const ArtifactKind kHelper = App{"helper"};
// This directory need not exist: the helper's paths come from its configuration or are /dev/null,
// and not from the layout.
const ArtifactLayout kLayout{"/data"};

// The registry's providers have no helper path: the units succeed and
// verification has nothing to check.
TEST(HelperArtifact, WithoutAPathEverythingSucceedsAndPointsAtDevNull) {
    const ProviderRegistry registry(std::nullopt);
    boost::asio::io_context io;
    // Both spellings must reach the same providers, so the lookup ignores case in the app name.
    for (const ArtifactKind& kind : {kHelper, ArtifactKind(App{"Helper"})}) {
        auto download = registry.download_provider_for(kind);
        auto install = registry.install_provider_for(kind);
        ASSERT_TRUE(download && install);
        EXPECT_EQ(download->display_name(kind), "System helper");
        EXPECT_EQ(install->display_name(kind), "System helper");

        HelperStages fetched;
        auto outcome = test::run_to_end(io, download->download(kind, kLayout, fetched));
        ASSERT_TRUE(outcome);
        // App{"helper"} carries no version of its own, so the outcome reports TOLVEX_VERSION.
        EXPECT_EQ(*outcome, (DownloadOutcome{"/dev/null", TOLVEX_VERSION, true}));
        EXPECT_EQ(fetched.stages, (std::vector<ArtifactStage>{ArtifactStage::Resolving, ArtifactStage::Complete}));
        EXPECT_EQ(test::run_to_end(io, download->expected_artifact_bytes(kind)), std::nullopt);
        auto update = test::run_to_end(io, download->check_for_update(kind));
        // The result wraps an optional: this line checks that the call succeeded, the next that it
        // offers no update.
        ASSERT_TRUE(update);
        EXPECT_EQ(*update, std::nullopt);

        EXPECT_EQ(install->install_path(kLayout, kind), fs::path("/dev/null"));
        // A fresh recorder keeps the download's stages out of the comparison below.
        HelperStages installed;
        EXPECT_TRUE(test::run_to_end(io, install->install(kind, *outcome, kLayout, installed)));
        EXPECT_EQ(installed.stages, (std::vector<ArtifactStage>{ArtifactStage::Installing, ArtifactStage::Complete}));
        EXPECT_TRUE(test::run_to_end(io, install->verify_installed(kind, kLayout)));
    }
    // The name is matched whole: "helpers" begins with "helper" and still gets no provider.
    EXPECT_FALSE(registry.download_provider_for(App{"helpers"}));
    EXPECT_FALSE(registry.install_provider_for(App{"tolvex"}));
}

// With a helper path, verification wants that file; the install never
// touches it.
TEST(HelperArtifact, WithAPathVerificationWantsTheProgram) {
    test::TmpDir tmp;
    const fs::path program = tmp / "tolvex-helper";
    // Both providers share one config, so the path the download hands on is the one the install
    // provider verifies.
    const auto config = std::make_shared<const HelperConfig>(HelperConfig{program});
    const HelperDownloadProvider download(config);
    const HelperInstallProvider install(config);
    boost::asio::io_context io;

    HelperStages stages;
    auto outcome = test::run_to_end(io, download.download(kHelper, kLayout, stages));
    ASSERT_TRUE(outcome);
    // The program does not exist yet, and the download succeeds all the same: it passes the path
    // on without looking at the disk.
    EXPECT_EQ(outcome->staged_path, program);
    EXPECT_EQ(install.install_path(kLayout, kHelper), program);

    auto missing = test::run_to_end(io, install.verify_installed(kHelper, kLayout));
    ASSERT_FALSE(missing);
    // std::get throws on any other alternative, so a different kind of failure also fails the
    // test.
    EXPECT_EQ(std::get<units::FailureKind::BinaryMissing>(missing.error().kind.variant()).path, program.string());
    EXPECT_TRUE(test::run_to_end(io, install.install(kHelper, *outcome, kLayout, stages)));
    EXPECT_FALSE(fs::exists(program));

    { std::ofstream(program) << "#!/bin/sh\n"; }
    // A plain ofstream creates the file without an execute bit, so this check passes on a file
    // that could not be run directly.
    EXPECT_TRUE(test::run_to_end(io, install.verify_installed(kHelper, kLayout)));

    // EXPECT_THROW compares the type alone; the inner catch checks the message and rethrows so
    // that both are covered.
    EXPECT_THROW(
        {
            try {
                (void)install.install_path(kLayout, App{"cloudflared"});
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Helper provider invoked with non-helper App kind");
                throw;
            }
        },
        std::logic_error);
}

// The helper's unit pair runs through both controllers and ends idle, with
// nothing written below the data directory.
TEST(HelperArtifact, ItsUnitPairInstallsThroughTheControllers) {
    test::TmpDir tmp;
    boost::asio::io_context io;
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(256);
    auto [handle, joins] = units::RegistryHandle::spawn_with_seed(io.get_executor(), {}, rt::real_clock());
    const ArtifactLayout layout{tmp / "data"};
    auto providers = std::make_shared<const ProviderRegistry>(std::nullopt);
    auto downloads = std::make_shared<const artifact_controllers::DownloadController>(layout, providers, log_tx,
                                                                                     handle.progress());
    auto installs = std::make_shared<artifact_controllers::InstallController>(
        layout, providers, log_tx, handle.progress(), downloads, tmp / "data" / "logs", 1);
    // A fixed answer of 1 TiB (1 << 40 bytes) keeps the result independent of the space on the
    // test machine.
    installs->set_headroom_probe([](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 40); });
    ASSERT_TRUE(test::run_to_end(io, handle.register_controller(units::UnitKind::Download, downloads)));
    ASSERT_TRUE(test::run_to_end(io, handle.register_controller(units::UnitKind::Install, installs)));
    ASSERT_TRUE(test::run_to_end(io, artifact_controllers::register_artifact_pair(
                                        handle, kHelper, layout, tmp / "data" / "units",
                                        ArtifactDiskState::absent(), fallback_display_name(kHelper), log_tx)));
    downloads->register_artifact(kHelper);
    installs->register_artifact(kHelper);

    // The install unit is the one started, and the loop below then looks for a failure on both
    // units of the pair.
    auto started = test::run_to_end(io, handle.start_unit(units::UnitId(install_unit_id(kHelper))));
    ASSERT_TRUE(started) << started.error().user_message;
    auto snapshot = test::run_to_end(io, handle.snapshot());
    for (const Uuid& id : {install_unit_id(kHelper), download_unit_id(kHelper)}) {
        EXPECT_EQ(snapshot->at(units::UnitId(id)).last_failure, std::nullopt);
    }
    // The layout would place an app below data/apps; the helper resolves to /dev/null instead, so
    // that directory must not appear.
    EXPECT_FALSE(fs::exists(tmp / "data" / "apps"));

    // A download whose outcome is never taken (the install refused, the
    // daemon stopped) leaves the path it handed on alone.
    ASSERT_TRUE(test::run_to_end(io, downloads->start(units::UnitId(download_unit_id(kHelper)))));
    // The outcome is asked for by the install unit's id, although the download unit's id was used
    // to start it.
    auto untaken = downloads->take_outcome(units::UnitId(install_unit_id(kHelper)));
    ASSERT_TRUE(untaken);
    EXPECT_EQ(untaken->outcome.staged_path, fs::path("/dev/null"));
    // Destroying the taken outcome is the step under test: cleanup that removed staged_path would
    // here hit the device file.
    untaken.reset();
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    (void)test::run_to_end(io, [](units::RegistryHandle r) -> rt::Awaitable<int> {
        // The handle is a parameter and not a capture, so the coroutine frame owns its copy
        // whatever becomes of the lambda.
        co_await r.shutdown();
        co_return 0;
    }(handle));
}

} // namespace
} // namespace tolvex::artifacts::providers
