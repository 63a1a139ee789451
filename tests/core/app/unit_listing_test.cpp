#include "core/app/unit_listing.hpp"

#include "core/app/parts.hpp"
#include "core/app/project_view.hpp"
#include "core/app/sidecar.hpp"
#include "core/app/stacks.hpp"
#include "core/process/process.hpp"
#include "core/proxy/handle.hpp"

#include "app_test_util.hpp"
#include "support/files.hpp"
#include "support/idle_proxy.hpp"

#include <gtest/gtest.h>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using UnitListing = test::BootedApp;

TEST_F(UnitListing, RowsInByteOrderOfNameWithoutDetailsOrClaims) {
    auto tolvex = boot_ok();
    auto b = test::block_on(io_, create_stack(tolvex, "b", {}));
    auto a = test::block_on(io_, create_stack(tolvex, "a", {}));
    ASSERT_TRUE(a && b);

    auto rows = test::block_on(io_, list_units(tolvex));
    ASSERT_TRUE(rows) << rows.error().display();
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        names.push_back(row.unit.display_name);
        // Units other than projects carry no details beyond their kind.
        EXPECT_EQ(row.details, daemon::UnitDetails(daemon::UnitDetails::Other{row.unit.kind}))
            << row.unit.display_name;
        EXPECT_TRUE(row.claimed_by_running_stacks.empty()) << row.unit.display_name;
    }
    // Capitals sort before small letters by byte ('S' 0x53, 'T' 0x54, 'a' 0x61), so the two stacks
    // land at indexes 2 and 3, although "b" was created first. Equal names each keep their row, as
    // the two "cloudflared" units show.
    EXPECT_EQ(names, (std::vector<std::string>{"System helper", "Tolvex daemon", "a", "b", "cloudflared", "cloudflared"}));
    EXPECT_EQ(rows->at(2).unit.id, *a);
    EXPECT_EQ(rows->at(2).unit.kind, units::UnitKind::Stack);
    stop(tolvex);
}

TEST_F(UnitListing, AFailedSnapshotIsLoggedAndAnswered) {
    auto tolvex = boot_ok();
    // A registry that has shut down cannot give a snapshot, which is the way to make list_units
    // fail here.
    test::block_on(io_, tolvex.registry().shutdown());
    auto rows = test::block_on(io_, list_units(tolvex));
    ASSERT_FALSE(rows);
    // The same cause has to appear in the answer and, under a longer prefix, in the log.
    const std::string cause = units::RegistryError::unavailable().display();
    EXPECT_EQ(rows.error().display(), "registry snapshot: " + cause);
    EXPECT_FALSE(test::block_on(io_, list_stacks(tolvex)));
    stop(tolvex);
    EXPECT_TRUE(logged(logs::LogLevel::Warn, "[tolvex-units] list_units: registry snapshot failed: " + cause));
}

// Projects registered after boot, each with an idle unit.
class UnitListingProjects : public test::BootedApp {
protected:
    void SetUp() override {
        auto booted = boot_now(options_with_idle_project_units());
        ASSERT_TRUE(booted) << booted.error().display();
        tolvex_.emplace(std::move(*booted));
        tolvex_->settings_mut().tld = "test";
        tolvex_->settings_mut().https_enabled = false;
        // Tests hold references to the projects they add.
        tolvex_->projects_mut().projects.reserve(8);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, in which case nothing was
        // booted.
        if (tolvex_) {
            // The records' dev servers were never started.
            tolvex_->parts().running.clear();
            stop(*tolvex_);
        }
    }

    // Adds the record and its unit; without the unit the listing would have no row for the
    // project. The returned reference holds while at most eight projects exist, the capacity
    // reserved in SetUp; one more could move them all.
    projects::Project& add(const std::string& name, const std::string& framework) {
        auto& added = add_project_record(*tolvex_, name, framework);
        register_unit_of(added);
        return added;
    }
    // Kept apart from add so that a test can register a unit for a project that has no record.
    void register_unit_of(const projects::Project& project) {
        EXPECT_TRUE(test::block_on(io_, tolvex_->registry().register_or_update_unit(idle_project_unit(project))));
    }

    // The reverse proxy and its unit, as boot makes them where the system
    // install and Caddy are there.
    // The system install's proxy, its unit in `lifecycle` (serving unless
    // told otherwise).
    void install_proxy(units::Lifecycle lifecycle = units::Lifecycle::active(units::Phase::Ready, UtcTime::now(), 0)) {
        // The handle and the unit are two separate facts: the handle says that a proxy is
        // installed, the unit's lifecycle whether it serves. Tests vary the second while the first
        // stays.
        tolvex_->parts().proxy = proxy::ProxyHandle(std::make_shared<test::IdleProxy>());
        units::Unit proxy;
        proxy.id = proxy::kReverseProxyUnitId;
        proxy.kind = units::UnitKind::InfraProxy;
        proxy.display_name = "Reverse proxy";
        proxy.lifecycle = std::move(lifecycle);
        proxy.health = units::Health::nominal();
        // Registered anew, so that it holds this lifecycle (an update keeps
        // the one it had).
        (void)test::block_on(io_, tolvex_->registry().unregister_unit(proxy.id));
        // The removal above may find nothing, as on the first call in a test, so its result is
        // dropped and this registration is the one checked.
        EXPECT_TRUE(test::block_on(io_, tolvex_->registry().register_or_update_unit(std::move(proxy))));
    }

    // The record of a running dev server that is never started.
    RunningProject& run(const projects::Project& project) { return record_idle_run(*tolvex_, project); }

    std::vector<daemon::ListedUnit> listing() {
        auto rows = test::block_on(io_, list_units(*tolvex_));
        EXPECT_TRUE(rows) << rows.error().display();
        // After a failure the caller gets no rows, so its lookups report a missing row instead of
        // reading a result that is not there.
        return rows ? std::move(*rows) : std::vector<daemon::ListedUnit>{};
    }
    // The details of the project unit with this id; Other when it has none.
    static daemon::UnitDetails details_of(const std::vector<daemon::ListedUnit>& rows, const Uuid& id) {
        for (const auto& row : rows) {
            // A project's unit has the project's own id, wrapped as a UnitId.
            if (row.unit.id == units::UnitId(id)) {
                return row.details;
            }
        }
        ADD_FAILURE() << "no row for " << id.to_string();
        return {};
    }
    static daemon::ProjectDetails project_details_of(const std::vector<daemon::ListedUnit>& rows, const Uuid& id) {
        // The pointer below looks into this local copy, so the details are returned by value.
        const auto details = details_of(rows, id);
        const auto* project = details.get_if<daemon::ProjectDetails>();
        EXPECT_NE(project, nullptr) << id.to_string();
        return project != nullptr ? *project : daemon::ProjectDetails{};
    }

    std::optional<Tolvex> tolvex_;
};

TEST_F(UnitListingProjects, RegisteredProjectsCarryTheirSettingsAndLinks) {
    // A serving proxy is needed for the address under the TLD expected below; without one, an idle
    // project has none.
    install_proxy();
    auto& web = add("web", "vite");
    web.settings.custom_subdomain = "shop";
    web.settings.auto_start = true;
    web.settings.package_manager = frameworks::PackageManager::Pnpm;
    web.settings.last_ran_at = UtcTime::from_unix_nanos(1'700'000'000'000'000'000);
    web.settings.services = std::vector<services::ServiceSpec>{*services::ServiceSpec::parse("postgres@16"),
                                                                *services::ServiceSpec::parse("redis")};
    const Uuid web_id = web.id;
    // A framework id that is not known is shown as it stands in place of a name.
    const Uuid odd = add("odd", "no-such-framework").id;
    // A unit whose project is no longer registered.
    projects::Project gone;
    // The unit is registered but the project is not in the project list, so its row falls back to
    // Other with the kind Project.
    gone.id = Uuid::new_v4();
    gone.name = "gone";
    register_unit_of(gone);

    auto rows = listing();
    daemon::ProjectDetails want;
    want.name = "web";
    want.path = data_.parent_path() / "web";
    want.framework_id = "vite";
    want.framework_name = "Vite";
    want.subdomain = "shop";
    // Built from the custom subdomain "shop", not the name "web", with the TLD "test", and http
    // because HTTPS is off.
    want.effective_url = "http://shop.test";
    want.package_manager = frameworks::PackageManager::Pnpm;
    // No service is installed: both links lead nowhere.
    want.linked_services = {{"postgres@16", std::nullopt, "postgres@16", "uninstalled"},
                            {"redis", std::nullopt, "redis", "uninstalled"}};
    want.auto_start = true;
    want.last_ran_at = UtcTime::from_unix_nanos(1'700'000'000'000'000'000);
    // The whole struct is compared, so the fields not set above, such as the ports and versions of
    // a run, must keep their defaults.
    EXPECT_EQ(project_details_of(rows, web_id), want);
    EXPECT_EQ(project_details_of(rows, odd).framework_name, "no-such-framework");
    EXPECT_EQ(details_of(rows, gone.id), daemon::UnitDetails(daemon::UnitDetails::Other{units::UnitKind::Project}));

    // The setting takes effect at the next listing, with no new registration of the project or the
    // proxy.
    tolvex_->settings_mut().https_enabled = true;
    EXPECT_EQ(project_details_of(listing(), web_id).effective_url, "https://shop.test");
}

// Without a reverse proxy that serves (none installed, or installed but not
// brought up, starting or stopped) nothing serves the name under the TLD:
// the address is the port that serves the running project (the capture
// listener's while capture is on, which hands requests to the dev server),
// and none while it does not run.
TEST_F(UnitListingProjects, WithoutAProxyTheAddressIsThePortThatServesTheProject) {
    auto& web = add("web", "vite");
    // HTTPS is on for the whole test, yet the localhost addresses below stay http: the setting
    // affects the names served by the proxy.
    tolvex_->settings_mut().https_enabled = true;
    // No address is an empty string here, not an absent value.
    EXPECT_EQ(project_details_of(listing(), web.id).effective_url, "");
    RunningProject& record = run(web);
    record.dev_port = 5173;
    EXPECT_EQ(project_details_of(listing(), web.id).effective_url, "http://localhost:5173");
    // Once set, the capture port takes precedence over the dev port, so the address moves from
    // 5173 to 3000 although dev_port is unchanged.
    record.capture_port = 3000;
    EXPECT_EQ(project_details_of(listing(), web.id).effective_url, "http://localhost:3000");
    // The project view does not look up the proxy's state itself but is given it, so the lambda
    // asks proxy_serving afresh at each call, after the lifecycle may have changed.
    const auto view_url = [&] {
        const bool serving = test::block_on(io_, proxy_serving(*tolvex_));
        return project_view_with_url(*tolvex_, web, serving).display_url;
    };
    EXPECT_EQ(view_url(), "http://localhost:3000");
    // The handle is now present but its unit is idle, so an installed proxy alone must not change
    // the address.
    install_proxy(units::Lifecycle::idle());
    EXPECT_EQ(project_details_of(listing(), web.id).effective_url, "http://localhost:3000");
    EXPECT_EQ(view_url(), "http://localhost:3000");
    // Going through every phase makes a newly added one count as not serving until the condition
    // below names it.
    for (const units::Phase phase : units::kAllPhases) {
        SCOPED_TRACE(units::phase_name(phase));
        install_proxy(units::Lifecycle::active(phase, UtcTime::now(), 0));
        // Reloading counts as serving, so the address does not flip to the port and back during a
        // configuration reload.
        const bool serves = phase == units::Phase::Ready || phase == units::Phase::Reloading;
        const std::string want = serves ? "https://web.test" : "http://localhost:3000";
        EXPECT_EQ(project_details_of(listing(), web.id).effective_url, want);
        EXPECT_EQ(view_url(), want);
    }
}

TEST_F(UnitListingProjects, ALinkThatResolvesToNoRegisteredServiceNamesWhatItResolvedTo) {
    auto& web = add("web", "vite");
    web.settings.services = std::vector<services::ServiceSpec>{*services::ServiceSpec::parse("postgres"),
                                                                *services::ServiceSpec::parse("mongo@7")};
    const Uuid id = web.id;
    // Passed to list_units in place of its usual lookup, so the outcome does not depend on
    // installed services. The lambda is a coroutine without captures, so it has no state that must
    // outlive a suspension.
    const ServiceResolver resolve =
        [](const services::ServiceSpec& spec) -> rt::Awaitable<Result<services::ServiceRef, std::string>> {
        if (spec.name == "postgres") {
            co_return services::ServiceRef{"postgres", "16.2"};
        }
        co_return Err(std::string("no versions of service '" + spec.name + "' are installed"));
    };
    auto rows = test::block_on(io_, list_units(*tolvex_, resolve));
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(project_details_of(*rows, id).linked_services,
              (std::vector<daemon::LinkedServiceSummary>{{"postgres", std::nullopt, "postgres@16.2", "uninstalled"},
                                                         {"mongo@7", std::nullopt, "mongo@7", "uninstalled"}}));
}

TEST_F(UnitListingProjects, OnlyWorkersGetAWranglerVerdict) {
    auto& worker = add("api", "cloudflare-worker");
    test::write_text(worker.path / "wrangler.toml",
                     "name = \"api\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2025-01-01\"\n");
    const Uuid worker_id = worker.id;
    const Uuid site = add("site", "vite").id;

    auto rows = listing();
    const auto api = project_details_of(rows, worker_id);
    EXPECT_EQ(api.framework_name, "Cloudflare Worker");
    // Checked first, because two empty optionals would also compare equal in the next step.
    ASSERT_TRUE(api.wrangler_compat);
    // The expected verdict is computed by the same function, so this checks that the listing
    // passes it on for the right project, not what the verdict says.
    EXPECT_EQ(api.wrangler_compat, wrangler_compat_for(*tolvex_, *tolvex_->projects().get(worker_id),
                                                       wrangler_compat_context(*tolvex_)));
    EXPECT_FALSE(project_details_of(rows, site).wrangler_compat);
}

TEST_F(UnitListingProjects, RunningFactsComeFromTheRecordAndLeaveWithIt) {
    auto& web = add("web", "vite");
    const Uuid id = web.id;
    // Kept as the baseline for the final comparison, once the run has gone.
    const auto idle = project_details_of(listing(), id);
    EXPECT_EQ(idle.allocated_port, std::nullopt);
    EXPECT_FALSE(idle.port_verified);
    EXPECT_EQ(idle.node_version, std::nullopt);
    EXPECT_EQ(idle.tool_version, std::nullopt);
    EXPECT_EQ(idle.share_status, std::nullopt);

    RunningProject& record = run(web);
    record.dev_port = 5173;
    record.capture_port = 5174;
    // This flag is what turns port_verified on; a known dev_port is not enough to claim that by
    // itself.
    record.upstream_detected = true;
    record.node_version = node::NodeVersion{20, 11, 1};
    record.tool_version = "5.4.2";
    // The share session holds a process object, so one is built around a harmless program; the
    // test does not start it.
    process::ProcessConfig tunnel(process::ResolvedProgram("/bin/true"), process::EnvMap{});
    record.share.emplace(ShareSession{Uuid::new_v4(), SharePhase{SharePhase::Starting{}},
                                      process::ManagedProcess(std::move(tunnel), units::UnitId(id), "share",
                                                              tolvex_->log_sender(), logs::LogOrigin::Process)});
    auto running = project_details_of(listing(), id);
    EXPECT_EQ(running.allocated_port, 5173);
    EXPECT_TRUE(running.port_verified);
    // The three numbers are rendered with a leading "v", while the tool version is passed on as
    // recorded.
    EXPECT_EQ(running.node_version, "v20.11.1");
    EXPECT_EQ(running.tool_version, "5.4.2");
    EXPECT_EQ(running.share_status, "starting");
    EXPECT_EQ(running.share_url, std::nullopt);

    // The public address is part of the Reachable phase, so share_url appears with this change and
    // was absent while starting.
    record.share->phase = SharePhase{SharePhase::Reachable{"https://quiet-fox.example.com"}};
    running = project_details_of(listing(), id);
    EXPECT_EQ(running.share_status, "reachable");
    EXPECT_EQ(running.share_url, "https://quiet-fox.example.com");

    // This destroys the record, so `record` must not be used from here on.
    tolvex_->parts().running.erase(id);
    // Comparing everything with the baseline catches any running fact that had been copied into
    // the project or its unit.
    EXPECT_EQ(project_details_of(listing(), id), idle);
}

} // namespace
} // namespace tolvex::app
