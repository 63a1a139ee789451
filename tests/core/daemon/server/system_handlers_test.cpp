/*
 * Sends requests for settings, corporate certificates, frameworks, update checks and the daemon's
 * own state to a served app, and checks each answer along with its side effects. The settings
 * tests look at the response, at get_settings for what is in memory and at config.json for what is
 * on disk; for a refused change they show that the old state still stands. Recording doubles, put
 * in through the app's setup callback, show which changes reach the proxy and the DNS resolver.
 * The update checks talk to a local HTTPS server, whose authority must be added after the app is
 * ready because boot sets the extra roots itself.
 */
#include "core/app/corporate_ca.hpp"
#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/certs/roots.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/daemon/server/project_host.hpp"
#include "core/net/net.hpp"
#include "core/settings/settings.hpp"
#include "core/units/registry/handle.hpp"
#include "served_app.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using settings::AppSettings;
using testing::ServedApp;

// The error of a request that must fail with an error response.
ClientError::Rpc rpc_error_of(const Result<json::Value, ClientError>& answer) {
    // A request that succeeds against expectation is printed with its result. The function then
    // returns an empty error, so the caller's own comparisons fail as well but the test does not
    // crash.
    EXPECT_FALSE(answer) << (answer ? json::to_compact(*answer) : "");
    if (answer) {
        return {};
    }
    // ClientError has other kinds besides Rpc, and get_if gives null for those. The test then
    // shows the error's text instead of reading through the null pointer.
    const auto* rpc = answer.error().get_if<ClientError::Rpc>();
    EXPECT_NE(rpc, nullptr) << answer.error().display();
    return rpc != nullptr ? *rpc : ClientError::Rpc{};
}

// Wraps a whole document under "settings", the form of update_settings that replaces everything.
// The other form, "changes", patches the current settings and is written out as JSON where a test
// needs it.
json::Value settings_params(const AppSettings& settings) {
    return json::Value::object({{"settings", json::write<json::Value>(settings)}});
}

// --- settings ---

TEST(SettingsHandlers, UpdateReplacesTheDocumentInMemoryAndOnDisk) {
    // Made before the app and, as locals are destroyed in reverse order, ended after it, so the
    // capture spans both the start and the teardown of the app.
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    auto initial = s.request("get_settings");
    ASSERT_TRUE(initial) << initial.error().display();
    // No config.json has been written yet, so a fresh daemon must answer with the defaults.
    EXPECT_EQ(json::read<AppSettings>(*initial).value(), AppSettings{});

    AppSettings next;
    next.auto_start = true;
    next.preferred_editor = "code";
    next.logs.disk_quota_mb = 50;
    // 63 characters is the longest TLD that is accepted; RefusedDocumentsChangeNothing has the 64
    // that is refused.
    next.tld = std::string(63, 'a');
    auto updated = s.request("update_settings", settings_params(next));
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_TRUE(updated->is_null());
    EXPECT_EQ(AppSettings::load(s.data_dir() / "config.json"), next);
    EXPECT_EQ(json::read<AppSettings>(s.request("get_settings").value()).value(), next);

    // The same document again only rewrites the file.
    std::filesystem::remove(s.data_dir() / "config.json");
    ASSERT_TRUE(s.request("update_settings", settings_params(next)));
    EXPECT_EQ(AppSettings::load(s.data_dir() / "config.json"), next);
}

// {"changes": ...} changes only the members it names, on the daemon's
// current settings; null removes a member (back to its default). A change
// that does not read as settings, or is refused, changes nothing.
TEST(SettingsHandlers, ChangesApplyToTheCurrentSettingsOnly) {
    // The message names each settings field in order and is compared whole, so adding, renaming or
    // moving a field means changing this text too.
    const std::string kUnknownNoSuch =
        "invalid settings: unknown field `no_such`, expected one of `default_node_version`, `tld`, `auto_start`, "
        "`lazy_start_default`, `serve_at_login`, `port_range_start`, `https_enabled`, `corporate_ca_detection`, "
        "`default_package_manager`, `notifications_enabled`, `notification_sound_enabled`, `notify_failures`, "
        "`notify_sharing`, `notify_updates`, `notify_daemon`, `notify_actions`, `preferred_browser`, "
        "`preferred_editor`, `preferred_terminal`, `ui`, `logs`, `service_credentials`";
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    AppSettings first;
    // Two members are moved away from their defaults first. A patch applied to default settings
    // instead of the current ones would lose them, and the comparison with expected would show it.
    first.auto_start = true;
    first.preferred_browser = "firefox";
    ASSERT_TRUE(s.request("update_settings", settings_params(first)));

    auto changed = s.request("update_settings", json::parse(R"({"changes":{"port_range_start":21000}})").value());
    ASSERT_TRUE(changed) << changed.error().display();
    AppSettings expected = first;
    expected.port_range_start = 21000;
    EXPECT_EQ(json::read<AppSettings>(s.request("get_settings").value()).value(), expected);
    EXPECT_EQ(AppSettings::load(s.data_dir() / "config.json"), expected);

    ASSERT_TRUE(s.request("update_settings", json::parse(R"({"changes":{"preferred_browser":null}})").value()));
    // expected follows the accepted changes step by step. It is compared once more after the
    // refused requests, so it must hold just what the daemon has taken on.
    expected.preferred_browser.reset();
    EXPECT_EQ(json::read<AppSettings>(s.request("get_settings").value()).value(), expected);

    struct Case {
        const char* params;
        std::int32_t code;
        std::string message;
    };
    // The code tells two kinds of refusal apart: -32602 for a document that does not read as
    // settings (tld is the number 5), -32000 for one that reads but breaks a rule (tld is "Dev").
    // Two cases pair a valid tld with an unknown member, and the valid half must not be applied
    // either. Null does not excuse an unknown name, although it means removal for a known one.
    const std::vector<Case> cases = {
        {R"({"changes":"x"})", -32602, R"(invalid settings: "changes" must be an object)"},
        {R"({"changes":{"tld":5}})", -32602, "invalid settings: invalid type: integer `5`, expected a string"},
        {R"({"changes":{"tld":"Dev"}})", -32000,
         R"(settings error: invalid TLD "Dev": must contain only lowercase letters, digits, and hyphens)"},
        {R"({"changes":{"tld":"dev","no_such":null}})", -32602, kUnknownNoSuch},
        {R"({"settings":{"tld":"dev","no_such":1}})", -32602, kUnknownNoSuch},
    };
    for (const auto& c : cases) {
        const auto error = rpc_error_of(s.request("update_settings", json::parse(c.params).value()));
        EXPECT_EQ(error.code, c.code) << c.params;
        EXPECT_EQ(error.message, c.message);
    }
    EXPECT_EQ(json::read<AppSettings>(s.request("get_settings").value()).value(), expected);
}

// The default Node.js version is read at the door as a start reads it, on
// both roads; a value a hand-edited file already holds stays while other
// members change.
TEST(SettingsHandlers, TheDefaultNodeVersionIsReadAsAStartReadsIt) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // Asks the daemon anew on each call, so a comparison sees the settings as they are at that
    // moment.
    const auto current = [&] { return json::read<AppSettings>(s.request("get_settings").value()).value(); };
    for (const std::string road : {"changes", "settings"}) {
        for (const std::string value : {"banana", "lts/jod", "22.x", ">=20", "22.1.3.4", "node"}) {
            // Taken afresh for each value, because the starting point differs between the roads:
            // on the second one the settings already hold v22.1, the last value accepted on the
            // first.
            const AppSettings before = current();
            const auto error = rpc_error_of(s.request(
                "update_settings",
                json::Value::object({{road, json::Value::object({{"default_node_version", value}})}})));
            EXPECT_EQ(error.code, -32602) << road << " " << value;
            EXPECT_EQ(error.message, "invalid settings: default_node_version: \"" + value +
                                         "\" is not a Node.js version: use lts (or lts/*), a major version (22), a "
                                         "major and minor version (22.1) or an exact version (22.1.3), each with or "
                                         "without a leading v (v22)");
            EXPECT_EQ(current(), before);
        }
        for (const std::string value : {"lts", "lts/*", "22", "22.1", "22.1.3", "v22.1"}) {
            auto answer = s.request("update_settings",
                                    json::Value::object({{road, json::Value::object({{"default_node_version", value}})}}));
            ASSERT_TRUE(answer) << answer.error().display();
            EXPECT_EQ(current().default_node_version, value);
        }
    }
    // Written straight into the settings in memory, since both roads of update_settings would
    // refuse this value.
    s.with_app([](app::Tolvex& app) { app.settings_mut().default_node_version = "banana"; });
    // The patched result contains the bad version, but the request does not name it. If the check
    // looked at the result instead of the change, this update of the port would fail.
    auto other = s.request("update_settings", json::parse(R"({"changes":{"port_range_start":21000}})").value());
    EXPECT_TRUE(other) << other.error().display();
    EXPECT_EQ(current().default_node_version, "banana");
    EXPECT_EQ(current().port_range_start, 21000);
}

// The dev-server monitors name routes with the TLD they read outside the
// lock: a new TLD reaches them at once, not at the next daemon start.
TEST(SettingsHandlers, ANewTldReachesTheProjectMonitors) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // The host is created before the change and asked again after it, so a TLD copied once at
    // construction would fail the second check.
    AppProjectHost host(s.shared());
    EXPECT_EQ(host.tld(), "test");
    AppSettings next;
    next.tld = "dev";
    ASSERT_TRUE(s.request("update_settings", settings_params(next)));
    EXPECT_EQ(host.tld(), "dev");
}

TEST(SettingsHandlers, RefusedDocumentsChangeNothing) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    auto with_tld = [](std::string tld) {
        AppSettings settings;
        settings.tld = std::move(tld);
        // A second, harmless change in each document. If a refused document were applied in part,
        // auto_start would differ from the defaults compared at the end.
        settings.auto_start = true;
        return settings_params(settings);
    };
    struct Case {
        json::Value params;
        std::int32_t code;
        std::string message;
    };
    // An empty params object is treated as if "settings" were null, hence the message about null.
    // The TLD cases cover capitals, a hyphen at the edge, the empty text and a length of 64, one
    // more than the limit.
    const std::vector<Case> cases = {
        {json::Value::object(), -32602, "invalid settings: invalid type: null, expected struct AppSettings"},
        {json::parse(R"({"settings":{"tld":5}})").value(), -32602,
         "invalid settings: invalid type: integer `5`, expected a string"},
        {with_tld("Dev"), -32000,
         R"(settings error: invalid TLD "Dev": must contain only lowercase letters, digits, and hyphens)"},
        {with_tld("-dev"), -32000, R"(settings error: invalid TLD "-dev": must not start or end with a hyphen)"},
        {with_tld(""), -32000, R"(settings error: invalid TLD "": must not be empty)"},
        {with_tld(std::string(64, 'a')), -32000,
         "settings error: invalid TLD \"" + std::string(64, 'a') + "\": must be at most 63 characters (got 64)"},
    };
    for (const auto& c : cases) {
        const auto error = rpc_error_of(s.request("update_settings", c.params));
        EXPECT_EQ(error.code, c.code) << c.message;
        EXPECT_EQ(error.message, c.message);
        // These errors consist of a code and a message alone, unlike the update check failures
        // below, which bring a structured envelope.
        EXPECT_FALSE(error.data.has_value());
    }
    // No file at all: the refusal comes before anything is saved, and starting the app does not
    // write one either.
    EXPECT_FALSE(std::filesystem::exists(s.data_dir() / "config.json"));
    EXPECT_EQ(json::read<AppSettings>(s.request("get_settings").value()).value(), AppSettings{});
}

TEST(SettingsHandlers, AFailedSaveIsReportedAndLeavesTheSettingsAsTheyWere) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // A directory where the file belongs: the atomic rename cannot replace it.
    std::filesystem::create_directories(s.data_dir() / "config.json" / "x");
    AppSettings next;
    next.auto_start = true;
    const auto error = rpc_error_of(s.request("update_settings", settings_params(next)));
    EXPECT_EQ(error.code, -32000);
    // Just the start of the message is compared, because the rest comes from the operating
    // system's own error.
    EXPECT_TRUE(error.message.starts_with("settings error: settings I/O error: ")) << error.message;
    // A change answered with an error is not made: no later save can write it.
    EXPECT_EQ(json::read<AppSettings>(s.request("get_settings").value()).value(), AppSettings{});
}

// A reverse proxy and a DNS resolver that record what they are told.
struct InfraRecord {
    // Guards the three lists, which are filled by calls from the daemon and read by the test. The
    // record is shared by pointer, so the test can read it while the app still owns the two
    // objects that write to it.
    std::mutex mutex;
    std::vector<std::string> proxy_tlds;
    std::vector<bool> proxy_https;
    std::vector<std::string> dns_tlds;
};

// Records the calls that a settings change makes, set_tld and set_https. The other methods succeed
// without doing anything, so the app can run with this proxy in place of a real one.
class RecordingProxy final : public proxy::ProxyActor {
public:
    explicit RecordingProxy(std::shared_ptr<InfraRecord> record) : record_(std::move(record)) {}
    rt::Awaitable<Result<void, proxy::ProxyError>> stop() override { co_return Result<void, proxy::ProxyError>{}; }
    rt::Awaitable<Result<proxy::ProxySnapshot, proxy::ProxyError>> snapshot() override {
        co_return proxy::ProxySnapshot{};
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_tld(std::string tld) override {
        // No co_await follows while the lock is held, so the coroutine cannot be suspended with
        // the mutex locked. Keep it that way when adding steps.
        std::lock_guard lock(record_->mutex);
        record_->proxy_tlds.push_back(std::move(tld));
        co_return Result<void, proxy::ProxyError>{};
    }
    // Notes the call and then fails it. The test still expects update_settings to succeed, so an
    // error from the proxy must not turn into an error for the client, nor stop later updates from
    // reaching the proxy.
    rt::Awaitable<Result<void, proxy::ProxyError>> set_https(bool enabled) override {
        std::lock_guard lock(record_->mutex);
        record_->proxy_https.push_back(enabled);
        co_return Err(proxy::ProxyError::admin_api_error("not inspected"));
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_routes(std::vector<proxy::ProxyRoute>) override {
        co_return Result<void, proxy::ProxyError>{};
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_upstream(std::string, std::uint16_t, bool) override {
        co_return Result<void, proxy::ProxyError>{};
    }

private:
    std::shared_ptr<InfraRecord> record_;
};

class RecordingDns final : public dns::DnsController {
public:
    explicit RecordingDns(std::shared_ptr<InfraRecord> record) : record_(std::move(record)) {}
    rt::Awaitable<units::ControllerResult> stop_dns() const override { co_return units::ControllerResult{}; }
    // The interface makes this method const. It can still record, because the lists live behind
    // the pointer and not in the object.
    void set_tld(std::string tld) const override {
        std::lock_guard lock(record_->mutex);
        record_->dns_tlds.push_back(std::move(tld));
    }

private:
    std::shared_ptr<InfraRecord> record_;
};

// Accepts every change; counts starts and restarts.
class CountingController final : public units::UnitController {
public:
    rt::Awaitable<units::ControllerResult> start(units::UnitId) const override {
        ++starts;
        co_return units::ControllerResult{};
    }
    rt::Awaitable<units::ControllerResult> stop(units::UnitId) const override { co_return units::ControllerResult{}; }
    // Adds to the same counter as start, so a count of zero means that neither was called.
    rt::Awaitable<units::ControllerResult> restart(units::UnitId) const override {
        ++starts;
        co_return units::ControllerResult{};
    }
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId, units::ConfigChange) const override {
        co_return std::vector<units::UnitFailure>{};
    }
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId, units::ConfigChange) const override {
        co_return units::ControllerResult{};
    }
    // Mutable because start and restart are const in the interface, and atomic because they may
    // run on a different thread from the test that reads it.
    mutable std::atomic<int> starts{0};
};

units::Unit infra_unit(units::UnitId id, units::UnitKind kind, std::string name) {
    units::Unit u;
    u.id = id;
    u.kind = kind;
    u.display_name = std::move(name);
    // Idle means that the unit is not running. The TLD test depends on it: the new domain must be
    // handed to a resolver that is stopped, without starting it.
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    return u;
}

TEST(SettingsHandlers, TldAndHttpsChangesReachTheInfrastructure) {
    test::StderrCapture err;
    auto record = std::make_shared<InfraRecord>();
    ServedApp s([&](app::Tolvex& app) {
        app.parts().proxy.emplace(std::make_shared<RecordingProxy>(record));
        app.parts().dns_controller = std::make_shared<RecordingDns>(record);
    });
    ASSERT_TRUE(s.ready());
    const auto& registry = s.tolvex().registry();
    // One controller serves both the proxy and the DNS unit, so its single count covers a start of
    // either.
    auto controller = std::make_shared<CountingController>();
    ASSERT_TRUE(s.wait(registry.register_controller(units::UnitKind::InfraProxy, controller)));
    ASSERT_TRUE(s.wait(registry.register_controller(units::UnitKind::InfraDns, controller)));
    // Registered under the fixed id, because the lambda below looks up the proxy's edges by that
    // id and at() would throw if it were missing.
    ASSERT_TRUE(s.wait(registry.register_unit(infra_unit(kProxyUnitId, units::UnitKind::InfraProxy, "Reverse proxy"))));
    ASSERT_TRUE(s.wait(registry.register_unit(infra_unit(kDnsUnitId, units::UnitKind::InfraDns, "DNS resolver"))));
    auto proxy_depends_on_helper = [&] {
        // A new snapshot on each call, since one taken earlier would not show an edge that an
        // update has added or removed.
        auto units = s.wait(registry.snapshot());
        EXPECT_TRUE(units);
        const auto& edges = units->at(kProxyUnitId).depends_on;
        return std::any_of(edges.begin(), edges.end(),
                           [](const units::DependencyEdge& e) { return e.target == kHelperBootstrapUnitId; });
    };

    AppSettings next;
    next.tld = "dev";
    next.https_enabled = false;
    ASSERT_TRUE(s.request("update_settings", settings_params(next)));
    EXPECT_FALSE(proxy_depends_on_helper());

    next.https_enabled = true;
    // With HTTPS on, the proxy gets a dependency on the helper bootstrap unit.
    ASSERT_TRUE(s.request("update_settings", settings_params(next)));
    EXPECT_TRUE(proxy_depends_on_helper());

    // Switching back shows that the edge is also taken away again, not just added.
    next.https_enabled = false;
    ASSERT_TRUE(s.request("update_settings", settings_params(next)));
    EXPECT_FALSE(proxy_depends_on_helper());

    std::lock_guard lock(record->mutex);
    // All three updates carry the TLD dev, but it is passed on once, as the second and third do
    // not change it. HTTPS goes false, true, false, and the proxy is told each time.
    EXPECT_EQ(record->proxy_tlds, std::vector<std::string>{"dev"});
    EXPECT_EQ(record->dns_tlds, std::vector<std::string>{"dev"});
    EXPECT_EQ(record->proxy_https, (std::vector<bool>{false, true, false}));
    // The resolver was stopped: a new domain does not start it.
    EXPECT_EQ(controller->starts.load(), 0);
}

TEST(SettingsHandlers, CorporateRootsAreReportedAndAStaleBundleGoes) {
    test::StderrCapture err;
    // Unset for the length of the test, so that a value in the caller's environment cannot
    // influence which roots are found.
    test::ScopedEnv node_extra("NODE_EXTRA_CA_CERTS", std::nullopt);
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const auto bundle = s.data_dir() / "ca-certificates.pem";
    const auto none = json::parse(R"({"detected_count":0,"subjects":[]})").value();

    // What this machine's system store holds beyond the built-in roots.
    const auto detected = certs::detect_corporate_roots(certs::SystemTrustSettingsSource(), std::nullopt);
    // The expected answer is computed on the machine that runs the test, because its system store
    // may hold no such roots or several. The order of the subjects has to match the order of
    // detection.
    json::Value subjects = json::Value::array();
    for (const auto& root : detected) {
        subjects.push_back(root.subject);
    }
    const json::Value found{{"detected_count", detected.size()}, {"subjects", subjects}};
    // The stream is a temporary that closes at the end of the statement, so the file is on disk
    // before the request is sent.
    std::ofstream(bundle) << "stale";
    EXPECT_EQ(s.request("rescan_corporate_cas").value(), found);
    // If no root is found, the stale bundle must be gone after the scan; if there are some, a
    // bundle must be there.
    EXPECT_EQ(std::filesystem::exists(bundle), !detected.empty());

    // With detection off, a bundle left from earlier goes.
    std::ofstream(bundle) << "stale";
    AppSettings off;
    off.corporate_ca_detection = false;
    // Turning detection off removes the bundle by itself. The check on the file comes before the
    // next rescan, so that request cannot be what removed it.
    ASSERT_TRUE(s.request("update_settings", settings_params(off)));
    EXPECT_FALSE(std::filesystem::exists(bundle));
    // Zero is expected even on a machine whose store does hold extra roots, since detection is now
    // off.
    EXPECT_EQ(s.request("rescan_corporate_cas").value(), none);
    EXPECT_EQ(s.request("corporate_ca_status").value(), none);
}

TEST(SettingsHandlers, ListFrameworksInRecognitionOrder) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    auto listed = s.request("list_frameworks");
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 10u);
    EXPECT_EQ(json::to_compact((*listed)[0]),
              R"({"default_port":8787,"display_name":"Cloudflare Worker","id":"cloudflare-worker"})");
    // Together with the first row this fixes both ends of the order. A new framework has to go
    // between them and changes the expected count.
    EXPECT_EQ((*listed)[9]["id"], "generic-node");
    std::vector<std::string> ids;
    for (const auto& row : *listed) {
        EXPECT_EQ(row.size(), 3u);
        ids.push_back(row["id"].get<std::string>());
    }
    // adjacent_find compares neighbours, so the ids are sorted first to bring equal ones together.
    // Finding none proves that each id occurs once.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// --- the daemon itself ---

TEST(SystemHandlers, PingServerInfoAndShutdownAnswer) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    EXPECT_TRUE(s.request("ping").value().is_null());
    const auto info = s.request("server_info").value();
    EXPECT_EQ(info["protocol_version"], PROTOCOL_VERSION);
    EXPECT_EQ(info["daemon_version"], TOLVEX_VERSION);
    // The daemon side runs inside the test process, so the pid it reports is the test's own.
    EXPECT_EQ(info["pid"], ::getpid());
    // Kept as the last request, as it ends the service. The client must still get its answer.
    EXPECT_TRUE(s.request("shutdown").value().is_null());
}

class CheckUpdate : public ::testing::Test {
protected:
    // The extra roots are global to the process. Without this reset, later tests would go on
    // trusting the authority made for this one.
    void TearDown() override { net::set_supply_chain_extra_roots({}); }

    // The order of these members matters: they are initialised from top to bottom, and the server
    // needs the finished authority.
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    test::MinisignKey key = test::MinisignKey::create();
};

TEST_F(CheckUpdate, AnswersTheVerifiedManifestOrANetworkFailure) {
    test::StderrCapture err;
    // The expiry is given with an offset of two hours, while the answer is in UTC: midnight on
    // 2099-01-01 at +02:00 becomes 2098-12-31T22:00:00Z.
    const std::string manifest =
        R"({"schema_version":1,"latest_version":"0.12.0","expires_at":"2099-01-01T00:00:00+02:00",)"
        R"("artifacts":{"cli-darwin-arm64":{"url":"https://h/cli.tar.gz","sha256":"ab","size":7}}})";
    server.serve_bytes("/ok/manifest.json", manifest);
    // The signature is served under the manifest's path plus .minisig. It covers the exact text of
    // the manifest, so any edit to that text must come before the signing.
    server.serve_bytes("/ok/manifest.json.minisig", key.sign(manifest));
    server.serve_bytes("/down/manifest.json", "busy", 503);
    // This manifest has no signature next to it, so its download works and the request for the
    // signature ends in the 404 expected below.
    server.serve_bytes("/nosig/manifest.json", manifest);

    ServedApp s([&](app::Tolvex& app) { app.parts().release_manifest.keys = {key.public_key_text()}; });
    ASSERT_TRUE(s.ready());
    // Boot applied this machine's (empty) corporate roots; the stand-in's
    // authority joins them as a detected root would.
    net::set_supply_chain_extra_roots({ca.ca_pem});
    // Changes the manifest's URL in the running app before each request, so one app can go through
    // all the cases.
    auto check = [&](const std::string& url) {
        s.with_app([&](app::Tolvex& app) { app.parts().release_manifest.url = url; });
        return s.request("check_update");
    };

    auto ok = check(server.url("/ok/manifest.json"));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(json::to_compact(*ok),
              R"({"artifacts":{"cli-darwin-arm64":{"sha256":"ab","size":7,"url":"https://h/cli.tar.gz"}},)"
              R"("expires_at":"2098-12-31T22:00:00Z","latest_version":"0.12.0","schema_version":1})");

    // The status is empty when no HTTP response was received to take one from.
    struct Case {
        std::string url;
        std::optional<std::uint16_t> status;
    };
    // The cases are a missing manifest, a busy server, a missing signature, and plain http spoken
    // to the HTTPS port, which yields no status. For the missing signature too, the failure must
    // name the manifest's URL, as url is compared with what was configured.
    const std::vector<Case> cases = {
        {server.url("/missing/manifest.json"), 404},
        {server.url("/down/manifest.json"), 503},
        {server.url("/nosig/manifest.json"), 404},
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/ok/manifest.json", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto error = rpc_error_of(check(c.url));
        // Fatal, because the failure inside the envelope is used by the checks that follow.
        ASSERT_TRUE(error.envelope.has_value()) << c.url << ": " << error.message;
        const auto& failure = error.envelope->failure;
        const auto* network = std::get_if<units::FailureKind::NetworkFailure>(&failure.kind.variant());
        ASSERT_NE(network, nullptr) << c.url;
        // The code and message of the response must agree with the failure in the envelope, so a
        // client that reads just those two gets the same account as one that reads the details.
        EXPECT_EQ(error.code, failure.kind.rpc_code());
        EXPECT_EQ(error.message, failure.user_message);
        EXPECT_EQ(network->url, c.url);
        EXPECT_EQ(network->status, c.status) << c.url;
        EXPECT_FALSE(failure.remediations.empty());
        EXPECT_EQ(error.envelope->daemon_log_path, s.data_dir() / "daemon.log");
    }
}

// A manifest that is not vouched for is not a network problem: the answer
// says so, with no status and no advice about the network.
TEST_F(CheckUpdate, AManifestThatFailsVerificationIsASignatureFailure) {
    test::StderrCapture err;
    const std::string manifest =
        R"({"schema_version":1,"latest_version":"0.12.0","expires_at":"2099-01-01T00:00:00Z","artifacts":{}})";
    const std::string expired =
        R"({"schema_version":1,"latest_version":"0.12.0","expires_at":"2001-01-01T00:00:00Z","artifacts":{}})";
    server.serve_bytes("/forged/manifest.json", manifest);
    // Signed with a new key that the app does not know. The signature fits the manifest, so the
    // refusal has to come from the key and not from a damaged signature.
    server.serve_bytes("/forged/manifest.json.minisig", test::MinisignKey::create().sign(manifest));
    server.serve_bytes("/expired/manifest.json", expired);
    // Here the right key is used, which leaves the date as the sole ground for refusal.
    server.serve_bytes("/expired/manifest.json.minisig", key.sign(expired));

    ServedApp s([&](app::Tolvex& app) { app.parts().release_manifest.keys = {key.public_key_text()}; });
    ASSERT_TRUE(s.ready());
    // As in the test above, this must follow ready(), because boot sets the extra roots and would
    // replace the test authority.
    net::set_supply_chain_extra_roots({ca.ca_pem});
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {"/forged/manifest.json", "release manifest signature did not verify against any trusted key"},
        {"/expired/manifest.json", "release manifest expired at 2001-01-01 00:00:00 UTC (now "},
    };
    for (const auto& c : cases) {
        s.with_app([&](app::Tolvex& app) { app.parts().release_manifest.url = server.url(c.path); });
        const auto error = rpc_error_of(s.request("check_update"));
        ASSERT_TRUE(error.envelope.has_value()) << c.path << ": " << error.message;
        const auto& failure = error.envelope->failure;
        const auto* invalid = std::get_if<units::FailureKind::SignatureInvalid>(&failure.kind.variant());
        // Fatal, since the reason is read through this pointer. It is null if the failure was
        // reported as a network problem, for example.
        ASSERT_NE(invalid, nullptr) << c.path << ": " << error.message;
        // The text about expiry goes on with the current time, so only its beginning can be
        // compared.
        EXPECT_TRUE(invalid->reason.starts_with(c.reason)) << invalid->reason;
        EXPECT_EQ(error.code, failure.kind.rpc_code());
        EXPECT_EQ(error.message, failure.user_message);
        EXPECT_TRUE(failure.remediations.empty());
    }
}

} // namespace
} // namespace tolvex::daemon
