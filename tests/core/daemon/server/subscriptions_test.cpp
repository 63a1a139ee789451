#include "core/daemon/server/subscriptions.hpp"

#include "core/app/parts.hpp"
#include "core/app/stacks.hpp"
#include "core/base/json.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/server/inline_methods.hpp"
#include "core/daemon/server/log_sources.hpp"
#include "core/units/wire.hpp"
#include "../daemon_test_util.hpp"
#include "server_test_util.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::LoopServer;
using testing::RawClient;
using testing::eventually;
using testing::run;
using testing::test_io;
using units::DependencyEdge;
using units::EdgeKind;
using units::Unit;
using units::UnitId;
using units::UnitKind;

Unit make_unit(UnitKind kind, std::string name, std::vector<DependencyEdge> deps = {}) {
    Unit u;
    u.id = UnitId(Uuid::new_v4());
    u.kind = kind;
    u.display_name = std::move(name);
    u.depends_on = std::move(deps);
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    return u;
}

// An application object holding what the streams use: a registry over the
// given units, the live log fan-out, the daemon's log queue (read by the
// test) and a capture store. `log_capacity` is how far a subscriber of the
// live log may fall behind.
class StreamApp {
public:
    explicit StreamApp(const std::vector<Unit>& seeded, std::size_t log_capacity = logs::kLiveLogCapacity) {
        const auto ex = test_io().io.get_executor();
        auto parts = std::make_unique<app::TolvexParts>();
        parts->executor = ex;
        units::RegistrySeed seed;
        for (const auto& u : seeded) {
            seed.units.insert_or_assign(u.id, u);
        }
        auto [registry, joins] = units::RegistryHandle::spawn_with_seed(ex, std::move(seed), clock_);
        registry_.emplace(registry);
        parts->registry.emplace(std::move(registry));
        parts->registry_joins.emplace(std::move(joins));
        fanout_ = std::make_shared<logs::LogAggregator>(log_capacity);
        parts->log_fanout = fanout_;
        auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(4096);
        parts->log_tx.emplace(std::move(log_tx));
        log_rx_ = std::move(log_rx);
        auto store = capture::EventStoreHandle::spawn(tmp_ / "capture", 1000, 1 << 26);
        EXPECT_TRUE(store);
        parts->event_store.emplace(*store);
        shared_.object = std::make_shared<app::Tolvex>(std::move(parts));
        shared_.mutex = std::make_shared<rt::Mutex>();
    }
    ~StreamApp() { run(registry_->shutdown()); }

    const SharedApp& shared() const { return shared_; }
    const units::RegistryHandle& registry() const { return *registry_; }
    const logs::LogAggregator& fanout() const { return *fanout_; }
    const capture::EventStoreHandle& store() const { return shared_.object->event_store(); }

    // Whether the daemon's log queue received `message`.
    bool logged(const std::string& message) {
        for (;;) {
            auto entry = log_rx_.try_recv();
            if (!entry) {
                break;
            }
            logged_.push_back(entry->message);
        }
        return std::find(logged_.begin(), logged_.end(), message) != logged_.end();
    }

private:
    rt::RealClock clock_;
    test::TmpDir tmp_;
    std::optional<units::RegistryHandle> registry_;
    std::shared_ptr<logs::LogAggregator> fanout_;
    rt::Receiver<logs::LogEntry> log_rx_;
    std::vector<std::string> logged_;
    SharedApp shared_;
};

rt::Awaitable<InlineOutcome> unit_events_every_200ms(InlineCall call) {
    return handle_unit_event_stream(std::move(call), std::chrono::milliseconds(200));
}

// No periodic snapshot comes within a test's life.
rt::Awaitable<InlineOutcome> unit_events_no_tick(InlineCall call) {
    return handle_unit_event_stream(std::move(call), std::chrono::hours(1));
}

const InlineMethods kFastTicks = {
    {"subscribe_logs", &handle_log_stream},
    {"subscribe_unit_events", &unit_events_every_200ms},
    {"subscribe_network_events", &handle_network_event_stream},
};
const InlineMethods kNoTicks = {
    {"subscribe_logs", &handle_log_stream},
    {"subscribe_unit_events", &unit_events_no_tick},
    {"subscribe_network_events", &handle_network_event_stream},
};

std::string request(std::string_view method, std::uint64_t id, std::string_view params = "null") {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + std::string(params) +
           R"(,"id":)" + std::to_string(id) + R"(,"protocol_version":39})" + "\n";
}

std::string ok_line(std::uint64_t id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":null})";
}

std::string next_line(RawClient& client) {
    return client.line().value_or("<end of stream>");
}

// The params of a "units.event" line, read back.
units::WireUnitEvent unit_event(const std::string& line) {
    auto notification = parse_line<RpcNotification>(line);
    EXPECT_TRUE(notification) << line.substr(0, 200);
    if (!notification) {
        return {};
    }
    EXPECT_EQ(notification->method, "units.event");
    auto event = json::read<units::WireUnitEvent>(notification->params);
    EXPECT_TRUE(event) << line.substr(0, 200);
    return event ? *event : units::WireUnitEvent{};
}

bool is_snapshot(const units::WireUnitEvent& e) {
    return e.unit_id.is_nil() && e.display_name.empty() && e.kind == UnitKind::Unknown &&
           e.payload.is<units::WireUnitEventPayload::Snapshot>();
}

// The params of a "logs.entry" line, read back.
logs::LogEntry log_entry(const std::string& line) {
    auto notification = parse_line<RpcNotification>(line);
    EXPECT_TRUE(notification) << line.substr(0, 200);
    EXPECT_EQ(notification ? notification->method : "", "logs.entry");
    if (!notification) {
        return {};
    }
    auto entry = json::read<logs::LogEntry>(notification->params);
    EXPECT_TRUE(entry) << line.substr(0, 200);
    return entry ? *entry : logs::LogEntry{};
}

logs::LogEntry entry_of(const Unit& unit, std::string message) {
    return logs::LogEntry::make(logs::LogLevel::Info, unit.id.uuid(), unit.display_name, logs::LogStream::Stdout,
                                logs::LogOrigin::Process, std::move(message));
}

// --- unit events ---------------------------------------------------------

TEST(UnitEventStream, AcknowledgesThenSendsSnapshotsAtOnceAndOnEveryTick) {
    const Unit web = make_unit(UnitKind::Project, "web");
    StreamApp app({web});
    LoopServer server(nullptr, &kFastTicks, app.shared());
    auto client = run(DaemonClient::connect(server.socket()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(client->subscribe_unit_events()));
    // Nothing changes in the registry: both lines are snapshots.
    for (int i = 0; i < 2; ++i) {
        auto line = run(client->read_notification());
        ASSERT_TRUE(line);
        EXPECT_EQ(line->method, "units.event");
        auto event = json::read<units::WireUnitEvent>(line->params);
        ASSERT_TRUE(event);
        ASSERT_TRUE(is_snapshot(*event)) << i;
        const auto& all = event->payload.get_if<units::WireUnitEventPayload::Snapshot>()->units;
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].id, web.id);
    }
}

TEST(UnitEventStream, SendsEventsOfAUnitOnlyOnceItWasAnnounced) {
    const Unit web = make_unit(UnitKind::Project, "web");
    StreamApp app({web});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(request("subscribe_unit_events", 3)));
    EXPECT_EQ(next_line(client), ok_line(3));
    auto first = client.line();
    ASSERT_TRUE(first);
    ASSERT_TRUE(is_snapshot(unit_event(*first)));

    // A unit of the snapshot: its events go out under its recorded name.
    ASSERT_TRUE(run(app.registry().set_health(web.id, units::Health::unknown())));
    auto changed = client.line();
    ASSERT_TRUE(changed);
    const auto event = unit_event(*changed);
    EXPECT_EQ(event.unit_id, web.id);
    EXPECT_EQ(event.display_name, "web");
    EXPECT_TRUE(event.payload.is<units::WireUnitEventPayload::HealthChanged>());

    // A unit registered later is announced by its Registered event, then
    // its events follow; once unregistered it is forgotten again.
    const Unit api = make_unit(UnitKind::Service, "api");
    ASSERT_TRUE(run(app.registry().register_unit(api)));
    ASSERT_TRUE(run(app.registry().set_health(api.id, units::Health::unknown())));
    ASSERT_TRUE(run(app.registry().unregister_unit(api.id)));
    const std::vector<std::pair<std::string, bool (*)(const units::WireUnitEventPayload&)>> expected = {
        {"Registered", [](const units::WireUnitEventPayload& p) { return p.is<units::WireUnitEventPayload::Registered>(); }},
        {"HealthChanged", [](const units::WireUnitEventPayload& p) { return p.is<units::WireUnitEventPayload::HealthChanged>(); }},
        {"Unregistered", [](const units::WireUnitEventPayload& p) { return p.is<units::WireUnitEventPayload::Unregistered>(); }},
    };
    for (const auto& [name, matches] : expected) {
        auto line = client.line();
        ASSERT_TRUE(line) << name;
        const auto got = unit_event(*line);
        EXPECT_EQ(got.unit_id, api.id) << name;
        EXPECT_EQ(got.kind, UnitKind::Service) << name;
        EXPECT_TRUE(matches(got.payload)) << name << ": " << *line;
    }
}

TEST(UnitEventStream, ALaggingClientIsCountedLoggedAndGetsAFreshSnapshot) {
    // Names this long make the first snapshot far larger than a socket
    // buffer: the stream stays in its write, reading no event, until the
    // client reads on.
    std::vector<Unit> big;
    for (int i = 0; i < 4; ++i) {
        big.push_back(make_unit(UnitKind::Project, std::string(1 << 20, static_cast<char>('a' + i))));
    }
    // The flood is about a unit of a short name: each event names it.
    const Unit web = make_unit(UnitKind::Project, "web");
    big.push_back(web);
    // The registry keeps this many events for a subscriber.
    constexpr std::size_t kCapacity = units::kUnitEventCapacity;
    constexpr std::size_t kFlood = kCapacity + 16;
    StreamApp app(big);
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(request("subscribe_unit_events", 8)));
    EXPECT_EQ(next_line(client), ok_line(8));

    const auto before = LAGGED_DROPS_UNIT_EVENTS_TOTAL.load();
    for (std::size_t i = 0; i < kFlood; ++i) {
        auto health = i % 2 == 0 ? units::Health::unknown() : units::Health::nominal();
        ASSERT_TRUE(run(app.registry().set_health(web.id, std::move(health))));
    }
    auto first = client.line();
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_snapshot(unit_event(*first)));
    auto fresh = client.line();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(is_snapshot(unit_event(*fresh)));
    // The events the broadcast still kept follow the fresh snapshot.
    for (std::size_t i = 0; i < kCapacity; ++i) {
        auto line = client.line();
        ASSERT_TRUE(line);
        EXPECT_TRUE(unit_event(*line).payload.is<units::WireUnitEventPayload::HealthChanged>()) << i;
    }
    EXPECT_EQ(LAGGED_DROPS_UNIT_EVENTS_TOTAL.load() - before, kFlood - kCapacity);
    EXPECT_TRUE(eventually([&] { return app.logged("[daemon] subscribe_unit_events lagged 16 events; consumer slow"); }));
}

TEST(UnitEventStream, EndsOnlyOnItsOwnUnsubscribeWithoutAnswer) {
    StreamApp app({make_unit(UnitKind::Project, "web")});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(request("subscribe_unit_events", 1)));
    EXPECT_EQ(next_line(client), ok_line(1));
    ASSERT_TRUE(client.line());
    // Another stream's unsubscribe, a request and a broken line: all ignored.
    ASSERT_TRUE(client.send(request("unsubscribe_logs", 2) + request("ping", 3) + "{nope\n"));
    ASSERT_TRUE(client.send(request("unsubscribe_unit_events", 4)));
    EXPECT_TRUE(client.at_end());
}

TEST(LogStream, EndsWithTheDaemonsShutdown) {
    StreamApp app({});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient follower(server.socket());
    ASSERT_TRUE(follower.send(request("subscribe_logs", 1)));
    EXPECT_EQ(next_line(follower), ok_line(1));
    RawClient other(server.socket());
    ASSERT_TRUE(other.send(request("shutdown", 2)));
    EXPECT_EQ(next_line(other), ok_line(2));
    EXPECT_TRUE(follower.at_end());
}

// --- logs ----------------------------------------------------------------

TEST(LogStream, AStackFollowsTheUnitsItsStartDrives) {
    Unit db = make_unit(UnitKind::Service, "db");
    Unit api = make_unit(UnitKind::Project, "api", {{db.id, EdgeKind::ServiceDependency}});
    Unit web = make_unit(UnitKind::Project, "web");
    Unit stack = make_unit(UnitKind::Stack, "shop", {{web.id, EdgeKind::Membership}, {api.id, EdgeKind::Membership}});
    Unit other = make_unit(UnitKind::Project, "other");
    StreamApp app({db, api, web, stack, other});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    auto client = run(DaemonClient::connect(server.socket()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(client->subscribe_logs(stack.id)));

    app.fanout().push(entry_of(other, "other"));
    app.fanout().push(logs::LogEntry::infra(logs::LogLevel::Info, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                                            "no unit"));
    for (const auto* u : {&db, &stack, &web, &other, &api}) {
        app.fanout().push(entry_of(*u, u->display_name));
    }
    std::vector<std::string> seen;
    while (seen.size() < 4) {
        auto line = run(client->read_notification());
        ASSERT_TRUE(line);
        ASSERT_EQ(line->method, "logs.entry");
        seen.push_back(json::read<logs::LogEntry>(line->params)->message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"db", "shop", "web", "api"}));
}

TEST(LogStream, AFilteredClientThatLagsGetsTheWarningItself) {
    const Unit web = make_unit(UnitKind::Project, "web");
    constexpr std::size_t kCapacity = 8;
    StreamApp app({web}, kCapacity);
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(request("subscribe_logs", 5, R"({"unit_id":")" + web.id.to_string() + R"("})")));
    EXPECT_EQ(next_line(client), ok_line(5));

    // The stream writes this entry for as long as the client does not read:
    // everything pushed meanwhile waits in the broadcast.
    app.fanout().push(entry_of(web, std::string(4 << 20, 'x')));
    ASSERT_TRUE(client.receive_some());
    const auto before = LAGGED_DROPS_LOGS_TOTAL.load();
    for (int i = 0; i < 20; ++i) {
        app.fanout().push(entry_of(web, "line " + std::to_string(i)));
    }
    auto big = client.line();
    ASSERT_TRUE(big);
    EXPECT_EQ(log_entry(*big).message.size(), std::size_t{4} << 20);
    auto warning = client.line();
    ASSERT_TRUE(warning);
    const auto entry = log_entry(*warning);
    EXPECT_EQ(entry.message, "[daemon] subscribe_logs lagged 12 events; consumer slow");
    EXPECT_EQ(entry.level, logs::LogLevel::Warn);
    EXPECT_FALSE(entry.project_id);
    for (int i = 12; i < 20; ++i) {
        auto line = client.line();
        ASSERT_TRUE(line);
        EXPECT_EQ(log_entry(*line).message, "line " + std::to_string(i));
    }
    EXPECT_EQ(LAGGED_DROPS_LOGS_TOTAL.load() - before, 12u);
    EXPECT_TRUE(app.logged("[daemon] subscribe_logs lagged 12 events; consumer slow"));
}

TEST(LogStream, BadParamsAreAnsweredAndTheConnectionGoesOn) {
    StreamApp app({});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"subscribe_logs", R"({"unit_id":42})"},
        {"subscribe_logs", R"({"unit_id":"not-a-uuid"})"},
        {"subscribe_network_events", R"({"project_id":42})"},
        {"subscribe_network_events", "null"},
    };
    std::uint64_t id = 1;
    for (const auto& [method, params] : cases) {
        ASSERT_TRUE(client.send(request(method, id, params)));
        const std::string message = method == "subscribe_logs"
                                        ? "subscribe_logs: unit_id must be a uuid string (omit it to follow every unit)"
                                        : "invalid subscribe_network_events params: missing/invalid project_id";
        EXPECT_EQ(next_line(client), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                     R"(,"error":{"code":-32602,"message":")" + message + R"("}})")
            << params;
        ++id;
    }
    ASSERT_TRUE(client.send(request("ping", 9)));
    EXPECT_EQ(next_line(client), ok_line(9));
}

TEST(LogSources, AStackIsItsStartClosureAnyOtherUnitItself) {
    Unit db = make_unit(UnitKind::Service, "db");
    Unit api = make_unit(UnitKind::Project, "api", {{db.id, EdgeKind::ServiceDependency}});
    const UnitId gone(Uuid::new_v4());
    Unit web = make_unit(UnitKind::Project, "web", {{db.id, EdgeKind::ServiceDependency}, {gone, EdgeKind::ServiceBinding}});
    Unit stack = make_unit(UnitKind::Stack, "shop", {{web.id, EdgeKind::Membership}, {api.id, EdgeKind::Membership}});
    // A cycle back to the stack ends the walk.
    db.depends_on.push_back({stack.id, EdgeKind::ServiceDependency});
    Unit empty = make_unit(UnitKind::Stack, "empty");
    StreamApp app({db, api, web, stack, empty});

    EXPECT_EQ(run(log_sources(app.registry(), stack.id)), (std::vector<UnitId>{stack.id, web.id, api.id, db.id}));
    EXPECT_EQ(run(log_sources(app.registry(), web.id)), std::vector<UnitId>{web.id});
    EXPECT_EQ(run(log_sources(app.registry(), empty.id)), std::vector<UnitId>{empty.id});
    EXPECT_EQ(run(log_sources(app.registry(), gone)), std::vector<UnitId>{gone});
    run(app.registry().shutdown());
    // A registry that cannot answer: the unit alone.
    EXPECT_EQ(run(log_sources(app.registry(), stack.id)), std::vector<UnitId>{stack.id});
}

// --- network events --------------------------------------------------------

TEST(NetworkEventStream, SendsOnlyTheRequestedProjectsEvents) {
    StreamApp app({});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    auto client = run(DaemonClient::connect(server.socket()));
    ASSERT_TRUE(client);
    const Uuid mine = Uuid::new_v4();
    const Uuid theirs = Uuid::new_v4();
    ASSERT_TRUE(run(client->subscribe_network_events(mine)));

    auto event_for = [](Uuid project, std::string url) {
        capture::BrowserNetworkEvent e;
        e.id = Uuid::new_v4();
        e.project_id = project;
        e.origin = capture::EventOrigin::CaddyAccess;
        e.kind = capture::EventKind::Request;
        e.timestamp = UtcTime::now();
        e.payload = json::Value::object();
        e.payload["url"] = std::move(url);
        return std::vector<capture::BrowserNetworkEvent>{std::move(e)};
    };
    ASSERT_TRUE(run(app.store().insert(theirs, event_for(theirs, "/theirs"))));
    ASSERT_TRUE(run(app.store().insert(mine, event_for(mine, "/mine"))));
    auto line = run(client->read_notification());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->method, "network.event");
    EXPECT_EQ(line->params.value("project_id", ""), mine.to_string());
    EXPECT_EQ(line->params["payload"].value("url", ""), "/mine");
}

TEST(InlineMethods, TheDaemonServesTheThreeSubscriptionsItself) {
    const auto& table = daemon_inline_methods();
    EXPECT_EQ(table.size(), 3u);
    for (const auto* name : {"subscribe_logs", "subscribe_unit_events", "subscribe_network_events"}) {
        EXPECT_TRUE(table.contains(name)) << name;
    }
}

} // namespace
} // namespace tolvex::daemon
