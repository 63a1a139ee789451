#pragma once

// What a live binding-data feed is asked for and what it sends.
//
//   BindingDataQuery            {"kind": ..., fields of that kind in order}
//   SubscribeBindingDataParams  {"project_id", "query"}
//   WireBindingDataEvent        {"type": "snapshot", "data": {...}} or {"type": ...}
//
// kind       fields
// d1_tables            binding_name
// queue_deliveries     queue?, offset, limit
// d1_rows              binding_name, table, offset, limit
// kv_keys              binding_name, prefix?, offset, limit
// r2_objects           binding_name, prefix?, offset, limit
// do_instances         binding_name
// do_storage           binding_name, instance_id, offset, limit
// secrets              store_id, offset, limit
// workflow_instances   binding_name
// workflow_detail      binding_name, instance_id
//
// A ? field is optional (absent and null read as none, none is written as
// null); every other field is required. Offsets and limits are unsigned
// 64-bit integers. The reader ignores unknown keys; a request's query is
// judged by query_refusal first. A query may also be an array:
// the kind, then every field of the kind in order (a length error names
// "struct variant BindingDataQuery::D1Rows with 4 elements").

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::bindings {

struct BindingDataQuery {
    enum class Kind {
        D1Tables,
        QueueDeliveries,
        D1Rows,
        KvKeys,
        R2Objects,
        DoInstances,
        DoStorage,
        Secrets,
        WorkflowInstances,
        WorkflowDetail,
    };

    Kind kind = Kind::D1Tables;
    // Fields a kind does not have keep their defaults, so two queries are
    // equal exactly when their kind and their own fields are.
    std::string binding_name;
    std::string table;
    std::optional<std::string> prefix;
    std::optional<std::string> queue;
    std::string store_id;
    std::string instance_id;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;

    friend bool operator==(const BindingDataQuery&, const BindingDataQuery&) = default;
    friend std::strong_ordering operator<=>(const BindingDataQuery&, const BindingDataQuery&) = default;
};

// "d1_tables", "queue_deliveries", ...
std::string_view kind_name(BindingDataQuery::Kind kind) noexcept;

// What is wrong with a query given as an object of a known kind, judged
// before it is read: "`query.{field}` must be a string" (or "a string or
// null", "an unsigned integer"), or, when the kind has an optional field
// (`queue`, `prefix`) that the object does not carry, "unknown field `{key}`
// in `query`, expected one of `kind`, {the kind's fields}"; other unknown
// keys are ignored. None when nothing is wrong, or when the query is no such
// object (the reader judges those).
std::optional<std::string> query_refusal(const json::Value& query);

struct SubscribeBindingDataParams {
    // The project's id, as the subscriber wrote it.
    std::string project_id;
    BindingDataQuery query;

    friend bool operator==(const SubscribeBindingDataParams&, const SubscribeBindingDataParams&) = default;
};

// One event of a feed. Only a snapshot carries data: the complete current
// data of the query, which replaces whatever the receiver showed before.
struct WireBindingDataEvent {
    enum class Type {
        Snapshot,
        // The project is not running, or its data could not be read.
        WorkerStopped,
        // The project runs, but nothing feeding the queue records deliveries.
        NotRecording,
        // Nothing changed for a while.
        LiveIdle,
        // Events may have been lost; the receiver should ask again.
        Resync,
        Unknown,
    };

    Type type = Type::Unknown;
    // The snapshot's data object ("kind" first, then the snapshot's fields
    // in their declared order); null for the others.
    std::shared_ptr<const json::OrderedValue> data;

    static WireBindingDataEvent of(Type type) { return WireBindingDataEvent{type, nullptr}; }
    static WireBindingDataEvent snapshot(json::OrderedValue data);
    // The same from a value with sorted keys (kept in that order).
    static WireBindingDataEvent snapshot(const json::Value& data);

    friend bool operator==(const WireBindingDataEvent& a, const WireBindingDataEvent& b);
};

// "snapshot", "worker_stopped", "not_recording", "live_idle", "resync", "unknown".
std::string_view type_name(WireBindingDataEvent::Type type) noexcept;

Result<BindingDataQuery, json::DecodeError> decode_json(const json::Value& v, json::Tag<BindingDataQuery>);
Result<SubscribeBindingDataParams, json::DecodeError> decode_json(const json::Value& v,
                                                                  json::Tag<SubscribeBindingDataParams>);

template <json::JsonType J>
J to_json(const BindingDataQuery& query);
template <json::JsonType J>
J to_json(const SubscribeBindingDataParams& params);
template <json::JsonType J>
J to_json(const WireBindingDataEvent& event);

} // namespace tolvex::bindings
