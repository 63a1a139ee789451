#include "core/platform/instructions.hpp"
#include "core/daemon/server/connection.hpp"

#include "core/daemon/client.hpp"
#include "core/daemon/daemon.hpp"
#include "core/daemon/server/handlers.hpp"
#include "core/daemon/server/writer.hpp"
#include "../daemon_test_util.hpp"
#include "server_test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::LoopServer;
using testing::RawClient;
using testing::eventually;

std::string request(std::string_view method, std::uint64_t id, std::string_view extra = "") {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","id":)" + std::to_string(id) +
           std::string(extra) + "}\n";
}

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const auto& l : lines) {
        if (l == wanted) {
            return true;
        }
    }
    return false;
}

// One request line and the exact answer line, all sent on one connection in
// table order: every refusal leaves the connection open for the next row.
struct Exchange {
    std::string name;
    std::string line;
    std::string answer; // a trailing '*' matches any rest
};

void expect_answer(RawClient& client, const Exchange& e) {
    auto got = client.line();
    ASSERT_TRUE(got) << e.name;
    if (!e.answer.empty() && e.answer.back() == '*') {
        EXPECT_EQ(got->substr(0, e.answer.size() - 1), e.answer.substr(0, e.answer.size() - 1)) << e.name;
    } else {
        EXPECT_EQ(*got, e.answer) << e.name;
    }
}

TEST(RequestLoop, AnswersEveryRefusalWithItsErrorAndServesOn) {
    LoopServer server;
    RawClient client(server.socket());
    const std::vector<Exchange> table = {
        {"no protocol version",
         R"({"jsonrpc":"2.0","method":"list_projects","params":null,"id":7})" "\n",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32057,"message":"client protocol version 0 != daemon 39"}})"},
        {"ping is exempt from the version", R"({"jsonrpc":"2.0","method":"ping","params":null,"id":7})" "\n",
         testing::ok_line(7)},
        {"server_info is exempt too", request("server_info", 8, R"(,"protocol_version":12)"),
         R"({"jsonrpc":"2.0","id":8,"result":{"daemon_version":")" TOLVEX_VERSION R"(","pid":)" +
             std::to_string(::getpid()) + R"(,"protocol_version":39}})"},
        {"not JSON", "hello\n", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: *)"},
        {"not a request", R"({"jsonrpc":"2.0","id":3})" "\n",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: missing field `method`"}})"},
        {"a key given twice", R"({"jsonrpc":"2.0","method":"ping","method":"ping","id":4})" "\n",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: duplicate field `method`*)"},
        {"params as an array", request("ping", 5, R"(,"params":[],"protocol_version":39)"),
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"params must be an object or omitted, got an array"}})"},
        {"params as a string", request("ping", 6, R"(,"params":"x","protocol_version":39)"),
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"params must be an object or omitted, got a string"}})"},
        {"another jsonrpc", R"({"jsonrpc":"1.0","method":"ping","id":9,"protocol_version":39})" "\n",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"unsupported jsonrpc version: \"1.0\""}})"},
        {"unknown method", request("nope", 10, R"(,"protocol_version":39)"),
         R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"unknown method: nope"}})"},
        {"still serving", request("ping", 12, R"(,"protocol_version":39)"), testing::ok_line(12)},
    };
    for (const auto& e : table) {
        ASSERT_TRUE(client.send(e.line)) << e.name;
        expect_answer(client, e);
    }
}

TEST(RequestLoop, RefusesEveryRequestOfAnUntrustedPeerAfterTheJsonCheck) {
    // A requirement nobody meets: every peer is untrusted.
    auto auth = std::make_shared<PeerAuthenticator>(static_cast<std::uint32_t>(::geteuid()) + 1);
    LoopServer server(auth);
    RawClient client(server.socket());
    const std::string untrusted_message(platform::instructions().untrusted_peer);
    ASSERT_FALSE(untrusted_message.empty());
    const std::vector<Exchange> table = {
        {"ping", request("ping", 1, R"(,"protocol_version":39)"),
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32056,"message":")" + untrusted_message + R"("}})"},
        {"trust before the jsonrpc check", R"({"jsonrpc":"1.0","method":"ping","id":2})" "\n",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32056,"message":")" + untrusted_message + R"("}})"},
        {"JSON before trust", "{\n", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: *)"},
    };
    for (const auto& e : table) {
        ASSERT_TRUE(client.send(e.line)) << e.name;
        expect_answer(client, e);
    }
    const std::string rejected = "[daemon] Rejected untrusted socket peer: socket peer is not a trusted Tolvex build: "
                                 "peer uid " + std::to_string(::geteuid()) + " is not the daemon's uid " +
                                 std::to_string(::geteuid() + 1);
    EXPECT_TRUE(eventually([&] { return has_line(server.log_lines(), rejected); }));
}

// A ping padded to exactly `total` bytes, its line feed included.
std::string padded_ping(std::size_t total) {
    // Padded with white space inside the object: ping takes no params.
    const std::string head = R"({"jsonrpc":"2.0","method":"ping","id":2,"protocol_version":39,"params":{})";
    const std::string tail = "}\n";
    return head + std::string(total - head.size() - tail.size(), ' ') + tail;
}

TEST(RequestLoop, BoundsARequestLineAtEightMebibytesIncludingItsLineFeed) {
    LoopServer server;
    {
        RawClient client(server.socket());
        ASSERT_TRUE(client.send(padded_ping(kMaxRequestLineBytes)));
        auto got = client.line();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, testing::ok_line(2));
    }
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(request("ping", 1, R"(,"protocol_version":39)")));
    auto first = client.line();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, testing::ok_line(1));
    // The daemon stops reading at the limit, so the rest of this write may
    // be refused: only the answer matters.
    (void)client.send(padded_ping(kMaxRequestLineBytes + 1));
    auto refused = client.line();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32058,"message":"request line exceeds the maximum size"}})");
    EXPECT_TRUE(client.at_end());
}

TEST(RequestLoop, AnswersBackToBackRequestsInOrderAndSkipsBlankLines) {
    LoopServer server;
    RawClient client(server.socket());
    // One write: two requests with blank lines (ASCII and Unicode white
    // space) around and between them.
    ASSERT_TRUE(client.send("\n   \n" + request("server_info", 1, R"(,"protocol_version":39)") +
                            "\t \r\n\xC2\xA0\n" + request("ping", 2, R"(,"protocol_version":39)") + "\n"));
    auto first = client.line();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(R"("id":1,"result":{"daemon_version")"), std::string::npos) << *first;
    auto second = client.line();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, testing::ok_line(2));
    // Nothing for the blank lines: the next answer is the next request's.
    ASSERT_TRUE(client.send(request("ping", 3, R"(,"protocol_version":39)")));
    auto third = client.line();
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, testing::ok_line(3));
}

TEST(RequestLoop, EndsTheConnectionOnALineThatIsNotUtf8) {
    LoopServer server;
    RawClient client(server.socket());
    ASSERT_TRUE(client.send("{\"jsonrpc\":\"2.0\",\"method\":\"\xff\",\"id\":1}\n"));
    EXPECT_TRUE(client.at_end());
    EXPECT_TRUE(eventually([&] {
        for (const auto& l : server.log_lines()) {
            if (l.rfind("[daemon] Connection error: ", 0) == 0) {
                return true;
            }
        }
        return false;
    }));
    // Other connections are unaffected.
    RawClient other(server.socket());
    ASSERT_TRUE(other.send(request("ping", 1, R"(,"protocol_version":39)")));
    auto got = other.line();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, testing::ok_line(1));
}

TEST(RequestLoop, ShutdownIsAnsweredThenBroadcastAndEndsTheConnection) {
    struct Case {
        std::string params;
        bool upgrade;
    };
    const std::vector<Case> cases = {
        {R"({"restart_for_upgrade":true})", true},
        {R"({"restart_for_upgrade":"true"})", false},
        {R"({"restart_for_upgrade":false})", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        LoopServer server;
        RawClient idle(server.socket());
        // The idle connection is being served before the shutdown comes.
        ASSERT_TRUE(idle.send(request("ping", 1, R"(,"protocol_version":39)")));
        ASSERT_TRUE(idle.line());
        RawClient client(server.socket());
        // Sent without a protocol version: shutdown is exempt.
        ASSERT_TRUE(client.send(request("shutdown", 5, R"(,"params":)" + c.params)));
        auto answer = client.line();
        ASSERT_TRUE(answer) << c.params;
        EXPECT_EQ(*answer, testing::ok_line(5)) << c.params;
        EXPECT_TRUE(client.at_end()) << c.params;
        EXPECT_TRUE(server.shutdown_broadcast()) << c.params;
        EXPECT_EQ(server.upgrade_requested(), c.upgrade) << c.params;
        // Another connection sees the broadcast while it waits for a line.
        EXPECT_TRUE(idle.at_end()) << c.params;
    }
}

// A daemon under the usual limit of 1024 descriptors serves some five
// hundred clients at once only if each connection costs it two: the socket
// and the write half's duplicate. The shutdown watch holds none of its own.
TEST(RequestLoop, EachConnectionHoldsTwoDescriptorsOfTheServer) {
    auto open_descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            ++n;
        }
        return n;
    };
    LoopServer server;
    {
        // The server's own first-connection setup is left out of the count.
        RawClient warm(server.socket());
        ASSERT_TRUE(warm.send(request("ping", 1, R"(,"protocol_version":39)")));
        ASSERT_TRUE(warm.line());
    }
    const std::size_t before = open_descriptors();
    constexpr std::size_t kClients = 50;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.socket()));
        ASSERT_TRUE(clients.back()->send(request("ping", 1, R"(,"protocol_version":39)")));
        ASSERT_TRUE(clients.back()->line());
    }
    // Each client's own socket and the server's two: three per client. The
    // count is the whole test process's, where a descriptor of an earlier
    // test may still be closing, so it is checked against half a descriptor
    // per client to spare; a third of the server's would be one whole more.
    const std::size_t grown = open_descriptors() - before;
    EXPECT_LE(grown, kClients * 3 + kClients / 2) << grown;
    EXPECT_GE(grown, kClients * 3 - kClients / 2) << grown;
}

TEST(MethodTable, HoldsTheSeedRowsAndOnlyNamesOfTheCatalogue) {
    std::set<std::string> keys;
    for (const auto& [name, row] : handler_table()) {
        keys.emplace(name);
        EXPECT_NE(row.handler, nullptr) << name;
    }
    EXPECT_EQ(keys, (std::set<std::string>{"ping", "server_info", "shutdown", "check_update", "infrastructure_state",
                                           "release_global_resources", "export_root_ca_certificate",
                                           "push_helper_status", "helper_diagnostics",
                                           "dns_test_resolve", "list_units", "affected_units", "failure_chain", "list_stacks", "get_settings",
                                           "update_settings", "list_frameworks", "corporate_ca_status",
                                           "rescan_corporate_cas", "get_stack_info", "create_stack",
                                           "delete_stack", "rename_stack", "stack_add_member",
                                           "stack_remove_member", "resync_stack", "eject_stack",
                                           "list_installed_nodes", "list_installed_nodes_with_backfill",
                                           "list_available_nodes", "list_available_lts_nodes",
                                           "fetch_node_eol_dates", "node_release_installed_size",
                                           "node_disk_usage", "remove_node", "query_network_events",
                                           "get_network_event", "clear_network_events", "resolve_source_frame",
                                           "stop_project",
                                           "list_projects", "get_project", "add_project", "remove_project",
                                           "refresh_project", "scan_directory", "set_custom_icon",
                                           "clear_custom_icon", "project_state", "is_project_running",
                                           "running_projects", "cloudflare_worker_running_map",
                                           "stop_all", "start_auto", "share_status", "stop_share",
                                           "update_project_settings", "up", "down",
                                           "sidecar_invoke_do", "sidecar_describe_do", "sidecar_injectability",
                                           "sidecar_do_alarm", "queue_wiring", "queue_send",
                                           "clear_queue_deliveries",
                                           "git_branch", "refresh_git_remote", "effective_dev_command",
                                           "framework_default_command", "resolved_node_version",
                                           "resolve_all_node_versions", "dependency_why",
                                           "dependency_changelog_url", "project_pm_info", "query_unit_logs",
                                           "query_all_logs", "search_logs", "list_failures", "list_snapshots",
                                           "query_snapshot", "clear_unit_failures",
                                           "start_unit", "stop_unit", "restart_unit", "retry_unit",
                                           "drive_unit_to_running", "debug_metrics", "dry_run_start",
                                           "dry_run_change", "cancel_dry_run", "validate_change",
                                           "dismiss_failure", "acknowledge_failure", "refresh_snapshot",
                                           "dns_diagnostics", "environment_refresh", "environment_diagnostics",
                                           "uninstall_all", "proxy_routes", "proxy_diagnostics",
                                           "prepare_proxy_config", "revert_proxy_to_last_good", "retry_chown_caddy_data", "system_shim_status",
                                           "install_system_shims",
                                           "remove_system_shims", "reconcile_installed_cli",
                                           "remove_installed_cli", "submit_bug_report",

                                           "list_services", "service_info", "start_service", "stop_service",
                                           "restart_service", "service_catalog", "preview_install_ports",
                                           "resolve_service_spec", "service_disk_usage", "set_default_version",
                                           "unset_default_version", "update_service_config", "uninstall_service"}));
    const auto catalogue = handler_table_method_names();
    for (const auto& key : keys) {
        EXPECT_NE(std::find(catalogue.begin(), catalogue.end(), key), catalogue.end()) << key;
    }
}

TEST(MethodTable, EverySeedMethodReachesItsHandlerThroughTheClient) {
    LoopServer server;
    auto client = testing::run(DaemonClient::connect(server.socket()));
    ASSERT_TRUE(client);
    EXPECT_TRUE(testing::run(client->call_void("ping", json::Value::object())));
    auto info = testing::run(client->call<ServerInfo>("server_info", json::Value::object()));
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (ServerInfo{PROTOCOL_VERSION, TOLVEX_VERSION, static_cast<std::uint32_t>(::getpid())}));
    auto unknown = testing::run(client->call_value("no_such_method", json::Value::object()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "daemon error [-32601]: unknown method: no_such_method");
    EXPECT_TRUE(testing::run(client->call_void("shutdown", json::Value::object())));
    // The broadcast follows the answer.
    EXPECT_TRUE(eventually([&] { return server.shutdown_broadcast(); }));
    EXPECT_FALSE(server.upgrade_requested());
}

// --- inline methods: progress on the connection and the shared writer ---

// Reports a text with quotes and a line break, then answers and gives the
// write half back.
rt::Awaitable<InlineOutcome> report_then_answer(InlineCall call) {
    SocketProgress progress(call.writer, call.progress);
    co_await progress.report("a \"b\"\nc");
    const auto response = RpcResponse::ok(call.id);
    auto written = co_await write_response(call.writer, response);
    InlineOutcome out;
    if (!written) {
        out.error = written.error();
        co_return out;
    }
    out.writer = std::move(call.writer);
    co_return out;
}

// A relay that never let go of its copy of the shared writer.
std::mutex g_relay_mutex;
SharedWriter g_left_behind;

// Answers through a shared writer; with `leave_relay` a copy stays behind,
// as a relay task that has not finished would keep one.
rt::Awaitable<InlineOutcome> answer_through_shared_writer(InlineCall call, bool leave_relay) {
    auto shared = make_shared_writer(std::move(call.writer));
    if (leave_relay) {
        std::lock_guard lock(g_relay_mutex);
        g_left_behind = shared;
    }
    auto response = RpcResponse::ok(call.id);
    auto back = co_await respond_and_unwrap(std::move(response), std::move(shared));
    InlineOutcome out;
    if (back) {
        out.writer = std::move(*back);
    } else {
        out.error = back.error();
    }
    co_return out;
}

rt::Awaitable<InlineOutcome> answer_alone(InlineCall call) {
    return answer_through_shared_writer(std::move(call), false);
}

rt::Awaitable<InlineOutcome> answer_with_relay_still_holding(InlineCall call) {
    return answer_through_shared_writer(std::move(call), true);
}

const InlineMethods kTestInline = {
    {"work", {&report_then_answer, {}}},
    {"relayed", {&answer_with_relay_still_holding, {}}},
    {"shared", {&answer_alone, {}}},
};

TEST(RequestLoop, InlineMethodsWriteProgressAsOneEscapedLineAndGiveTheWriterBack) {
    LoopServer server(nullptr, &kTestInline);
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(request("work", 4, R"(,"protocol_version":39)")));
    auto progress = client.line();
    ASSERT_TRUE(progress);
    EXPECT_EQ(*progress, R"({"jsonrpc":"2.0","method":"work.progress","params":{"message":"a \"b\"\nc"}})");
    auto answer = client.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, testing::ok_line(4));
    ASSERT_TRUE(client.send(request("shared", 5, R"(,"protocol_version":39)")));
    answer = client.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, testing::ok_line(5));
    // The connection goes on after both.
    ASSERT_TRUE(client.send(request("ping", 6, R"(,"protocol_version":39)")));
    answer = client.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, testing::ok_line(6));
}

TEST(RequestLoop, ARelayStillHoldingTheWriterEndsTheConnectionAfterTheAnswer) {
    LoopServer server(nullptr, &kTestInline);
    RawClient client(server.socket());
    ASSERT_TRUE(client.send(request("relayed", 4, R"(,"protocol_version":39)")));
    auto answer = client.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, testing::ok_line(4));
    EXPECT_TRUE(client.at_end());
    EXPECT_TRUE(eventually([&] { return has_line(server.log_lines(), "[daemon] Connection error: writer still shared"); }));
    std::lock_guard lock(g_relay_mutex);
    g_left_behind.reset();
}

} // namespace
} // namespace tolvex::daemon
