#include "core/units/registry/outcome.hpp"

#include "core/base/json.hpp"
#include "core/base/json_record.hpp"

#include <array>

namespace tolvex::units {

namespace {

constexpr std::array kDriveOutcomes = {DriveOutcome::Started, DriveOutcome::Retried, DriveOutcome::AlreadyRunning,
                                       DriveOutcome::InProgress, DriveOutcome::Unknown};

} // namespace

std::string_view variant_name(DriveOutcome outcome) noexcept {
    switch (outcome) {
    case DriveOutcome::Started: return "Started";
    case DriveOutcome::Retried: return "Retried";
    case DriveOutcome::AlreadyRunning: return "AlreadyRunning";
    case DriveOutcome::InProgress: return "InProgress";
    case DriveOutcome::Unknown: return "Unknown";
    }
    return "Unknown";
}

Result<DriveOutcome, json::DecodeError> decode_json(const json::Value& value, json::Tag<DriveOutcome>) {
    auto name = TRY(json::detail::external_identifier(value));
    for (DriveOutcome outcome : kDriveOutcomes) {
        if (variant_name(outcome) == name) {
            return outcome;
        }
    }
    return DriveOutcome::Unknown;
}

template <json::JsonType J>
J to_json(DriveOutcome outcome) {
    return J(std::string(variant_name(outcome)));
}

template json::Value to_json<json::Value>(DriveOutcome);
template json::OrderedValue to_json<json::OrderedValue>(DriveOutcome);

Result<AffectedUnitRef, json::DecodeError> decode_json(const json::Value& value, json::Tag<AffectedUnitRef>) {
    static const auto record = json::Record<AffectedUnitRef>("AffectedUnitRef")
                                   .required("id", &AffectedUnitRef::id)
                                   .required("display_name", &AffectedUnitRef::display_name)
                                   .required("kind", &AffectedUnitRef::kind);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const AffectedUnitRef& ref) {
    J out = J::object();
    out["id"] = json::write<J>(ref.id);
    out["display_name"] = ref.display_name;
    out["kind"] = to_json<J>(ref.kind);
    return out;
}

template json::Value to_json<json::Value>(const AffectedUnitRef&);
template json::OrderedValue to_json<json::OrderedValue>(const AffectedUnitRef&);

std::string_view chain_end_name(ChainEnd end) noexcept {
    switch (end) {
    case ChainEnd::Resolved: return "resolved";
    case ChainEnd::RecoveredMidWalk: return "recovered_mid_walk";
    case ChainEnd::DismissedMidWalk: return "dismissed_mid_walk";
    case ChainEnd::UnitGoneMidWalk: return "unit_gone_mid_walk";
    case ChainEnd::Truncated: return "truncated";
    case ChainEnd::Cycle: return "cycle";
    }
    return "resolved";
}

template <json::JsonType J>
J to_json(const FailureChainResponse& response) {
    J ancestors = J::array();
    for (const auto& node : response.ancestors) {
        J n = J::object();
        n["id"] = json::write<J>(node.id);
        n["kind"] = to_json<J>(node.kind);
        n["display_name"] = node.display_name;
        n["failure_kind"] = node.failure_kind ? to_json<J>(*node.failure_kind) : J(nullptr);
        n["was_dismissed"] = node.was_dismissed;
        ancestors.push_back(std::move(n));
    }
    J out = J::object();
    out["ancestors"] = std::move(ancestors);
    if (response.root) {
        J root = J::object();
        root["unit_id"] = json::write<J>(response.root->unit_id);
        root["display_name"] = response.root->display_name;
        root["user_message_short"] = response.root->user_message_short;
        root["remediations"] = json::write<J>(response.root->remediations);
        out["root"] = std::move(root);
    } else {
        out["root"] = nullptr;
    }
    out["chain_end"] = std::string(chain_end_name(response.chain_end));
    return out;
}

template json::Value to_json<json::Value>(const FailureChainResponse&);
template json::OrderedValue to_json<json::OrderedValue>(const FailureChainResponse&);

} // namespace tolvex::units
