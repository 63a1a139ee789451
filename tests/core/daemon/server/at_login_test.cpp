#include "core/daemon/server/at_login.hpp"

#include "core/app/parts.hpp"
#include "core/platform/instructions.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/server.hpp"
#include "core/runtime/blocking.hpp"
#include "core/settings/settings.hpp"
#include "core/units/registry/handle.hpp"
#include "../daemon_test_util.hpp"
#include "seeded_app.hpp"
#include "server_test_util.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tolvex::daemon {
namespace {

using testing::SeededApp;
using testing::eventually;
using testing::run;

units::Unit helper_unit(units::Lifecycle lifecycle) {
    units::Unit u;
    u.id = kHelperBootstrapUnitId;
    u.kind = units::UnitKind::HelperBootstrap;
    u.display_name = "System helper";
    u.lifecycle = std::move(lifecycle);
    u.health = units::Health::nominal();
    return u;
}

units::Lifecycle ready() {
    units::Lifecycle::Active active;
    active.phase = units::Phase::Ready;
    active.since = UtcTime::now();
    return units::Lifecycle(active);
}

// The readiness failure of a helper that is installed but not running.
const std::string kNotRunning(platform::instructions().helper_awaiting_approval);

// With a helper process that does not answer, the advice is to restart it.
TEST(UpInfraOnly, ARunningHelperThatDoesNotAnswerIsToBeRestarted) {
    SeededApp app({helper_unit(units::Lifecycle::pending(units::UnitPending{}))});
    // A machine where systemd runs.
    app.shared().object->parts().helper_environment =
        helper_bridge::HelperEnvironment{[] { return true; }, [] { return true; }, [] { return true; }};
    const UpReport report = run(up_infra_only(app.shared()));
    ASSERT_EQ(report.infrastructure.size(), 1u);
    const auto& failure = *report.infrastructure[0].failure;
    EXPECT_EQ(failure.kind, units::FailureKind(units::FailureKind::HelperUnavailable{}));
    ASSERT_EQ(failure.remediations.size(), 2u);
    EXPECT_EQ(failure.remediations[1].get_if<units::Remediation::Instruction>()->suggested_command,
              "sudo systemctl restart tolvex-helper.service");
}

TEST(UpInfraOnly, TheHelperStepGuardsDnsAndTheProxy) {
    struct Case {
        const char* name;
        std::vector<units::Unit> units;
        std::vector<std::string> labels;
        std::vector<bool> ok;
        std::string first_failure;
    };
    const Case cases[] = {
        {"helper pending", {helper_unit(units::Lifecycle::pending(units::UnitPending{}))}, {"System helper"}, {false},
         kNotRunning},
        {"no helper unit", {}, {"System helper"}, {false}, kNotRunning},
        // The helper is ready, but this registry has no DNS unit: the proxy is
        // not attempted.
        {"helper ready", {helper_unit(ready())}, {"System helper", "DNS resolver"}, {true, false}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeededApp app(c.units);
        // No helper process, the application installed.
        app.shared().object->parts().helper_environment =
            helper_bridge::HelperEnvironment{[] { return false; }, [] { return true; }};
        const UpReport report = run(up_infra_only(app.shared()));
        EXPECT_TRUE(report.infra_failed);
        EXPECT_TRUE(report.autostart.empty());
        std::vector<std::string> labels;
        std::vector<bool> ok;
        for (const auto& step : report.infrastructure) {
            labels.push_back(step.label);
            ok.push_back(step.ok);
            EXPECT_EQ(step.ok, !step.failure.has_value());
        }
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(ok, c.ok);
        if (!c.first_failure.empty()) {
            EXPECT_EQ(report.infrastructure[0].message, c.first_failure);
            EXPECT_EQ(report.infrastructure[0].unit_id, kHelperBootstrapUnitId);
        }
    }
}

// Without the system install (no application root) the helper, DNS and the
// proxy are not installed: each step says so with the install's command,
// none fails, and a helper that is somehow ready still gives its ok step.
TEST(UpInfraOnly, WithoutTheSystemInstallNothingIsFailed) {
    struct Case {
        const char* name;
        std::vector<units::Unit> units;
        bool helper_ok;
    };
    const Case cases[] = {
        {"helper pending", {helper_unit(units::Lifecycle::pending(units::UnitPending{}))}, false},
        {"no helper unit", {}, false},
        {"helper failed", {helper_unit(units::Lifecycle::failed(helper_bridge::helper_unavailable_failure()))}, false},
        {"helper ready", {helper_unit(ready())}, true},
    };
    for (const bool advice : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (advice ? ", with advice" : ", at login"));
            SeededApp app(c.units);
            app.shared().object->parts().helper_environment =
                helper_bridge::HelperEnvironment{[] { return false; }, [] { return false; }};
            const UpReport report = run(up_infra_only(app.shared(), advice));
            EXPECT_FALSE(report.infra_failed);
            ASSERT_EQ(report.infrastructure.size(), 3u);
            const std::vector<std::pair<std::string, units::UnitId>> want{
                {"System helper", kHelperBootstrapUnitId}, {"DNS resolver", kDnsUnitId}, {"Reverse proxy", kProxyUnitId}};
            for (std::size_t i = 0; i < want.size(); ++i) {
                const UnitStepResult& step = report.infrastructure[i];
                EXPECT_EQ(step.label, want[i].first);
                EXPECT_EQ(step.unit_id, want[i].second);
                if (i == 0 && c.helper_ok) {
                    auto running = UnitStepResult::succeeded("System helper", kHelperBootstrapUnitId);
                    running.already_running = true;
                    EXPECT_EQ(step, running);
                    continue;
                }
                EXPECT_FALSE(step.ok);
                EXPECT_TRUE(step.not_installed);
                ASSERT_TRUE(step.failure);
                EXPECT_EQ(step.message, step.failure->user_message);
                ASSERT_EQ(step.failure->remediations.size(), 1u);
                const auto* install = step.failure->remediations[0].get_if<units::Remediation::Instruction>();
                ASSERT_NE(install, nullptr);
                EXPECT_EQ(install->suggested_command, "sudo ./scripts/install-system");
            }
        }
    }
}

// Units that were running before `up` are reported as such: `up` started
// none of them.
TEST(UpInfraOnly, UnitsFoundRunningAreReportedAsAlreadyRunning) {
    auto running_unit = [](units::UnitId id, units::UnitKind kind, std::string name) {
        units::Unit u = helper_unit(ready());
        u.id = id;
        u.kind = kind;
        u.display_name = std::move(name);
        return u;
    };
    SeededApp app({helper_unit(ready()), running_unit(kDnsUnitId, units::UnitKind::InfraDns, "dnsmasq"),
                   running_unit(kProxyUnitId, units::UnitKind::InfraProxy, "caddy")});
    app.shared().object->parts().helper_environment =
        helper_bridge::HelperEnvironment{[] { return true; }, [] { return true; }};
    const UpReport report = run(up_infra_only(app.shared()));
    EXPECT_FALSE(report.infra_failed);
    ASSERT_EQ(report.infrastructure.size(), 3u);
    for (const auto& step : report.infrastructure) {
        SCOPED_TRACE(step.label);
        EXPECT_TRUE(step.ok);
        EXPECT_TRUE(step.already_running);
    }
    const auto written = json::write<json::Value>(report.infrastructure[1]);
    EXPECT_EQ(written["already_running"], true);
    EXPECT_EQ(json::read<UnitStepResult>(written).value(), report.infrastructure[1]);
}

TEST(UpInfraOnly, AnUnreadableRegistryFailsTheHelperStep) {
    SeededApp app({helper_unit(ready())});
    run(app.registry().shutdown());
    const UpReport report = run(up_infra_only(app.shared()));
    ASSERT_EQ(report.infrastructure.size(), 1u);
    const auto& step = report.infrastructure[0];
    EXPECT_EQ(step.label, "System helper");
    EXPECT_FALSE(step.ok);
    EXPECT_EQ(step.message, "couldn't read the unit registry: " + units::RegistryError::unavailable().display());
    EXPECT_EQ(step.code, units::FailureKind::other("x").rpc_code());
    EXPECT_TRUE(report.infra_failed);
}

TEST(AtLoginInfra, ServesOnlyWhenTheSettingSaysSo) {
    {
        SeededApp app({helper_unit(ready())});
        app.shared().object->settings_mut().serve_at_login = false;
        run(run_at_login_infra(app.shared()));
        EXPECT_TRUE(app.logged("[daemon] started at login; serving is off, staying idle"));
    }
    {
        SeededApp app({helper_unit(units::Lifecycle::pending(units::UnitPending{}))});
        app.shared().object->parts().helper_environment =
            helper_bridge::HelperEnvironment{[] { return false; }, [] { return true; }};
        run(run_at_login_infra(app.shared()));
        EXPECT_TRUE(app.logged("[daemon] at-login infrastructure did not come up: System helper failed"));
        EXPECT_FALSE(app.logged("[daemon] started at login; serving is off, staying idle"));
    }
    {
        // Without the system install there is nothing to bring up, and
        // nothing failed.
        SeededApp app({helper_unit(units::Lifecycle::pending(units::UnitPending{}))});
        app.shared().object->parts().helper_environment =
            helper_bridge::HelperEnvironment{[] { return false; }, [] { return false; }};
        run(run_at_login_infra(app.shared()));
        EXPECT_TRUE(app.logged("[daemon] started at login; the system install is not there, so projects serve on "
                               "their own ports"));
        EXPECT_FALSE(app.logged("[daemon] at-login infrastructure did not come up: System helper failed"));
    }
}

// A server over `app` with at_login set, run until the test ends it.
class AtLoginServer {
public:
    explicit AtLoginServer(const SharedApp& app) {
        DaemonServerOptions options;
        options.socket_path = tmp_ / "tolvex.sock";
        options.daemon_log_path = tmp_ / "daemon.log";
        options.app = app;
        options.at_login = true;
        auto [tx, rx] = rt::channel<logs::LogEntry>(1024);
        log_rx_ = std::move(rx);
        server_ = std::make_unique<DaemonServer>(std::move(options), tx, pool_);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~AtLoginServer() {
        server_->shutdown_sender().send(ShutdownMessage{});
        EXPECT_EQ(done_.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        work_.reset();
        io_.stop();
        thread_.join();
        pool_.join();
    }
    void start() {
        auto body = [](DaemonServer* server, std::promise<void>* done) -> rt::Awaitable<void> {
            (void)co_await server->run();
            done->set_value();
        };
        rt::spawn(io_.get_executor(), body(server_.get(), &done_));
    }
    DaemonServer& server() { return *server_; }
    rt::Executor executor() { return io_.get_executor(); }
    std::filesystem::path socket() const { return tmp_ / "tolvex.sock"; }

private:
    test::TmpDir tmp_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    rt::BlockingPool pool_{1};
    rt::Receiver<logs::LogEntry> log_rx_;
    std::unique_ptr<DaemonServer> server_;
    std::promise<void> done_;
    std::thread thread_;
};

TEST(AtLoginInfra, TheServerStartsItUnlessUnitsAreBeingRestored) {
    {
        SeededApp app({});
        app.shared().object->settings_mut().serve_at_login = false;
        AtLoginServer served(app.shared());
        served.start();
        EXPECT_TRUE(eventually([&] { return app.logged("[daemon] started at login; serving is off, staying idle"); }));
    }
    {
        SeededApp app({});
        app.shared().object->settings_mut().serve_at_login = false;
        {
            AtLoginServer served(app.shared());
            served.server().spawn_pending_restart(served.executor(), {units::UnitId(Uuid::new_v4())},
                                                  app.registry());
            served.start();
            // The bring-up would be spawned before the first client is served.
            ASSERT_TRUE(eventually([&] { return testing::accepts_connections(served.socket()); }));
            testing::RawClient client(served.socket());
            ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"ping","id":1})" "\n"));
            EXPECT_TRUE(client.line());
        }
        EXPECT_FALSE(app.logged("[daemon] started at login; serving is off, staying idle"));
    }
}

} // namespace
} // namespace tolvex::daemon
