#pragma once

// Typed dependency edges. An edge belongs to the depending unit: it lives in
// that unit's `depends_on` list, and its source is that unit.
//
// JSON: written {"target": id, "kind": "ServiceDependency"} (target first).
// Read from either the bare id text (older documents; kind ServiceDependency)
// or an object whose "target" is required and whose "kind" is optional
// (absent: ServiceDependency; a name this build does not know: Unknown).
// Every failure reads "data did not match any variant of untagged enum
// DependencyEdgeRepr".

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/units/id.hpp"

#include <array>
#include <string_view>

namespace tolvex::units {

enum class EdgeKind {
    // A stack's edge to one of its members: not a dependency, never followed
    // by start and stop orders.
    Membership,
    // Wiring derived from a Worker's service binding to another Worker.
    ServiceBinding,
    // Wiring derived from a queue one Worker produces to and another consumes.
    QueuePair,
    // A plain dependency: the source needs the target running.
    ServiceDependency,
    // A kind this build does not know; treated as a dependency.
    Unknown,
};

inline constexpr std::array<EdgeKind, 5> kAllEdgeKinds = {
    EdgeKind::Membership, EdgeKind::ServiceBinding, EdgeKind::QueuePair,
    EdgeKind::ServiceDependency, EdgeKind::Unknown,
};

std::string_view edge_kind_name(EdgeKind kind) noexcept;

// A string or {"Name": null}; unknown names read as Unknown; other values fail.
Result<EdgeKind, json::DecodeError> decode_json(const json::Value& value, json::Tag<EdgeKind>);
template <json::JsonType J>
J to_json(EdgeKind kind);

struct DependencyEdge {
    // The unit depended upon.
    UnitId target;
    EdgeKind kind = EdgeKind::ServiceDependency;

    friend bool operator==(const DependencyEdge&, const DependencyEdge&) = default;
};

Result<DependencyEdge, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<DependencyEdge>);
template <json::JsonType J>
J to_json(const DependencyEdge& edge);

} // namespace tolvex::units
