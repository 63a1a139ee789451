#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/projects/registry.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/remediation.hpp"
#include "served_app.hpp"
#include "support/fake_helper_bridge.hpp"
#include "support/nobodys_listener.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::ServedApp;

// A controller that records the units it is asked to stop and fails the
// stops of one unit.
class StopRecordingController final : public units::UnitController {
public:
    explicit StopRecordingController(std::optional<units::UnitId> failing = std::nullopt) : failing_(failing) {}
    rt::Awaitable<units::ControllerResult> start(units::UnitId) const override { co_return units::ControllerResult{}; }
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override {
        {
            std::lock_guard lock(mutex_);
            stopped_.push_back(id);
        }
        if (failing_ && id == *failing_) {
            co_return Err(units::UnitFailure(units::FailureKind::other("resolver would not stop")));
        }
        co_return units::ControllerResult{};
    }
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId, units::ConfigChange) const override {
        co_return std::vector<units::UnitFailure>{};
    }
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId, units::ConfigChange) const override {
        co_return units::ControllerResult{};
    }
    std::vector<units::UnitId> stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    std::optional<units::UnitId> failing_;
    mutable std::mutex mutex_;
    mutable std::vector<units::UnitId> stopped_;
};

units::Unit run_test_unit(units::UnitId id, units::UnitKind kind, std::string name,
                          std::vector<units::DependencyEdge> edges = {}) {
    units::Unit u;
    u.id = id;
    u.kind = kind;
    u.display_name = std::move(name);
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    u.depends_on = std::move(edges);
    return u;
}

// Registers the project "shop" (a directory of its own below the data
// directory) under `id`.
void add_shop_project(ServedApp& s, const Uuid& id) {
    const auto dir = s.data_dir() / "shop";
    std::filesystem::create_directories(dir);
    s.with_app([&](app::Tolvex& app) {
        projects::Project project;
        project.id = id;
        project.path = dir;
        project.name = "shop";
        project.framework_id = "generic-node";
        project.subdomain = "shop";
        app.projects_mut().projects.push_back(project);
    });
}

TEST(ProjectRunHandlers, DownStopsTheProxyThenDnsAndReportsAFailedStop) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const auto& registry = s.tolvex().registry();
    auto controller = std::make_shared<StopRecordingController>(kDnsUnitId);
    ASSERT_TRUE(s.wait(registry.register_controller(units::UnitKind::InfraProxy, controller)));
    ASSERT_TRUE(s.wait(registry.register_controller(units::UnitKind::InfraDns, controller)));
    ASSERT_TRUE(s.wait(registry.register_unit(run_test_unit(kProxyUnitId, units::UnitKind::InfraProxy, "Reverse proxy"))));
    ASSERT_TRUE(s.wait(registry.register_unit(run_test_unit(kDnsUnitId, units::UnitKind::InfraDns, "DNS resolver"))));

    auto answer = s.request("down");
    ASSERT_TRUE(answer) << answer.error().display();
    auto report = json::read<DownReport>(*answer);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->projects_stopped);
    EXPECT_FALSE(report->projects_error);
    EXPECT_TRUE(report->any_failed);
    ASSERT_EQ(report->infrastructure.size(), 2u);
    EXPECT_EQ(report->infrastructure[0], UnitStepResult::succeeded("Reverse proxy", kProxyUnitId));
    const UnitStepResult& dns = report->infrastructure[1];
    EXPECT_EQ(dns.label, "DNS resolver");
    EXPECT_FALSE(dns.ok);
    ASSERT_TRUE(dns.failure);
    EXPECT_EQ(dns.code, dns.failure->kind.rpc_code());
    EXPECT_EQ(dns.message, dns.failure->user_message);
    // The proxy first, then DNS.
    EXPECT_EQ(controller->stopped(), (std::vector<units::UnitId>{kProxyUnitId, kDnsUnitId}));
}

// A machine without dnsmasq and Caddy has neither unit: `down` skips them
// and succeeds; with only the DNS unit, only its step is recorded.
TEST(ProjectRunHandlers, DownSkipsInfrastructureThatIsNotInstalled) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    auto answer = s.request("down");
    ASSERT_TRUE(answer) << answer.error().display();
    auto report = json::read<DownReport>(*answer);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_FALSE(report->any_failed);
    EXPECT_TRUE(report->infrastructure.empty());

    const auto& registry = s.tolvex().registry();
    auto controller = std::make_shared<StopRecordingController>();
    ASSERT_TRUE(s.wait(registry.register_controller(units::UnitKind::InfraDns, controller)));
    ASSERT_TRUE(s.wait(registry.register_unit(run_test_unit(kDnsUnitId, units::UnitKind::InfraDns, "DNS resolver"))));
    answer = s.request("down");
    ASSERT_TRUE(answer);
    report = json::read<DownReport>(*answer);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->any_failed);
    EXPECT_EQ(report->infrastructure,
              (std::vector<UnitStepResult>{UnitStepResult::succeeded("DNS resolver", kDnsUnitId)}));
}

// With the helper ready and no DNS unit, `up` stops at the DNS step with the
// missing program and the package that brings it; without the system
// install (which the unit waits for) neither DNS nor the proxy is there, and
// nothing has failed.
TEST(ProjectRunHandlers, UpReportsAMissingDnsmasqWithItsPackageOrTheSystemInstall) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "system install" : "no system install");
        test::StderrCapture err;
        // A helper that answers: it stays ready whenever its state is probed.
        auto bridge = std::make_shared<test::FakeHelperBridge>();
        ServedApp s({}, [&](app::BootOptions& o) { o.helper_bridge = bridge; });
        ASSERT_TRUE(s.ready());
        s.tolvex().parts().helper_environment =
            helper_bridge::HelperEnvironment{[] { return false; }, [installed] { return installed; }};
        const auto& registry = s.tolvex().registry();
        ASSERT_TRUE(s.wait(registry.report_started(kHelperBootstrapUnitId)));
        auto answer = s.request("up");
        ASSERT_TRUE(answer) << answer.error().display();
        auto report = json::read<UpReport>(*answer);
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_EQ(report->infra_failed, installed);
        ASSERT_EQ(report->infrastructure.size(), installed ? 2u : 3u);
        EXPECT_TRUE(report->infrastructure[0].ok);
        const UnitStepResult& dns = report->infrastructure[1];
        EXPECT_EQ(dns.label, "DNS resolver");
        EXPECT_EQ(dns.not_installed, !installed);
        ASSERT_TRUE(dns.failure);
        EXPECT_EQ(dns.failure->kind, installed ? units::FailureKind(units::FailureKind::BinaryMissing{"dnsmasq"})
                                               : units::FailureKind(units::FailureKind::HelperNotInstalled{}));
        EXPECT_EQ(dns.code, dns.failure->kind.rpc_code());
        ASSERT_EQ(dns.failure->remediations.size(), 1u);
        const auto* install = dns.failure->remediations[0].get_if<units::Remediation::Instruction>();
        ASSERT_NE(install, nullptr);
        EXPECT_EQ(install->suggested_command, installed ? "sudo apt install dnsmasq-base" : "sudo ./scripts/install-system");
        if (!installed) {
            EXPECT_EQ(report->infrastructure[2].label, "Reverse proxy");
            EXPECT_TRUE(report->infrastructure[2].not_installed);
        }
    }
}

// A unit whose last start failed is started again by the next `up` (its
// cause may be mended meanwhile), not answered with the recorded failure.
TEST(ProjectRunHandlers, UpTriesAFailedUnitAgain) {
    test::StderrCapture err;
    // A helper that answers: it stays ready whenever its state is probed.
    auto bridge = std::make_shared<test::FakeHelperBridge>();
    ServedApp s({}, [&](app::BootOptions& o) { o.helper_bridge = bridge; });
    ASSERT_TRUE(s.ready());
    const auto& registry = s.tolvex().registry();
    ASSERT_TRUE(s.wait(registry.report_started(kHelperBootstrapUnitId)));
    auto controller = std::make_shared<StopRecordingController>();
    ASSERT_TRUE(s.wait(registry.register_controller(units::UnitKind::InfraDns, controller)));
    ASSERT_TRUE(s.wait(registry.register_unit(run_test_unit(kDnsUnitId, units::UnitKind::InfraDns, "DNS resolver"))));
    units::UnitFailure old(units::FailureKind::other("listen tcp :53: bind: permission denied"));
    ASSERT_TRUE(s.wait(registry.report_failure(kDnsUnitId, old)));

    auto answer = s.request("up");
    ASSERT_TRUE(answer) << answer.error().display();
    auto report = json::read<UpReport>(*answer);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_GE(report->infrastructure.size(), 2u);
    EXPECT_EQ(report->infrastructure[1], UnitStepResult::succeeded("DNS resolver", kDnsUnitId))
        << (report->infrastructure[1].message ? *report->infrastructure[1].message : std::string());
}

TEST(ProjectRunHandlers, SettingsUpdateDropsEdgesOnUnlinkedServicesOnly) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const auto& registry = s.tolvex().registry();
    const Uuid project_id = Uuid::new_v4();
    const units::UnitId project_unit(project_id);
    const units::UnitId service_unit(Uuid::new_v4());
    ASSERT_TRUE(s.wait(registry.register_controller(units::UnitKind::Project,
                                                    std::make_shared<StopRecordingController>())));
    ASSERT_TRUE(s.wait(registry.register_unit(run_test_unit(service_unit, units::UnitKind::Service, "postgres@16"))));
    ASSERT_TRUE(s.wait(registry.register_unit(run_test_unit(
        project_unit, units::UnitKind::Project, "shop",
        {units::DependencyEdge{service_unit, units::EdgeKind::ServiceDependency},
         units::DependencyEdge{kHelperBootstrapUnitId, units::EdgeKind::ServiceDependency}}))));
    add_shop_project(s, project_id);

    // The linked service is not installed: no edge is wanted, so the one on
    // the service unit goes and the one on the helper stays.
    auto params = json::parse(R"({"id":")" + project_id.to_string() +
                              R"(","settings":{"auto_start":true,"services":["postgres@16"]}})")
                      .value();
    auto answer = s.request("update_project_settings", params);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(answer->is_null());

    auto units = s.wait(registry.snapshot());
    ASSERT_TRUE(units);
    EXPECT_EQ(units->at(project_unit).depends_on,
              (std::vector<units::DependencyEdge>{
                  units::DependencyEdge{kHelperBootstrapUnitId, units::EdgeKind::ServiceDependency}}));
    auto saved = projects::ProjectRegistry::load(s.data_dir() / "projects.json");
    ASSERT_EQ(saved.projects.size(), 1u);
    EXPECT_TRUE(saved.projects[0].settings.auto_start);
    ASSERT_TRUE(saved.projects[0].settings.services);
    EXPECT_EQ(saved.projects[0].settings.services->size(), 1u);
}

// The project "shop", served, whose settings each test changes through
// update_project_settings.
class ProjectSettingsChanges : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_.ready());
        add_shop_project(s_, project_id_);
    }

    // update_project_settings on the project, with `member` ("changes" or
    // "settings") the JSON text `value`.
    Result<json::Value, ClientError> update(const std::string& member, const std::string& value) {
        return s_.request("update_project_settings",
                          json::parse(R"({"id":")" + project_id_.to_string() + R"(",")" + member + R"(":)" + value +
                                      "}")
                              .value());
    }
    Result<json::Value, ClientError> change(const std::string& changes) { return update("changes", changes); }
    // The project's settings as the app holds them now.
    projects::ProjectSettings settings() {
        std::optional<projects::ProjectSettings> out;
        s_.with_app([&](app::Tolvex& app) { out = app::get_project(app, project_id_)->settings; });
        return *out;
    }

    test::StderrCapture err_;
    ServedApp s_;
    const Uuid project_id_ = Uuid::new_v4();
};

// A change names members of the project's settings: one the settings do not
// have is refused and changes nothing, while every member they have is
// taken, including one set back to its default.
TEST_F(ProjectSettingsChanges, AMemberTheSettingsDoNotHaveIsRefused) {
    struct Case {
        const char* changes;
        std::string refusal;
    };
    // Each refusal names the members a change may give (the icon and the
    // time of the last run are not among them).
    const std::string members =
        ", expected one of `node_version`, `custom_subdomain`, `selected_environment`, `auto_start`, `lazy_start`, "
        "`custom_dev_command`, `package_manager`, `upstream_https`, `sidecar_enabled`, `capture_response_bodies`, "
        "`capture_ws_frames`, `reveal_redacted`, `host_arg`, `services`, `custom_color`, `preferred_browser`, "
        "`preferred_editor`, `preferred_terminal`, `address_mode`, `localhost_port`, `serve_proxy_route`";
    const Case refused[] = {
        {R"({"subdomain":"api"})", "invalid settings: unknown field `subdomain`" + members},
        {R"({"custom_subdomain":"api","autostart":true})", "invalid settings: unknown field `autostart`" + members},
        {R"({"CUSTOM_SUBDOMAIN":"api"})", "invalid settings: unknown field `CUSTOM_SUBDOMAIN`" + members},
    };
    for (const Case& c : refused) {
        const auto answer = change(c.changes);
        ASSERT_FALSE(answer) << c.changes;
        const auto* rpc = answer.error().get_if<ClientError::Rpc>();
        ASSERT_NE(rpc, nullptr) << answer.error().display();
        EXPECT_EQ(rpc->code, -32602) << c.changes;
        EXPECT_EQ(rpc->message, c.refusal);
        EXPECT_EQ(settings(), projects::ProjectSettings{}) << c.changes;
    }
    ASSERT_TRUE(change(R"({"custom_subdomain":"api","auto_start":true})"));
    EXPECT_EQ(settings().custom_subdomain, "api");
    EXPECT_TRUE(settings().auto_start);
    ASSERT_TRUE(change(R"({"auto_start":false,"custom_subdomain":null})"));
    EXPECT_EQ(settings().custom_subdomain, std::nullopt);
    EXPECT_FALSE(settings().auto_start);
}

// A Node.js version is read at the door as a start reads it, on the road of
// single changes and on the road of whole settings (the AI tools'): a value
// the version grammar refuses is refused with the forms it takes, and one a
// hand-edited file already holds stays while other members change.
TEST_F(ProjectSettingsChanges, ANodeVersionIsReadAsAStartReadsIt) {
    const auto request = [&](const std::string& member, const std::string& value) {
        return update(member, R"({"node_version":)" + value + "}");
    };
    const auto stored = [&] { return settings().node_version; };
    for (const std::string member : {"changes", "settings"}) {
        for (const char* value : {R"("banana")", R"("lts/jod")", R"("22.x")", R"("^22")", R"("22\n1")", R"("")",
                                  R"("22.1.3.4")", R"("v")"}) {
            const auto before = stored();
            const auto answer = request(member, value);
            ASSERT_FALSE(answer) << member << " " << value;
            const auto* rpc = answer.error().get_if<ClientError::Rpc>();
            ASSERT_NE(rpc, nullptr) << answer.error().display();
            EXPECT_EQ(rpc->code, -32602);
            const std::string text = json::read<std::string>(json::parse(value).value()).value();
            EXPECT_EQ(rpc->message, "invalid settings: node_version: \"" + text +
                                        "\" is not a Node.js version: use lts (or lts/*), a major version (22), a "
                                        "major and minor version (22.1) or an exact version (22.1.3), each with or "
                                        "without a leading v (v22)");
            EXPECT_EQ(stored(), before) << member << " " << value;
        }
        for (const char* value : {R"("lts")", R"("LTS/*")", R"("22")", R"("22.1")", R"("22.1.3")", R"("v22")",
                                  R"(" 20 ")"}) {
            ASSERT_TRUE(request(member, value)) << member << " " << value;
            EXPECT_EQ(stored(), json::read<std::string>(json::parse(value).value()).value());
        }
    }
    s_.with_app([&](app::Tolvex& app) {
        (void)app::change_registry(app, [&](projects::ProjectRegistry& registry) -> Result<void, app::AppError> {
            projects::ProjectSettings edited = app::get_project(app, project_id_)->settings;
            edited.node_version = "banana";
            (void)registry.update_settings(project_id_, std::move(edited));
            return {};
        });
    });
    ASSERT_EQ(stored(), "banana");
    const auto untouched = change(R"({"auto_start":true})");
    EXPECT_TRUE(untouched) << untouched.error().display();
    EXPECT_EQ(stored(), "banana");
}

// A localhost port another user's server listens on is refused, the holder
// named, and the project keeps its address.
TEST_F(ProjectSettingsChanges, ALocalhostPortAnotherUserListensOnIsRefused) {
    const test::NobodysListener server;
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);

    const auto answer = change(fmt::format(R"({{"address_mode":"Localhost","localhost_port":{}}})", port));
    ASSERT_FALSE(answer);
    const auto* rpc = answer.error().get_if<ClientError::Rpc>();
    ASSERT_NE(rpc, nullptr) << answer.error().display();
    EXPECT_TRUE(rpc->message.starts_with(fmt::format("localhost port {} is ", port))) << rpc->message;
    EXPECT_EQ(settings().localhost_port, std::nullopt);
    EXPECT_EQ(settings().address_mode, std::nullopt);
}

} // namespace
} // namespace tolvex::daemon
