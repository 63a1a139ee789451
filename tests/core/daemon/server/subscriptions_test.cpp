/*
 * Runs the daemon's streaming subscriptions for unit events, logs, network events and binding
 * data, and checks what a client reads back line by line. A typical test seeds an app, starts a
 * LoopServer on it with a table of inline methods, sends a JSON-RPC subscribe request and reads
 * the acknowledgement. It then causes events through the app's registry, log fanout, event store
 * or kept feeds and compares the notifications in order. The lag tests hold the stream in one
 * oversized write, overrun a bounded channel meanwhile, and then check exactly which events were
 * lost and how the client is told.
 */
#include "core/daemon/server/subscriptions.hpp"

#include "core/app/parts.hpp"
#include "core/app/stacks.hpp"
#include "core/base/json.hpp"
#include "core/bindings/subscriptions.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/server/inline_methods.hpp"
#include "core/daemon/server/log_sources.hpp"
#include "core/units/wire.hpp"
#include "../daemon_test_util.hpp"
#include "seeded_app.hpp"
#include "server_test_util.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::idle_unit;
using testing::LoopServer;
using testing::RawClient;
using testing::SeededApp;
using testing::eventually;
using testing::run;
using testing::test_io;
using units::DependencyEdge;
using units::EdgeKind;
using units::Unit;
using units::UnitId;
using units::UnitKind;

// The snapshot period is an argument of handle_unit_event_stream, but a method table holds plain
// functions that take an InlineCall, so each period needs a wrapper of its own. 200 ms is short
// enough for a test to wait for a real tick.
rt::Awaitable<InlineOutcome> unit_events_every_200ms(InlineCall call) {
    return handle_unit_event_stream(std::move(call), std::chrono::milliseconds(200));
}

// No periodic snapshot comes within a test's life.
rt::Awaitable<InlineOutcome> unit_events_no_tick(InlineCall call) {
    return handle_unit_event_stream(std::move(call), std::chrono::hours(1));
}

// This table and kNoTicks differ in one entry, the wrapper behind subscribe_unit_events. Keep the
// other entries the same in both, or a test would exercise different handlers depending on the
// table it picked.
const InlineMethods kFastTicks = {
    {"subscribe_logs", {&handle_log_stream, {{"unit_id"}}}},
    {"subscribe_unit_events", {&unit_events_every_200ms, {}}},
    {"subscribe_binding_data", {&handle_binding_data_stream, {{"project_id"}, {"query"}}}},
    {"subscribe_network_events", {&handle_network_event_stream, {{"project_id"}}}},
};
// Tests that count lines use this table: a snapshot sent by the clock between two events would
// shift the lines they expect. In the unit event lag test it also means that a second snapshot can
// only be the answer to the lag.
const InlineMethods kNoTicks = {
    {"subscribe_logs", {&handle_log_stream, {{"unit_id"}}}},
    {"subscribe_unit_events", {&unit_events_no_tick, {}}},
    {"subscribe_binding_data", {&handle_binding_data_stream, {{"project_id"}, {"query"}}}},
    {"subscribe_network_events", {&handle_network_event_stream, {{"project_id"}}}},
};

// Builds a request line by hand. The params go in verbatim, so they must already be JSON text,
// which lets a test send null or a member of the wrong type. For example, ("ping", 9) gives
// {"jsonrpc":"2.0","method":"ping","params":null,"id":9,"protocol_version":39}. The newline ends
// the request, so several results can be joined and passed to one send.
std::string stream_request(std::string_view method, std::uint64_t id, std::string_view params = "null") {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + std::string(params) +
           R"(,"id":)" + std::to_string(id) + R"(,"protocol_version":39})" + "\n";
}

// A closed stream becomes a text that no expected line equals, so a comparison fails with a
// readable message instead of reading an empty optional.
std::string next_line(RawClient& client) {
    return client.line().value_or("<end of stream>");
}

// The params of a "units.event" line, read back.
units::WireUnitEvent unit_event(const std::string& line) {
    auto notification = parse_line<RpcNotification>(line);
    // Failures here are non-fatal and end in a default event, because the fatal ASSERT macros
    // cannot be used in a function that returns a value. The line is cut to 200 characters since a
    // snapshot in the lag test is megabytes long.
    EXPECT_TRUE(notification) << line.substr(0, 200);
    if (!notification) {
        return {};
    }
    EXPECT_EQ(notification->method, "units.event");
    auto event = json::read<units::WireUnitEvent>(notification->params);
    EXPECT_TRUE(event) << line.substr(0, 200);
    return event ? *event : units::WireUnitEvent{};
}

// A snapshot concerns no single unit, so the fields that otherwise name one must be blank: nil id,
// empty name, Unknown kind. Looking at the payload alone would miss a snapshot sent under some
// unit's name.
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

// Makes an entry as if the unit's own process had printed the message. It carries the unit's id,
// which is what the unit_id filter of subscribe_logs goes by; entries made with LogEntry::infra
// have no unit.
logs::LogEntry entry_of(const Unit& unit, std::string message) {
    return logs::LogEntry::make(logs::LogLevel::Info, unit.id.uuid(), unit.display_name, logs::LogStream::Stdout,
                                logs::LogOrigin::Process, std::move(message));
}

// --- unit events ---------------------------------------------------------

TEST(UnitEventStream, AcknowledgesThenSendsSnapshotsAtOnceAndOnEveryTick) {
    const Unit web = idle_unit(UnitKind::Project, "web");
    SeededApp app({web});
    LoopServer server(nullptr, &kFastTicks, app.shared());
    auto client = run(DaemonClient::connect(server.socket()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(client->subscribe_unit_events()));
    // Nothing changes in the registry: both lines are snapshots.
    for (int i = 0; i < 2; ++i) {
        // Round 0 reads the snapshot sent on subscribing, round 1 the one that the 200 ms tick
        // brings. As the test causes no event, the second read can return only because of the
        // timer.
        auto line = run(client->read_notification());
        ASSERT_TRUE(line);
        EXPECT_EQ(line->method, "units.event");
        auto event = json::read<units::WireUnitEvent>(line->params);
        ASSERT_TRUE(event);
        // Fatal, because the next step dereferences the result of get_if, which is null for any
        // other payload.
        ASSERT_TRUE(is_snapshot(*event)) << i;
        const auto& all = event->payload.get_if<units::WireUnitEventPayload::Snapshot>()->units;
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].id, web.id);
    }
}

// The stream keeps a record of the units it has announced, either in a snapshot or by a Registered
// event, and sends events for those. The test walks through both ways in, and then through the way
// out by Unregistered.
TEST(UnitEventStream, SendsEventsOfAUnitOnlyOnceItWasAnnounced) {
    const Unit web = idle_unit(UnitKind::Project, "web");
    SeededApp app({web});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(stream_request("subscribe_unit_events", 3)));
    EXPECT_EQ(next_line(client), testing::ok_line(3));
    auto first = client.line();
    ASSERT_TRUE(first);
    // The snapshot is read before anything changes. That way web has certainly been announced when
    // its health event comes, and the change cannot already be part of the snapshot.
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
    const Unit api = idle_unit(UnitKind::Service, "api");
    // The three changes are made back to back before their lines are read, so api may already have
    // left the registry when the first line is looked at. Its events must still arrive complete,
    // in this order and under its id and kind.
    ASSERT_TRUE(run(app.registry().register_unit(api)));
    ASSERT_TRUE(run(app.registry().set_health(api.id, units::Health::unknown())));
    ASSERT_TRUE(run(app.registry().unregister_unit(api.id)));
    // Each row pairs a payload check with a name that serves the failure message. The lambdas
    // capture nothing, which is what lets them convert to the plain function pointer type of the
    // pair.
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

// Expected order of lines: the huge first snapshot, a fresh snapshot in place of the lost events,
// then the events still held by the channel. The drop counter and the log message must both tell
// of the same 16 lost events.
TEST(UnitEventStream, ALaggingClientIsCountedLoggedAndGetsAFreshSnapshot) {
    // Names this long make the first snapshot far larger than a socket
    // buffer: the stream stays in its write, reading no event, until the
    // client reads on.
    std::vector<Unit> big;
    for (int i = 0; i < 4; ++i) {
        // Four names of 1 MiB each, made of the letters a to d, so the first snapshot line is over
        // 4 MiB.
        big.push_back(idle_unit(UnitKind::Project, std::string(1 << 20, static_cast<char>('a' + i))));
    }
    // The flood is about a unit of a short name: each event names it.
    const Unit web = idle_unit(UnitKind::Project, "web");
    // web has to be in the first snapshot as well: events of a unit that was not announced would
    // not be sent, and the flood would leave no trace on the client.
    big.push_back(web);
    // The registry keeps this many events for a subscriber.
    constexpr std::size_t kCapacity = units::kUnitEventCapacity;
    // Written relative to the capacity, so the loss is 16 events whatever
    // units::kUnitEventCapacity is. The log text checked at the end has that 16 spelled out and
    // must change along with it.
    constexpr std::size_t kFlood = kCapacity + 16;
    SeededApp app(big);
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(stream_request("subscribe_unit_events", 8)));
    // Just the acknowledgement is read here. The snapshot behind it stays unread on purpose, as
    // that is what blocks the stream while the flood runs.
    EXPECT_EQ(next_line(client), testing::ok_line(8));

    // The counter is a global that other tests in the same process can raise too, so the test
    // compares its growth and not its value.
    const auto before = LAGGED_DROPS_UNIT_EVENTS_TOTAL.load();
    for (std::size_t i = 0; i < kFlood; ++i) {
        // The value alternates, so each call after the first really changes what the call before
        // it set. The counts below rely on one event for each call.
        auto health = i % 2 == 0 ? units::Health::unknown() : units::Health::nominal();
        ASSERT_TRUE(run(app.registry().set_health(web.id, std::move(health))));
    }
    auto first = client.line();
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_snapshot(unit_event(*first)));
    // Reading the first line let the blocked write finish. When the stream then turns to its
    // events, the oldest 16 are gone, and it sends the whole state again because the client can no
    // longer rebuild it from single events.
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
    // The log is polled, so the test does not depend on the message being stored before the client
    // has read its last line.
    EXPECT_TRUE(eventually([&] { return app.logged("[daemon] subscribe_unit_events lagged 16 events; consumer slow"); }));
}

TEST(UnitEventStream, EndsOnlyOnItsOwnUnsubscribeWithoutAnswer) {
    SeededApp app({idle_unit(UnitKind::Project, "web")});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(stream_request("subscribe_unit_events", 1)));
    EXPECT_EQ(next_line(client), testing::ok_line(1));
    // Takes the first snapshot off the stream, so that nothing is pending when the end is checked.
    ASSERT_TRUE(client.line());
    // Another stream's unsubscribe, a request and a broken line: all ignored.
    ASSERT_TRUE(client.send(stream_request("unsubscribe_logs", 2) + stream_request("ping", 3) + "{nope\n"));
    ASSERT_TRUE(client.send(stream_request("unsubscribe_unit_events", 4)));
    // Finding the end of the stream as the very next thing proves several points at once: the
    // unsubscribe got no answer, and neither the ping nor the broken line before it produced one.
    EXPECT_TRUE(client.at_end());
}

TEST(LogStream, EndsWithTheDaemonsShutdown) {
    SeededApp app({});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient follower(server.socket());
    ASSERT_TRUE(follower.send(stream_request("subscribe_logs", 1)));
    EXPECT_EQ(next_line(follower), testing::ok_line(1));
    // The shutdown goes over a second connection, because a connection that is streaming ignores
    // requests such as ping and would not act on this one. The follower's stream must then end
    // although nothing was sent on it.
    RawClient other(server.socket());
    ASSERT_TRUE(other.send(stream_request("shutdown", 2)));
    EXPECT_EQ(next_line(other), testing::ok_line(2));
    EXPECT_TRUE(follower.at_end());
}

// --- logs ----------------------------------------------------------------

TEST(LogStream, AStackFollowsTheUnitsItsStartDrives) {
    Unit db = idle_unit(UnitKind::Service, "db");
    Unit api = idle_unit(UnitKind::Project, "api", {{db.id, EdgeKind::ServiceDependency}});
    Unit web = idle_unit(UnitKind::Project, "web");
    // shop has web and api as members, and api depends on db. Following shop therefore means
    // following shop, web, api and db, while the unit named other is linked to none of them.
    Unit stack = idle_unit(UnitKind::Stack, "shop", {{web.id, EdgeKind::Membership}, {api.id, EdgeKind::Membership}});
    Unit other = idle_unit(UnitKind::Project, "other");
    SeededApp app({db, api, web, stack, other});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    auto client = run(DaemonClient::connect(server.socket()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(client->subscribe_logs(stack.id)));

    // The entries that must not arrive go first. If the filter let one through, it would take the
    // first place in seen and fail the comparison, so the test need not wait for something that
    // should not come.
    app.fanout().push(entry_of(other, "other"));
    app.fanout().push(logs::LogEntry::infra(logs::LogLevel::Info, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                                            "no unit"));
    for (const auto* u : {&db, &stack, &web, &other, &api}) {
        app.fanout().push(entry_of(*u, u->display_name));
    }
    std::vector<std::string> seen;
    // Exactly four of the entries pass the filter. Asking for a fifth line would wait on a stream
    // that stays open.
    while (seen.size() < 4) {
        auto line = run(client->read_notification());
        ASSERT_TRUE(line);
        ASSERT_EQ(line->method, "logs.entry");
        seen.push_back(json::read<logs::LogEntry>(line->params)->message);
    }
    // The order is that of the pushes (db, shop, web, other, api) with other left out. It is not
    // the order in which the stack's units are found, which the LogSources test below covers.
    EXPECT_EQ(seen, (std::vector<std::string>{"db", "shop", "web", "api"}));
}

// A warning about lag belongs to no unit, so a client that filters by unit would not see it
// through the ordinary log path. The stream has to send it to the lagging client itself.
TEST(LogStream, AFilteredClientThatLagsGetsTheWarningItself) {
    const Unit web = idle_unit(UnitKind::Project, "web");
    constexpr std::size_t kCapacity = 8;
    SeededApp app({web}, kCapacity);
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(stream_request("subscribe_logs", 5, R"({"unit_id":")" + web.id.to_string() + R"("})")));
    EXPECT_EQ(next_line(client), testing::ok_line(5));

    // The stream writes this entry for as long as the client does not read:
    // everything pushed meanwhile waits in the broadcast.
    app.fanout().push(entry_of(web, std::string(4 << 20, 'x')));
    // Bytes after the acknowledgement can only belong to the big entry, so the stream has taken it
    // out of the broadcast. Without this wait it could still be in the channel and be lost too: 21
    // entries for 8 places would make 13 drops instead of 12.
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
    // With no project id the entry cannot match web's filter, which shows that it was sent past
    // the filter.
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
    SeededApp app({});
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
        ASSERT_TRUE(client.send(stream_request(method, id, params)));
        // A number and a text that is no uuid get the same answer for subscribe_logs. For network
        // events a wrong type and missing params share one too, so the method alone decides the
        // message.
        const std::string message = method == "subscribe_logs"
                                        ? "subscribe_logs: unit_id must be a uuid string (omit it to follow every unit)"
                                        : "invalid subscribe_network_events params: missing/invalid project_id";
        EXPECT_EQ(next_line(client), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                     R"(,"error":{"code":-32602,"message":")" + message + R"("}})")
            << params;
        ++id;
    }
    // A connection that had begun to stream would ignore the ping. Its answer therefore proves
    // that the four failed requests started no stream and left the connection usable.
    ASSERT_TRUE(client.send(stream_request("ping", 9)));
    EXPECT_EQ(next_line(client), testing::ok_line(9));
}

TEST(LogSources, AStackIsItsStartClosureAnyOtherUnitItself) {
    Unit db = idle_unit(UnitKind::Service, "db");
    Unit api = idle_unit(UnitKind::Project, "api", {{db.id, EdgeKind::ServiceDependency}});
    // An id that no unit has. It serves first as an edge of web, which the walk must leave out of
    // its result, and later as the unit asked for, which gives just that id back.
    const UnitId gone(Uuid::new_v4());
    Unit web = idle_unit(UnitKind::Project, "web", {{db.id, EdgeKind::ServiceDependency}, {gone, EdgeKind::ServiceBinding}});
    Unit stack = idle_unit(UnitKind::Stack, "shop", {{web.id, EdgeKind::Membership}, {api.id, EdgeKind::Membership}});
    // A cycle back to the stack ends the walk.
    db.depends_on.push_back({stack.id, EdgeKind::ServiceDependency});
    Unit empty = idle_unit(UnitKind::Stack, "empty");
    SeededApp app({db, api, web, stack, empty});

    // The walk goes level by level: the stack, then its members web and api in edge order, then
    // db, which both need but which is listed once. Going deep first would give stack, web, db,
    // api.
    EXPECT_EQ(run(log_sources(app.registry(), stack.id)), (std::vector<UnitId>{stack.id, web.id, api.id, db.id}));
    // web depends on db, but it is not a stack, so its dependencies are not followed.
    EXPECT_EQ(run(log_sources(app.registry(), web.id)), std::vector<UnitId>{web.id});
    EXPECT_EQ(run(log_sources(app.registry(), empty.id)), std::vector<UnitId>{empty.id});
    EXPECT_EQ(run(log_sources(app.registry(), gone)), std::vector<UnitId>{gone});
    // This has to stay behind the checks above, since they need a registry that still answers.
    run(app.registry().shutdown());
    // A registry that cannot answer: the unit alone.
    EXPECT_EQ(run(log_sources(app.registry(), stack.id)), std::vector<UnitId>{stack.id});
}

// --- network events --------------------------------------------------------

TEST(NetworkEventStream, SendsOnlyTheRequestedProjectsEvents) {
    SeededApp app({});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    auto client = run(DaemonClient::connect(server.socket()));
    ASSERT_TRUE(client);
    const Uuid mine = Uuid::new_v4();
    const Uuid theirs = Uuid::new_v4();
    ASSERT_TRUE(run(client->subscribe_network_events(mine)));

    // Makes a batch of one event, as the store's insert takes a list. The project is both the key
    // of the insert and a field of the event, so each call passes the same id twice.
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
    // The foreign event is stored first. If it were not filtered out, it would be the first line
    // read, and the checks on mine would fail.
    ASSERT_TRUE(run(app.store().insert(theirs, event_for(theirs, "/theirs"))));
    ASSERT_TRUE(run(app.store().insert(mine, event_for(mine, "/mine"))));
    auto line = run(client->read_notification());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->method, "network.event");
    EXPECT_EQ(line->params.value("project_id", ""), mine.to_string());
    EXPECT_EQ(line->params["payload"].value("url", ""), "/mine");
}

// --- binding data ------------------------------------------------------------

// Feeds that stay up until the test ends them; the test sends their events.
class KeptFeeds {
public:
    // The returned function holds a pointer to this object, so a KeptFeeds must outlive the
    // subscription manager it is given to.
    bindings::FeedStarter starter() {
        return [this](bindings::Feed feed) {
            const std::lock_guard lock(mutex_);
            feeds_.push_back(std::move(feed));
        };
    }
    // Tells the tests whether a subscription started a new feed or joined one that was already
    // running.
    std::size_t size() {
        const std::lock_guard lock(mutex_);
        return feeds_.size();
    }
    // The event goes to the current subscribers and into the feed's cache, from which a later
    // subscriber gets its replay. A feed number that was not started makes at() throw.
    void send(std::size_t feed, const bindings::WireBindingDataEvent& event) {
        const std::lock_guard lock(mutex_);
        feeds_.at(feed).send_and_cache(event);
    }

private:
    // Guards feeds_, because the starter is called by the side that serves the subscription while
    // size and send are called by the test.
    std::mutex mutex_;
    std::vector<bindings::Feed> feeds_;
};

// All valid subscriptions here use this one query, so two of them with the same project ask for
// the same feed.
const std::string kKvQuery = R"({"kind":"kv_keys","binding_name":"KV","offset":0,"limit":10})";

std::string binding_params(std::string_view project) {
    return R"({"project_id":")" + std::string(project) + R"(","query":)" + kKvQuery + "}";
}

// The event goes in as written and lines are compared as text, so members must stand in the order
// in which the daemon writes them. Snapshot data is expected as keys, kind, total_count, although
// kv_snapshot sets kind first.
std::string binding_event_line(std::string_view event) {
    return R"({"jsonrpc":"2.0","method":"binding_data.event","params":)" + std::string(event) + "}";
}

// The filler is the single key of the snapshot and so sets the size of the line: one letter for an
// exact comparison, or 4 MiB to hold the stream in its write.
bindings::WireBindingDataEvent kv_snapshot(std::string filler) {
    auto data = json::Value::object();
    data["kind"] = "kv_keys";
    data["keys"] = json::Value::array({std::move(filler)});
    data["total_count"] = 1;
    return bindings::WireBindingDataEvent::snapshot(std::move(data));
}

// The joiner gets the feed's last snapshot; the first subscriber, which has
// it, gets nothing again: its next line is the feed's next snapshot.
TEST(BindingDataStream, ASecondSubscriberJoinsTheFeedAndOnlyItGetsTheReplay) {
    // Declared before the app, whose manager keeps the starter. Locals are destroyed in reverse
    // order, so the feeds are still there while the app goes down.
    KeptFeeds feeds;
    SeededApp app({}, logs::kLiveLogCapacity,
                  std::make_shared<bindings::BindingDataSubscriptionManager>(bindings::SubscriptionConfig{},
                                                                             feeds.starter()));
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient first(server.socket());
    ASSERT_TRUE(first.send(stream_request("subscribe_binding_data", 1, binding_params("p1"))));
    EXPECT_EQ(next_line(first), testing::ok_line(1));
    // Fatal, because the sends below address feed 0. It also shows that the feed has been started
    // by the time the acknowledgement is read.
    ASSERT_EQ(feeds.size(), 1u);
    feeds.send(0, kv_snapshot("a"));
    const std::string snapshot =
        binding_event_line(R"({"type":"snapshot","data":{"keys":["a"],"kind":"kv_keys","total_count":1}})");
    EXPECT_EQ(next_line(first), snapshot);

    RawClient second(server.socket());
    ASSERT_TRUE(second.send(stream_request("subscribe_binding_data", 2, binding_params("p1"))));
    EXPECT_EQ(next_line(second), testing::ok_line(2));
    EXPECT_EQ(next_line(second), snapshot);
    EXPECT_EQ(feeds.size(), 1u);
    feeds.send(0, kv_snapshot("b"));
    const std::string next =
        binding_event_line(R"({"type":"snapshot","data":{"keys":["b"],"kind":"kv_keys","total_count":1}})");
    EXPECT_EQ(next_line(first), next);
    EXPECT_EQ(next_line(second), next);

    // Only its own unsubscribe ends a stream, without an answer.
    ASSERT_TRUE(first.send(stream_request("unsubscribe_logs", 3) + stream_request("ping", 4)));
    ASSERT_TRUE(first.send(stream_request("unsubscribe_binding_data", 5)));
    EXPECT_TRUE(first.at_end());
    // The subscriber that caused the feed to start has left, yet the feed goes on and still serves
    // the one that joined it.
    feeds.send(0, bindings::WireBindingDataEvent::of(bindings::WireBindingDataEvent::Type::LiveIdle));
    EXPECT_EQ(next_line(second), binding_event_line(R"({"type":"live_idle"})"));
}

TEST(BindingDataStream, ALaggingClientGetsAResyncAndTheWarningIsLogged) {
    KeptFeeds feeds;
    bindings::SubscriptionConfig config;
    // Room for 4 events. Of the 10 sent while the client does not read, the first 6 are pushed
    // out, which gives the 6 in the log message and the 4 lines read after the resync.
    config.channel_capacity = 4;
    SeededApp app({}, logs::kLiveLogCapacity,
                  std::make_shared<bindings::BindingDataSubscriptionManager>(config, feeds.starter()));
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(stream_request("subscribe_binding_data", 1, binding_params("p1"))));
    EXPECT_EQ(next_line(client), testing::ok_line(1));
    ASSERT_EQ(feeds.size(), 1u);

    // The stream writes this snapshot for as long as the client does not
    // read: everything sent meanwhile waits in the feed's channel.
    feeds.send(0, kv_snapshot(std::string(4 << 20, 'x')));
    // Waits until the big snapshot is on its way to the client. While it was still in the channel
    // it would take one of the 4 places and be counted among the lost events.
    ASSERT_TRUE(client.receive_some());
    for (int i = 0; i < 10; ++i) {
        feeds.send(0, bindings::WireBindingDataEvent::of(bindings::WireBindingDataEvent::Type::LiveIdle));
    }
    auto big = client.line();
    ASSERT_TRUE(big);
    EXPECT_GT(big->size(), std::size_t{4} << 20);
    // In place of the lost events the client gets a resync event, not a warning text as on the log
    // stream; the warning with its count is looked for in the daemon's log.
    EXPECT_EQ(next_line(client), binding_event_line(R"({"type":"resync"})"));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(next_line(client), binding_event_line(R"({"type":"live_idle"})"));
    }
    EXPECT_TRUE(eventually([&] { return app.logged("[daemon] subscribe_binding_data lagged 6 events; consumer slow"); }));
}

// The app is built without a subscription manager. The request is acknowledged all the same, and
// the client learns from an event, not from an error response, that no data will come.
TEST(BindingDataStream, WithoutBindingInspectionTheStreamSaysWorkerStoppedAndEnds) {
    SeededApp app({});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(stream_request("subscribe_binding_data", 1, binding_params(Uuid::new_v4().to_string()))));
    EXPECT_EQ(next_line(client), testing::ok_line(1));
    EXPECT_EQ(next_line(client), binding_event_line(R"({"type":"worker_stopped"})"));
    EXPECT_TRUE(client.at_end());
}

TEST(BindingDataStream, BadParamsAreAnsweredAndTheConnectionGoesOn) {
    SeededApp app({});
    LoopServer server(nullptr, &kNoTicks, app.shared());
    RawClient client(server.socket());
    // The cases fail at three depths: no params object at all, a member missing from the params,
    // and a member missing inside the query.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "invalid type: null, expected struct SubscribeBindingDataParams"},
        {R"({"project_id":"p"})", "missing field `query`"},
        {R"({"project_id":"p","query":{"kind":"d1_rows","binding_name":"DB","table":"t","offset":0}})",
         "missing field `limit`"},
    };
    std::uint64_t id = 1;
    for (const auto& [params, error] : cases) {
        ASSERT_TRUE(client.send(stream_request("subscribe_binding_data", id, params)));
        // The error texts go into the expected JSON unescaped. This works because they contain
        // backticks but no double quotes or backslashes; a new case with either would have to
        // escape them.
        EXPECT_EQ(next_line(client), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                         R"(,"error":{"code":-32602,"message":"invalid subscribe_binding_data params: )" +
                                         error + R"("}})")
            << params;
        ++id;
    }
    ASSERT_TRUE(client.send(stream_request("ping", 9)));
    EXPECT_EQ(next_line(client), testing::ok_line(9));
}

TEST(InlineMethods, TheDaemonServesTheSubscriptionsProjectStartsAndDependencyChangesItself) {
    const auto& table = daemon_inline_methods();
    // The count and the 15 names together fix the table exactly: an added method fails here, and a
    // renamed one fails in the loop.
    EXPECT_EQ(table.size(), 15u);
    for (const auto* name : {"subscribe_logs", "subscribe_unit_events", "subscribe_binding_data",
                             "subscribe_network_events", "start_project", "restart_project", "start_share",
                             "install_package_manager", "project_dependencies", "project_outdated_count",
                             "update_dependencies_to_wanted", "update_dependencies_to_latest", "pin_dependency",
                             "install_service", "install_node"}) {
        EXPECT_TRUE(table.contains(name)) << name;
    }
}

} // namespace
} // namespace tolvex::daemon
