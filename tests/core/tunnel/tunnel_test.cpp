/*
 * Tests the on-disk side of the cloudflared tool and the life of tunnel shares as units. The
 * manager test uses plain files in a temporary directory for presence and metadata, and compares
 * error texts. The share tests run the controller against a real registry on io threads:
 * register_share creates the unit and its edges, observe_state turns process states into keeping,
 * forgetting or failing the unit, and stop asks the host bound by finalize. The harness holds the
 * receiver of the controller's log channel, so warnings can be read after a step.
 */
#include "core/tunnel/manager.hpp"
#include "core/tunnel/share_controller.hpp"

#include "core/artifact_controllers/extraction.hpp"
#include "core/artifacts/kind.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/units/event.hpp"
#include "core/units/registry/joins.hpp"
#include "core/units/failure_kind.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::tunnel {
namespace {

namespace fs = std::filesystem;

TEST(TunnelManager, PresenceMetadataAndErrorTexts) {
    test::TmpDir tmp;
    auto manager = TunnelManager::create(tmp / "apps" / "cloudflared");
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->binary_path(), tmp / "apps" / "cloudflared" / "cloudflared");

    // A dangling link is absent; any file at the path counts, executable or not.
    EXPECT_FALSE(manager->is_installed());
    // create has already made the nested directories, otherwise the link could not be placed
    // there.
    fs::create_symlink(tmp / "nowhere", manager->binary_path());
    EXPECT_FALSE(manager->is_installed());
    // Without this, the write below would follow the link and create its target instead of a file
    // at binary_path.
    fs::remove(manager->binary_path());
    std::ofstream(manager->binary_path()) << "not a program";
    EXPECT_TRUE(manager->is_installed());

    // Taken before saving, so the stored stamp may not lie earlier; a stamp cut to whole seconds
    // on disk would usually fail this comparison.
    const auto before = UtcTime::now();
    ASSERT_TRUE(manager->save_metadata("abc123"));
    const auto loaded = manager->load_metadata();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->sha256, "abc123");
    EXPECT_GE(loaded->downloaded_at, before);
    const auto file = manager->app_dir() / "metadata.json";
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // rfind with position 0 tests for a prefix. The comparison stops at the opening quote of the
    // time, which differs from run to run.
    EXPECT_EQ(text.rfind("{\n  \"sha256\": \"abc123\",\n  \"downloaded_at\": \"", 0), 0U) << text;

    // Both fields are needed with the right type and nothing may follow the object, while an
    // unknown key is ignored.
    const std::pair<std::string, bool> cases[] = {
        {R"({"sha256": "x"})", false},
        {R"({"sha256": "x", "downloaded_at": "2026-01-02T03:04:05Z", "extra": 1})", true},
        {R"({"sha256": "x", "downloaded_at": "2026-01-02T03:04:05Z"} trailing)", false},
        {R"({"sha256": 5, "downloaded_at": "2026-01-02T03:04:05Z"})", false},
    };
    for (const auto& [body, loads] : cases) {
        std::ofstream(file, std::ios::trunc) << body;
        EXPECT_EQ(manager->load_metadata().has_value(), loads) << body;
    }

    EXPECT_EQ(TunnelError::binary_not_found().display(),
              "cloudflared binary not found \u2014 run `tolvex share` to download it");
    // An unsafe path keeps its own text, whereas a missing entry is reported as an I/O error.
    EXPECT_EQ(TunnelError::from_extract(artifact_controllers::ExtractError::unsafe_path("../x")).display(),
              "unsafe path in archive (traversal attempt): \"../x\"");
    EXPECT_EQ(TunnelError::from_extract(artifact_controllers::ExtractError::entry_not_found("cloudflared")).display(),
              "I/O error: entry `cloudflared` not found in archive");
    // A directory where the tool directory should be created fails as I/O.
    std::ofstream(tmp / "file") << "x";
    // `file` is a regular file, so no directory can be made below it.
    auto refused = TunnelManager::create(tmp / "file" / "cloudflared");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TunnelError::Kind::Io);
}

// The share controller over the real unit registry.
class ShareHarness {
public:
    // The default initializer of runners_ has run before this body, so run() can already drive the
    // registration. The controller gets the sender and the harness the receiver of the same log
    // channel.
    ShareHarness()
        : spawned_(units::RegistryHandle::spawn_with_seed(io_.get_executor(), units::RegistrySeed{}, rt::real_clock())) {
        auto [tx, rx] = rt::channel<logs::LogEntry>(1024);
        log_rx = std::move(rx);
        controller = std::make_shared<TunnelShareController>(registry(), tmp / "units", tx);
        EXPECT_TRUE(run(registry().register_controller(units::UnitKind::TunnelShare, controller)));
    }
    // Shutdown needs the io threads to make progress, so they are stopped only afterwards.
    ~ShareHarness() {
        run(registry().shutdown());
        runners_.reset();
    }

    units::RegistryHandle& registry() { return spawned_.first; }
    template <class T>
    T run(rt::Awaitable<T> task) {
        return runners_->run(std::move(task));
    }
    // Returns a copy from a fresh snapshot, so the result does not change with later steps;
    // nullopt means the unit is gone or was never registered.
    std::optional<units::Unit> unit(const units::UnitId& id) {
        auto snapshot = run(registry().snapshot());
        if (const auto* found = snapshot->get(id)) {
            return *found;
        }
        return std::nullopt;
    }
    // Drains the channel: a call returns only what was logged since the last one.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        while (auto entry = log_rx.try_recv()) {
            out.push_back(entry->message);
        }
        return out;
    }
    // A plain unit of `kind` the share can depend on.
    void add(units::UnitId id, units::UnitKind kind) {
        units::Unit u;
        u.id = id;
        u.kind = kind;
        u.display_name = "dep";
        u.lifecycle = units::Lifecycle::idle();
        u.data_dir = tmp / "units" / id.to_string();
        EXPECT_TRUE(run(registry().register_unit(std::move(u))));
    }

    test::TmpDir tmp;
    rt::Receiver<logs::LogEntry> log_rx;
    std::shared_ptr<TunnelShareController> controller;

private:
    // Declared before spawned_ and runners_, which are both built from it; members are initialized
    // in this order and destroyed in reverse.
    boost::asio::io_context io_;
    std::pair<units::RegistryHandle, units::RegistryJoins> spawned_;
    std::unique_ptr<test::IoThreads> runners_ = std::make_unique<test::IoThreads>(io_);
};

class RecordingHost final : public ShareHost {
public:
    explicit RecordingHost(std::optional<std::string> failure) : failure_(std::move(failure)) {}
    rt::Awaitable<Result<void, std::string>> stop_share(Uuid project) override {
        // Recorded before the failure is considered, so refused stops show up too.
        stopped.push_back(project);
        if (failure_) {
            co_return Err(*failure_);
        }
        co_return Result<void, std::string>{};
    }
    std::vector<Uuid> stopped;

private:
    std::optional<std::string> failure_;
};

TEST(TunnelShareController, RegistersWiresAndForgetsShareUnits) {
    ShareHarness h;
    const Uuid project = Uuid::new_v4();
    // The Install id follows from the App, so the test can name the edge's target before that unit
    // exists.
    const units::UnitId install(artifacts::install_unit_id(artifacts::App{"cloudflared"}));
    h.add(units::UnitId(project), units::UnitKind::Project);

    // Without the Install unit the edge fails, only a warning says so.
    auto unit = TunnelShareController::unit_for_share(project, "shop", h.tmp / "units");
    EXPECT_EQ(unit.display_name, "Tunnel for shop");
    EXPECT_EQ(unit.kind, units::UnitKind::TunnelShare);
    EXPECT_EQ(unit.scope, units::Scope::project(units::UnitId(project)));
    EXPECT_FALSE(unit.parent);
    EXPECT_EQ(unit.data_dir, h.tmp / "units" / unit.id.to_string());
    auto id = h.run(h.controller->register_share(project, unit));
    ASSERT_TRUE(id);
    EXPECT_TRUE(fs::is_directory(unit.data_dir));
    auto registered = h.unit(*id);
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->lifecycle.is<units::Lifecycle::Active>());
    const auto warnings = h.warnings();
    // One warning only: the edge to the project, which is registered above, succeeds.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].rfind("[tunnel-share] register_share: failed to wire TunnelShare \u2192 Install(cloudflared) "
                                "dep edge: ",
                                0),
              0U)
        << warnings[0];

    // A second share of the project, with the Install unit present.
    h.add(install, units::UnitKind::Install);
    auto second = TunnelShareController::unit_for_share(project, "shop", h.tmp / "units");
    auto second_id = h.run(h.controller->register_share(project, second));
    ASSERT_TRUE(second_id);
    // The newer share replaces the older one as the project's share.
    EXPECT_EQ(h.controller->share_of(project), *second_id);
    const auto edges = h.unit(*second_id)->depends_on;
    ASSERT_EQ(edges.size(), 2U);
    EXPECT_EQ(edges[0].target, units::UnitId(project));
    EXPECT_EQ(edges[1].target, install);

    // Running changes nothing; a clean exit forgets the unit and its
    // directory; a second forget finds nothing.
    h.run(h.controller->observe_state(project, process::ProcessState::Running));
    EXPECT_TRUE(h.unit(*second_id));
    h.run(h.controller->observe_state(project, process::ProcessState::Stopped));
    EXPECT_FALSE(h.unit(*second_id));
    EXPECT_FALSE(fs::exists(second.data_dir));
    // Forgetting the second share does not bring the first one back.
    EXPECT_FALSE(h.controller->share_of(project));
    h.run(h.controller->unregister_share(project));

    // The controller starts nothing, and a unit outside its table stops at once.
    EXPECT_TRUE(h.run(h.controller->start(*id)));
    EXPECT_TRUE(h.run(h.controller->stop(units::UnitId(Uuid::new_v4()))));
}

TEST(TunnelShareController, StopGoesThroughTheApplicationAndKeepsTheUnitWhenItFails) {
    ShareHarness h;
    const Uuid project = Uuid::new_v4();
    auto unit = TunnelShareController::unit_for_share(project, "shop", h.tmp / "units");
    auto id = h.run(h.controller->register_share(project, unit));
    ASSERT_TRUE(id);

    auto failing = std::make_shared<RecordingHost>("project not running: " + project.to_string());
    h.controller->finalize(failing);
    // The first binding wins.
    h.controller->finalize(std::make_shared<RecordingHost>(std::nullopt));
    // The second host would have let the stop succeed, so the refusal shows that the first one is
    // still bound.
    auto refused = h.run(h.controller->stop(*id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_message.find("stop_share failed for project " + project.to_string() +
                                                ": project not running: "),
              0U)
        << refused.error().user_message;
    // A refused stop leaves both the unit and the controller's table entry in place, so a later
    // stop still finds its project.
    EXPECT_TRUE(h.unit(*id));
    EXPECT_EQ(h.controller->share_of(project), *id);
    // The host is asked once, by project id and not by unit id.
    EXPECT_EQ(failing->stopped, std::vector<Uuid>{project});
}

TEST(TunnelShareController, AnErroredTunnelIsRecordedAgainstItsUnit) {
    ShareHarness h;
    const Uuid project = Uuid::new_v4();
    auto id = h.run(h.controller->register_share(
        project, TunnelShareController::unit_for_share(project, "shop", h.tmp / "units")));
    ASSERT_TRUE(id);
    // Subscribed before the state is reported: the unit is removed by then, so the event is where
    // the test can still read the failure.
    auto events = h.registry().subscribe();
    h.run(h.controller->observe_state(project, process::ProcessState::Errored));
    EXPECT_FALSE(h.unit(*id));
    std::vector<std::string> recorded;
    while (auto event = events.try_recv()) {
        if (const auto* failure = std::get_if<units::UnitEvent::FailureRecorded>(&event->value)) {
            // The stream carries events of the whole registry, so it is narrowed to this unit.
            if (failure->unit_id == *id) {
                recorded.push_back(failure->failure.user_message);
            }
        }
    }
    ASSERT_EQ(recorded.size(), 1U);
    EXPECT_NE(recorded[0].find("tunnel share process exited with error"), std::string::npos) << recorded[0];
}

} // namespace
} // namespace tolvex::tunnel
