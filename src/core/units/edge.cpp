#include "core/units/edge.hpp"

#include "core/base/enum_names.hpp"
#include "core/base/json.hpp"

namespace tolvex::units {

namespace {

constexpr auto kEdgeKindNames = enum_names<EdgeKind>({
    {EdgeKind::Membership, "Membership"},
    {EdgeKind::ServiceBinding, "ServiceBinding"},
    {EdgeKind::QueuePair, "QueuePair"},
    {EdgeKind::ServiceDependency, "ServiceDependency"},
    {EdgeKind::Unknown, "Unknown"},
});
static_assert(kEdgeKindNames.size() == kAllEdgeKinds.size());

} // namespace

std::string_view edge_kind_name(EdgeKind kind) noexcept { return kEdgeKindNames.name_of(kind); }

Result<EdgeKind, json::DecodeError> decode_json(const json::Value& value, json::Tag<EdgeKind>) {
    auto name = TRY(json::detail::external_identifier(value));
    return kEdgeKindNames.from_name(name).value_or(EdgeKind::Unknown);
}

template <json::JsonType J>
J to_json(EdgeKind kind) {
    return J(std::string(edge_kind_name(kind)));
}

template json::Value to_json<json::Value>(EdgeKind);
template json::OrderedValue to_json<json::OrderedValue>(EdgeKind);

Result<DependencyEdge, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<DependencyEdge>) {
    // Two accepted shapes, tried in order; which one failed and why is not
    // kept, so every failure has the same text.
    const auto no_match = [] {
        return Err(json::DecodeError::custom(
            "data did not match any variant of untagged enum DependencyEdgeRepr"));
    };
    if (value.is_string()) {
        auto id = json::read<UnitId>(value);
        if (!id) {
            return no_match();
        }
        return DependencyEdge{*id, EdgeKind::ServiceDependency};
    }
    if (!value.is_object()) {
        return no_match();
    }
    auto target = value.find("target");
    if (target == value.end()) {
        return no_match();
    }
    auto id = json::read<UnitId>(*target);
    if (!id) {
        return no_match();
    }
    DependencyEdge edge{*id, EdgeKind::ServiceDependency};
    if (auto kind = value.find("kind"); kind != value.end()) {
        auto k = json::read<EdgeKind>(*kind);
        if (!k) {
            return no_match();
        }
        edge.kind = *k;
    }
    return edge;
}

template <json::JsonType J>
J to_json(const DependencyEdge& edge) {
    J out = J::object();
    out["target"] = edge.target.to_string();
    out["kind"] = to_json<J>(edge.kind);
    return out;
}

template json::Value to_json<json::Value>(const DependencyEdge&);
template json::OrderedValue to_json<json::OrderedValue>(const DependencyEdge&);

} // namespace tolvex::units
