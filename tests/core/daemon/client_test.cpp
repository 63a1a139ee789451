#include "core/daemon/client.hpp"

#include "core/daemon/failure_reply.hpp"
#include "core/daemon/protocol.hpp"
#include "core/runtime/select.hpp"
#include "daemon_test_util.hpp"
#include "support/fake_daemon.hpp"
#include "support/tmp_dir.hpp"
#include "support/values.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeTolvexDir;
using testing::make_dead_socket;
using testing::eventually;
using testing::run;
using test::FakeDaemon;
using test::FakeReply;
using test::FakeRequest;

struct ServedDaemon {
    test::TmpDir tmp;
    std::filesystem::path socket = tmp / "tolvex.sock";
    FakeDaemon daemon{socket};
};

DaemonClient connect_to(const std::filesystem::path& socket) {
    auto client = run(DaemonClient::connect(socket));
    if (!client) {
        throw std::runtime_error("connect failed: " + client.error().display());
    }
    return std::move(*client);
}

TEST(DaemonClient, NumbersRequestsFromOneOnEveryConnection) {
    ServedDaemon s;
    auto first = connect_to(s.socket);
    EXPECT_EQ(first.next_id(), 1u);
    ASSERT_TRUE(run(first.call_value("alpha", json::Value::object())));
    ASSERT_TRUE(run(first.call_void("beta", test::json_of(R"({"x":[1,2]})"))));
    EXPECT_EQ(first.next_id(), 3u);
    auto second = connect_to(s.socket);
    ASSERT_TRUE(run(second.call_value("gamma", json::Value())));

    auto requests = s.daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].line, R"({"jsonrpc":"2.0","method":"alpha","params":{},"id":1,"protocol_version":39})");
    EXPECT_EQ(requests[1].line, R"({"jsonrpc":"2.0","method":"beta","params":{"x":[1,2]},"id":2,"protocol_version":39})");
    EXPECT_EQ(requests[2].connection, 1);
    EXPECT_EQ(requests[2].line, R"({"jsonrpc":"2.0","method":"gamma","params":null,"id":1,"protocol_version":39})");
}

TEST(DaemonClient, DecodesResultsIntoTheAskedType) {
    ServedDaemon s;
    s.daemon.on("info", [](const FakeRequest& r) { return FakeReply::result(r, test::server_info_result(39)); });
    s.daemon.on("bad", [](const FakeRequest& r) { return FakeReply::result(r, test::json_of(R"({"protocol_version":39})")); });
    s.daemon.on("none", [](const FakeRequest&) {
        return FakeReply{{}, {R"({"jsonrpc":"2.0","id":3})"}, false};
    });
    auto client = connect_to(s.socket);
    auto info = run(client.call<ServerInfo>("info", json::Value::object()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->protocol_version, 39u);
    EXPECT_EQ(info->daemon_version, "fake");

    auto bad = run(client.call<ServerInfo>("bad", json::Value::object()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "JSON error: missing field `daemon_version`");
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(bad.error().cause()->display(), "missing field `daemon_version`");

    // A response without a result reads as null.
    auto none = run(client.call<std::optional<std::string>>("none", json::Value::object()));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// What one plain call makes of one reply line.
struct ReplyCase {
    std::string name;
    std::vector<std::string> lines;
    bool close = false;
    std::string expected;
};

TEST(DaemonClient, MapsEveryBadReplyToItsError) {
    const std::vector<ReplyCase> cases = {
        {"other id", {R"({"jsonrpc":"2.0","id":5,"result":1})"}, false, "unexpected response id: 5"},
        {"null id", {R"({"jsonrpc":"2.0","id":null,"result":1})"}, false, "unexpected response id: none"},
        {"progress on a plain call",
         {R"({"jsonrpc":"2.0","method":"work.progress","params":{"message":"x"}})"},
         false,
         "unexpected response id: none"},
        {"not json", {"hello"}, false, "JSON error: *"},
        {"not a response", {R"({"id":1})"}, false, "JSON error: missing field `jsonrpc`"},
        {"error wins over result",
         {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":-32050,"message":"nope"}})"},
         false,
         "daemon error [-32050]: nope"},
        {"closed after reading", {}, true, "connection lost"},
        {"cut short", {R"({"jsonrpc":"2.0","id":1,"res)"}, true, "JSON error: *"},
        {"invalid utf-8", {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xff\"}"}, false, "connection lost"},
    };
    for (const auto& c : cases) {
        ServedDaemon s;
        s.daemon.on("work", [&c](const FakeRequest&) { return FakeReply{{}, c.lines, c.close}; });
        auto client = connect_to(s.socket);
        auto r = run(client.call_value("work", json::Value::object()));
        ASSERT_FALSE(r) << c.name;
        if (c.expected.back() == '*') {
            // The parser's own message follows.
            EXPECT_TRUE(r.error().is<ClientError::Json>()) << c.name;
            EXPECT_EQ(r.error().display().rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << c.name;
        } else {
            EXPECT_EQ(r.error().display(), c.expected) << c.name;
        }
    }
}

// A daemon that answers and then goes (its stop closes every connection):
// each later call on that connection ends at once with the one error, however
// many follow, whether the daemon read them or not.
TEST(DaemonClient, EveryCallAfterTheDaemonWentEndsDisconnected) {
    ServedDaemon s;
    s.daemon.on("up", [](const FakeRequest& r) {
        auto reply = FakeReply::result(r, json::Value::object());
        reply.close = true;
        return reply;
    });
    auto client = connect_to(s.socket);
    ASSERT_TRUE(run(client.call_value("up", json::Value::object())));
    for (const char* method : {"list_units", "list_projects", "running_projects", "get_settings", "server_info"}) {
        auto raced = run(rt::select(client.call_value(method, json::Value::object()), rt::sleep_for(5s)));
        ASSERT_EQ(raced.index(), 0u) << method << " still waits on a daemon that went";
        const auto& answer = std::get<0>(raced);
        ASSERT_FALSE(answer) << method;
        EXPECT_TRUE(answer.error().is<ClientError::Disconnected>()) << method;
    }
    auto notification = run(rt::select(client.read_notification(), rt::sleep_for(5s)));
    ASSERT_EQ(notification.index(), 0u);
    EXPECT_FALSE(std::get<0>(notification));
}

TEST(DaemonClient, KeepsErrorDataAndDecodesFailureEnvelopes) {
    ServedDaemon s;
    const auto failure = units::UnitFailure(units::FailureKind::other("disk full"));
    const auto wire = rpc_error_for_failure(failure, "/tmp/daemon.log");
    s.daemon.on("unit", [&wire](const FakeRequest& r) {
        return FakeReply::error(r, wire.code, wire.message, wire.data);
    });
    s.daemon.on("plain", [](const FakeRequest& r) { return FakeReply::error(r, -32000, "boom", test::json_of(R"({"hint":1})")); });
    auto client = connect_to(s.socket);

    auto unit = run(client.call_value("unit", json::Value::object()));
    ASSERT_FALSE(unit);
    const auto* rpc = unit.error().get_if<ClientError::Rpc>();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code, -32099);
    ASSERT_TRUE(rpc->envelope);
    EXPECT_EQ(rpc->envelope->failure, failure);
    EXPECT_EQ(rpc->envelope->daemon_log_path, "/tmp/daemon.log");
    EXPECT_EQ(unit.error().cause(), nullptr);

    auto plain = run(client.call_value("plain", json::Value::object()));
    ASSERT_FALSE(plain);
    rpc = plain.error().get_if<ClientError::Rpc>();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(plain.error().display(), "daemon error [-32000]: boom");
    EXPECT_EQ(rpc->data, test::json_of(R"({"hint":1})"));
    EXPECT_FALSE(rpc->envelope);
}

TEST(DaemonClient, ProgressCallsHandOnProgressAndSkipOtherNotifications) {
    ServedDaemon s;
    s.daemon.on("start_project", [](const FakeRequest& r) {
        auto reply = FakeReply::result(r, test::json_of(R"({"url":"https://a.test"})"));
        reply.lines.insert(reply.lines.begin(),
                           {test::notification_line("start_project.progress", test::json_of(R"({"message":"Validating project..."})")),
                            test::notification_line("logs.entry", test::json_of(R"({"message":"noise"})")),
                            R"({"unrelated":true})",
                            test::notification_line("start_project.progress", test::json_of(R"({"message":"Starting dev server..."})"))});
        return reply;
    });
    s.daemon.on("broken", [](const FakeRequest&) {
        return FakeReply{{}, {test::notification_line("broken.progress", test::json_of(R"({"message":"a"})")), "garbage"}, false};
    });
    auto client = connect_to(s.socket);
    std::vector<std::string> messages;
    auto result = run(client.call_with_progress_value("start_project", json::Value::object(),
                                                      [&](const RpcNotification& n) {
                                                          messages.push_back(n.params["message"].get<std::string>());
                                                      }));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ((*result)["url"], "https://a.test");
    EXPECT_EQ(messages, (std::vector<std::string>{"Validating project...", "Starting dev server..."}));

    auto broken = run(client.call_with_progress_value("broken", json::Value::object(), nullptr));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<ClientError::Json>());
}

struct Named {
    std::string name;
};

Result<Named, json::DecodeError> read_named(const json::Value& v) {
    static const auto record = json::Record<Named>("Named").required("name", &Named::name);
    return record.read(v);
}

TEST(DaemonClient, CollectionsDropElementsThatDoNotDecode) {
    ServedDaemon s;
    s.daemon.on("list", [](const FakeRequest& r) {
        return FakeReply::result(r, test::json_of(R"([{"name":"a"},{"nom":"b"},["c"],7])"));
    });
    s.daemon.on("object", [](const FakeRequest& r) { return FakeReply::result(r, test::json_of(R"({"name":"a"})")); });
    auto client = connect_to(s.socket);
    auto list = run(client.call_collection<Named>("list", json::Value::object(), read_named));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "a");
    EXPECT_EQ((*list)[1].name, "c");

    auto object = run(client.call_collection<Named>("object", json::Value::object(), read_named));
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().display(), "JSON error: invalid type: map, expected a sequence");
}

TEST(DaemonClient, SubscriptionsCarryTheirParamsAndThenNotifications) {
    ServedDaemon s;
    const auto unit = units::UnitId(Uuid::from_literal("11111111-2222-4333-8444-555555555555"));
    s.daemon.on("subscribe_logs", [](const FakeRequest& r) {
        auto reply = FakeReply::result(r, json::Value());
        reply.lines.push_back(test::notification_line("logs.entry", test::json_of(R"({"message":"one"})")));
        reply.lines.push_back(R"({"jsonrpc":"2.0","method":"logs.entry"})");
        reply.lines.push_back("[1]");
        return reply;
    });
    auto client = connect_to(s.socket);
    ASSERT_TRUE(run(client.subscribe_logs(unit)));
    auto first = run(client.read_notification());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->params["message"], "one");
    auto second = run(client.read_notification());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->params.is_null());
    auto third = run(client.read_notification());
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().is<ClientError::Json>());

    auto other = connect_to(s.socket);
    ASSERT_TRUE(run(other.subscribe_network_events(unit.uuid())));
    ASSERT_TRUE(run(other.subscribe_unit_events()));
    ASSERT_TRUE(run(other.subscribe_binding_data(test::json_of(R"({"project_id":"p"})"))));
    auto all_units = connect_to(s.socket);
    ASSERT_TRUE(run(all_units.subscribe_logs(std::nullopt)));

    auto requests = s.daemon.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].params, test::json_of(R"({"unit_id":"11111111-2222-4333-8444-555555555555"})"));
    EXPECT_EQ(requests[1].method, "subscribe_network_events");
    EXPECT_EQ(requests[1].params, test::json_of(R"({"project_id":"11111111-2222-4333-8444-555555555555"})"));
    EXPECT_EQ(requests[2].method, "subscribe_unit_events");
    EXPECT_EQ(requests[2].params, json::Value::object());
    EXPECT_EQ(requests[3].params, test::json_of(R"({"project_id":"p"})"));
    EXPECT_EQ(requests[4].method, "subscribe_logs");
    EXPECT_EQ(requests[4].params, json::Value::object());

    // The daemon going away ends a stream as a lost connection.
    s.daemon.stop();
    auto gone = run(other.read_notification());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "connection lost");
}

TEST(DaemonClient, ClassifiesProbeOutcomes) {
    using K = ProbeVerdict::Kind;
    using Outcome = Result<ServerInfo, ClientError>;
    auto info = [](std::uint32_t n) { return Outcome(ServerInfo{n, "v", 1}); };
    auto error = [](ClientError e) { return Outcome(Err(std::move(e))); };
    EXPECT_EQ(DaemonClient::classify_probe(info(39)), (ProbeVerdict{K::Compatible, 39}));
    EXPECT_EQ(DaemonClient::classify_probe(info(38)), (ProbeVerdict{K::DaemonOlder, 38}));
    EXPECT_EQ(DaemonClient::classify_probe(info(40)), (ProbeVerdict{K::DaemonNewer, 40}));
    EXPECT_EQ(DaemonClient::classify_probe(error(ClientError(ClientError::Rpc{-32601, "unknown method: server_info", {}, {}}))),
              (ProbeVerdict{K::DaemonOlder, 0}));
    for (ClientError transport : {ClientError(ClientError::ConnectionFailed{}), ClientError(ClientError::Disconnected{}),
                                  ClientError::io(IoError::from_errno(EPIPE)),
                                  ClientError(ClientError::UnexpectedResponse{7})}) {
        EXPECT_EQ(DaemonClient::classify_probe(error(transport)), (ProbeVerdict{K::Compatible, 39}))
            << transport.display();
    }
    for (ClientError passed : {ClientError(ClientError::Rpc{-32056, "untrusted", {}, {}}),
                               ClientError::json(json::DecodeError::missing_field("pid")),
                               ClientError(ClientError::ProtocolSkew{39, 12})}) {
        auto r = DaemonClient::classify_probe(error(passed));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), passed.display());
    }
}

TEST(DaemonClient, ErrorTexts) {
    EXPECT_EQ(ClientError(ClientError::ConnectionFailed{}).display(), "daemon not running and could not be started");
    EXPECT_EQ(ClientError(ClientError::ProtocolSkew{39, 38}).display(),
              "daemon protocol version 38 != client 39; update the outdated Tolvex component");
    auto io = ClientError::io(IoError::from_errno(ENOENT));
    EXPECT_EQ(io.display(), "IO error: No such file or directory (os error 2)");
    ASSERT_NE(io.cause(), nullptr);
    EXPECT_EQ(describe_daemon_protocol(38), "speaks protocol 38");
    EXPECT_EQ(describe_daemon_protocol(std::nullopt), "predates the version handshake");
}

TEST(DaemonClient, ConnectFailsWithoutADaemon) {
    test::TmpDir tmp;
    auto missing = run(DaemonClient::connect(tmp / "tolvex.sock"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<ClientError::ConnectionFailed>());
    EXPECT_EQ(missing.error().cause(), nullptr);
    auto too_long = run(DaemonClient::connect(tmp / std::string(120, 's')));
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().is<ClientError::ConnectionFailed>());
    ASSERT_NE(too_long.error().cause(), nullptr);
    EXPECT_EQ(too_long.error().cause()->display(), "File name too long (os error 36)");
}

// A daemon already serves the data directory: connect_or_start probes it on
// a connection of its own and hands back a fresh one.
struct ServedDataDir {
    test::TmpDir tmp;
    FakeDaemon daemon{tmp / "tolvex.sock"};

    ClientOptions options(rt::Duration probe_timeout = 5s) const {
        ClientOptions o;
        o.probe_timeout = probe_timeout;
        // Nothing may be started in these tests.
        o.lifecycle.program = [](const std::filesystem::path&) { return std::optional<std::filesystem::path>(); };
        return o;
    }
};

TEST(DaemonClient, ProbesOnAThrowAwayConnection) {
    ServedDataDir s;
    auto client = run(DaemonClient::connect_or_start(s.tmp.path(), s.options()));
    ASSERT_TRUE(client) << client.error().display();
    ASSERT_TRUE(run(client->call_value("ping", json::Value::object())));
    auto requests = s.daemon.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "server_info");
    EXPECT_EQ(requests[0].params, json::Value::object());
    EXPECT_EQ(requests[0].connection, 0);
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[1].id, 1);
}

// Both ways of reaching a daemon, for the probe cases they share.
using ConnectFn = rt::Awaitable<Result<DaemonClient, ClientError>> (*)(std::filesystem::path, ClientOptions);
const ConnectFn kConnectVariants[] = {&DaemonClient::connect_or_start, &DaemonClient::connect_or_start_no_restart};

TEST(DaemonClient, ProbeThatTimesOutCountsAsCompatible) {
    ServedDataDir s;
    s.daemon.on("server_info", [](const FakeRequest& r) {
        auto reply = FakeReply::result(r, test::server_info_result(12));
        reply.delay = 5s;
        return reply;
    });
    for (const ConnectFn connect : kConnectVariants) {
        auto client = run(connect(s.tmp.path(), s.options(300ms)));
        ASSERT_TRUE(client) << client.error().display();
        // The late probe answer cannot reach this connection.
        auto pong = run(client->call_value("ping", json::Value::object()));
        ASSERT_TRUE(pong) << pong.error().display();
        EXPECT_TRUE(pong->is_null());
    }
}

TEST(DaemonClient, NewerDaemonIsRefusedAndNeverShutDown) {
    ServedDataDir s;
    s.daemon.on("server_info", [](const FakeRequest& r) { return FakeReply::result(r, test::server_info_result(40)); });
    for (const ConnectFn connect : kConnectVariants) {
        auto client = run(connect(s.tmp.path(), s.options()));
        ASSERT_FALSE(client);
        const auto* skew = client.error().get_if<ClientError::ProtocolSkew>();
        ASSERT_NE(skew, nullptr);
        EXPECT_EQ(skew->daemon, 40u);
        EXPECT_EQ(skew->client, 39u);
    }
    for (const auto& m : s.daemon.methods()) {
        EXPECT_EQ(m, "server_info");
    }
}

TEST(DaemonClient, NoRestartVariantRefusesAnOlderDaemon) {
    ServedDataDir s;
    s.daemon.on("server_info", [](const FakeRequest& r) {
        return FakeReply::error(r, -32601, "unknown method: server_info");
    });
    auto client = run(DaemonClient::connect_or_start_no_restart(s.tmp.path(), s.options()));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), "daemon protocol version 0 != client 39; update the outdated Tolvex component");
    EXPECT_EQ(s.daemon.methods(), std::vector<std::string>{"server_info"});
}

TEST(DaemonClient, ProbeErrorsOtherThanTransportEndTheConnect) {
    struct Case {
        FakeDaemon::Handler handler;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[](const FakeRequest& r) { return FakeReply::result(r, test::json_of(R"({"protocol_version":39})")); },
         "JSON error: missing field `daemon_version`"},
        {[](const FakeRequest& r) { return FakeReply::error(r, -32056, "untrusted"); }, "daemon error [-32056]: untrusted"},
    };
    for (const auto& c : cases) {
        ServedDataDir s;
        s.daemon.on("server_info", c.handler);
        auto client = run(DaemonClient::connect_or_start(s.tmp.path(), s.options()));
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().display(), c.expected);
        EXPECT_EQ(s.daemon.methods(), std::vector<std::string>{"server_info"});
    }
}

TEST(DaemonClient, ProbeClosedInTransportCountsAsCompatible) {
    ServedDataDir s;
    std::atomic<int> probes{0};
    s.daemon.on("server_info", [&probes](const FakeRequest&) {
        ++probes;
        return FakeReply::hang_up();
    });
    auto client = run(DaemonClient::connect_or_start(s.tmp.path(), s.options()));
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(probes.load(), 1);
}

TEST(DaemonClient, ConnectExistingNeverStartsAndJudgesStrictly) {
    {
        test::TmpDir tmp;
        make_dead_socket(tmp / "tolvex.sock");
        auto r = run(DaemonClient::connect_existing(tmp / "tolvex.sock", 1s));
        EXPECT_TRUE(std::holds_alternative<ExistingNotRunning>(r));
    }
    struct Case {
        FakeDaemon::Handler handler;
        std::variant<bool, ExistingNotRunning, ExistingSkewed> expected; // bool: connected
        rt::Duration probe_timeout = 5s;
    };
    const std::vector<Case> cases = {
        {[](const FakeRequest& r) { return FakeReply::result(r, test::server_info_result(39)); }, true},
        {[](const FakeRequest& r) { return FakeReply::result(r, test::server_info_result(38)); },
         ExistingSkewed{38, 39}},
        {[](const FakeRequest& r) { return FakeReply::error(r, -32601, "unknown method: server_info"); },
         ExistingSkewed{std::nullopt, 39}},
        {[](const FakeRequest&) { return FakeReply::hang_up(); }, ExistingNotRunning{}},
        {[](const FakeRequest& r) {
             auto reply = FakeReply::result(r, test::server_info_result(39));
             reply.delay = 5s;
             return reply;
         },
         ExistingNotRunning{}, 300ms},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        test::TmpDir tmp;
        FakeDaemon daemon(tmp / "tolvex.sock");
        daemon.on("server_info", cases[i].handler);
        auto r = run(DaemonClient::connect_existing(tmp / "tolvex.sock", cases[i].probe_timeout));
        if (std::holds_alternative<bool>(cases[i].expected)) {
            ASSERT_TRUE(std::holds_alternative<DaemonClient>(r)) << i;
            ASSERT_TRUE(run(std::get<DaemonClient>(r).call_value("ping", json::Value::object()))) << i;
            EXPECT_EQ(daemon.connections(), 2) << i;
        } else if (std::holds_alternative<ExistingSkewed>(cases[i].expected)) {
            ASSERT_TRUE(std::holds_alternative<ExistingSkewed>(r)) << i;
            EXPECT_EQ(std::get<ExistingSkewed>(r), std::get<ExistingSkewed>(cases[i].expected)) << i;
        } else {
            EXPECT_TRUE(std::holds_alternative<ExistingNotRunning>(r)) << i;
        }
    }
}

TEST(DaemonClient, ShutdownRequestIsBoundedAndIgnoresTheOutcome) {
    ServedDaemon s;
    // The answer never comes (the fake daemon's stop ends the wait); the
    // bound is generous enough for a loaded machine to send the request.
    s.daemon.on("shutdown", [](const FakeRequest& r) {
        auto reply = FakeReply::result(r, json::Value());
        reply.delay = std::chrono::hours(1);
        return reply;
    });
    run(DaemonClient::request_shutdown(s.socket, false, 2s));
    ASSERT_TRUE(eventually([&] { return !s.daemon.requests().empty(); }));
    auto requests = s.daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "shutdown");
    EXPECT_EQ(requests[0].params, test::json_of(R"({"restart_for_upgrade":false})"));

    test::TmpDir nothing;
    run(DaemonClient::request_shutdown(nothing / "tolvex.sock", true, 100ms));
}

// ---------------------------------------------------------------------------
// Against the stand-in program, which a client starts and restarts for real.

std::vector<std::string> shutdowns(const FakeTolvexDir& dir) {
    std::vector<std::string> out;
    for (const auto& line : dir.requests()) {
        auto v = json::parse(line);
        if (v && (*v)["method"] == "shutdown") {
            out.push_back(json::to_compact((*v)["params"]));
        }
    }
    return out;
}

TEST(DaemonClient, StartsADaemonWhenNoneAnswers) {
    FakeTolvexDir dir;
    dir.configure("protocol=39");
    auto client = run(DaemonClient::connect_or_start(dir.data_dir(), dir.client_options()));
    ASSERT_TRUE(client) << client.error().display();
    ASSERT_TRUE(run(client->call_value("ping", json::Value::object())));
    EXPECT_EQ(dir.started_pids().size(), 1u);
    EXPECT_TRUE(shutdowns(dir).empty());
}

TEST(DaemonClient, OlderDaemonIsRestartedOnce) {
    struct Case {
        std::string protocols;
        std::optional<std::uint32_t> skew; // none: connected
        std::size_t starts;
        std::size_t shutdowns;
    };
    const std::vector<Case> cases = {
        {"38,39", std::nullopt, 2, 1},
        {"38", 38, 2, 1},
        {"none", 0, 2, 1},
        {"40", 40, 1, 0},
    };
    for (const auto& c : cases) {
        FakeTolvexDir dir;
        dir.configure("protocol=" + c.protocols);
        auto client = run(DaemonClient::connect_or_start(dir.data_dir(), dir.client_options()));
        if (c.skew) {
            ASSERT_FALSE(client) << c.protocols;
            const auto* skew = client.error().get_if<ClientError::ProtocolSkew>();
            ASSERT_NE(skew, nullptr) << c.protocols << ": " << client.error().display();
            EXPECT_EQ(skew->daemon, *c.skew);
            EXPECT_EQ(skew->client, 39u);
        } else {
            ASSERT_TRUE(client) << c.protocols << ": " << client.error().display();
            ASSERT_TRUE(run(client->call_value("ping", json::Value::object())));
        }
        EXPECT_EQ(dir.started_pids().size(), c.starts) << c.protocols;
        const auto sent = shutdowns(dir);
        ASSERT_EQ(sent.size(), c.shutdowns) << c.protocols;
        for (const auto& params : sent) {
            EXPECT_EQ(params, R"({"restart_for_upgrade":true})");
        }
    }
}

TEST(DaemonClient, ProgramInsideAnAppBundleStartsNothing) {
    FakeTolvexDir dir;
    const auto bundle = dir.tmp() / "Tolvex.app/Contents/MacOS";
    std::filesystem::create_directories(bundle);
    std::filesystem::create_symlink(test::kFakeTolvexPath, bundle / "tolvex");
    auto options = dir.client_options();
    options.lifecycle.program = [bundle](const std::filesystem::path&) {
        return std::optional<std::filesystem::path>(bundle / "tolvex");
    };
    auto client = run(DaemonClient::connect_or_start(dir.data_dir(), options));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), "daemon not running and could not be started");
    EXPECT_TRUE(dir.events().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "daemon.log"));
}

} // namespace
} // namespace tolvex::daemon
