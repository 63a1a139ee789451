#include "core/proxy/controller.hpp"

#include "core/units/remediation.hpp"

#include <gtest/gtest.h>

namespace tolvex::proxy {
namespace {

using units::FailureKind;

TEST(ProxyFailureMapping, EveryProxyErrorBecomesOneUnitFailure) {
    const units::UnitFailure missing = map_proxy_error(ProxyError::caddy_not_found());
    ASSERT_NE(missing.kind.get_if<FailureKind::BinaryMissing>(), nullptr);
    EXPECT_EQ(missing.kind.get_if<FailureKind::BinaryMissing>()->path, "caddy");
    EXPECT_TRUE(missing.remediations.empty());

    const units::UnitFailure refused = map_proxy_error(ProxyError::admin_api_error("reload failed (400 Bad Request): x"));
    ASSERT_NE(refused.kind.get_if<FailureKind::ConfigInvalid>(), nullptr);
    EXPECT_EQ(refused.kind.get_if<FailureKind::ConfigInvalid>()->reason, "reload failed (400 Bad Request): x");
    ASSERT_EQ(refused.remediations.size(), 1u);
    const auto* action = std::get_if<units::Remediation::Action>(&refused.remediations[0].variant());
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->label, "Revert to last working config");
    EXPECT_EQ(action->action, units::InternalAction(units::InternalAction::RevertProxyToLastGood{}));
    EXPECT_FALSE(action->destructive);

    const units::UnitFailure conflict = map_proxy_error(ProxyError::loopback_bind_conflict(4400));
    ASSERT_NE(conflict.kind.get_if<FailureKind::PortInUse>(), nullptr);
    EXPECT_EQ(conflict.kind.get_if<FailureKind::PortInUse>()->role, "localhost");
    EXPECT_EQ(conflict.kind.get_if<FailureKind::PortInUse>()->port, 4400);

    const units::UnitFailure crashed = map_proxy_error(ProxyError::process_error(process::ProcessError::not_running()));
    ASSERT_NE(crashed.kind.get_if<FailureKind::Crashed>(), nullptr);
    EXPECT_EQ(crashed.kind.get_if<FailureKind::Crashed>()->exit_code, -1);
    EXPECT_EQ(crashed.kind.get_if<FailureKind::Crashed>()->output_tail, "process not running");
    EXPECT_FALSE(crashed.kind.get_if<FailureKind::Crashed>()->signal.has_value());

    struct TextCase {
        ProxyError error;
        bool config_invalid;
        std::string reason;
    };
    const TextCase cases[] = {
        {ProxyError::http_error(HttpClientError::connect("refused")), true,
         "admin API: admin-api connect failed: refused"},
        {ProxyError::io_error(IoError::from_errno(2)), false, "io error: No such file or directory (os error 2)"},
        {ProxyError::unavailable("proxy actor task ended"), false, "proxy actor task ended"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.reason);
        const units::UnitFailure failure = map_proxy_error(c.error);
        if (c.config_invalid) {
            ASSERT_NE(failure.kind.get_if<FailureKind::ConfigInvalid>(), nullptr);
            EXPECT_EQ(failure.kind.get_if<FailureKind::ConfigInvalid>()->reason, c.reason);
        } else {
            ASSERT_NE(failure.kind.get_if<FailureKind::Other>(), nullptr);
            EXPECT_EQ(failure.kind.get_if<FailureKind::Other>()->reason, c.reason);
        }
        EXPECT_TRUE(failure.remediations.empty());
    }
}

} // namespace
} // namespace tolvex::proxy
