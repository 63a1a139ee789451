#include "core/proxy/controller.hpp"

#include "core/units/remediation.hpp"

namespace tolvex::proxy {

units::UnitFailure map_proxy_error(ProxyError error) {
    using units::FailureKind;
    switch (error.kind()) {
    case ProxyError::Kind::CaddyNotFound:
        return units::UnitFailure(FailureKind(FailureKind::BinaryMissing{"caddy"}));
    case ProxyError::Kind::AdminApiError: {
        std::vector<units::Remediation> remediations;
        remediations.emplace_back(units::Remediation::Action{
            "Revert to last working config",
            units::InternalAction(units::InternalAction::RevertProxyToLastGood{}), false});
        return units::UnitFailure(FailureKind(FailureKind::ConfigInvalid{error.message()}))
            .with_remediations(std::move(remediations));
    }
    case ProxyError::Kind::LoopbackBindConflict:
        return units::UnitFailure(FailureKind(FailureKind::PortInUse{"localhost", error.port(), std::nullopt, std::nullopt}));
    case ProxyError::Kind::ProcessError: {
        FailureKind::Crashed crashed;
        crashed.exit_code = -1;
        crashed.output_tail = error.cause()->display();
        return units::UnitFailure(FailureKind(std::move(crashed)));
    }
    case ProxyError::Kind::HttpError:
        return units::UnitFailure(FailureKind(FailureKind::ConfigInvalid{"admin API: " + error.cause()->display()}));
    case ProxyError::Kind::JsonError:
        return units::UnitFailure(
            FailureKind(FailureKind::ConfigInvalid{"admin API response: " + error.cause()->display()}));
    case ProxyError::Kind::IoError:
        return units::UnitFailure(FailureKind(FailureKind::Other{"io error: " + error.cause()->display()}));
    case ProxyError::Kind::Unavailable:
        return units::UnitFailure(FailureKind(FailureKind::Other{error.message()}));
    }
    return units::UnitFailure(FailureKind(FailureKind::Other{error.display()}));
}

} // namespace tolvex::proxy
