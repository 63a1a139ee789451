#include "core/daemon/failure_reply.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::daemon {
namespace {

using units::FailureKind;
using units::UnitFailure;

TEST(DaemonFailureReply, CarriesCodeMessageAndSortedEnvelope) {
    const units::UnitId unit(Uuid::from_literal("11111111-2222-4333-8444-555555555555"));
    auto diagnostic = json::parse(R"({"program":"node","looked_in":["/a","/b"]})");
    ASSERT_TRUE(diagnostic);
    const UnitFailure f = UnitFailure(FailureKind::crashed(1, {65, 0}, "boom")).with_diagnostic(*diagnostic);

    const auto e = rpc_error_for_failure(f, "/var/log/tolvex/daemon.log");
    EXPECT_EQ(e.code, -32006);
    EXPECT_EQ(e.message, f.user_message);
    ASSERT_TRUE(e.data);
    EXPECT_EQ(json::to_compact(*e.data).rfind(R"({"daemon_log_path":"/var/log/tolvex/daemon.log","failure":{"diagnostic":)", 0),
              0u);
    auto envelope = json::read<units::WireFailureEnvelope>(*e.data);
    ASSERT_TRUE(envelope) << envelope.error().display();
    EXPECT_EQ(envelope->failure, f);
    EXPECT_EQ(envelope->daemon_log_path, "/var/log/tolvex/daemon.log");

    // A log path that is not UTF-8 cannot be written: the data is null, code
    // and message stay.
    const auto bad = rpc_error_for_failure(f, std::string("/tmp/\xff.log"));
    EXPECT_EQ(bad.code, -32006);
    EXPECT_EQ(bad.message, f.user_message);
    ASSERT_TRUE(bad.data);
    EXPECT_TRUE(bad.data->is_null());
    EXPECT_EQ(rpc_error_for_failure(UnitFailure(FailureKind::port_in_use_by("x", 1, unit)), "/l").code, -32001);
}

} // namespace
} // namespace tolvex::daemon
