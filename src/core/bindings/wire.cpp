/*
 * Reads, checks and writes the messages of the binding-data feed. One table gives each query kind
 * its wire name and ordered fields, and the reader, the check made before reading and the writer
 * all follow it, so they agree on which fields a kind has. A raw query is meant to pass
 * query_refusal first, which catches mistyped values and likely misspellings, and then
 * decode_json, which judges whatever the check lets through. Events only go outwards here: they
 * have a writer but no reader.
 */
#include "core/bindings/wire.hpp"

#include "core/base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tolvex::bindings {

namespace {

using Q = BindingDataQuery;
using Kind = Q::Kind;

// A new entry needs a case in field_key, variant_record and the query writer. wrong_type has a
// default, so there it would be taken for a required string unless given a case of its own.
enum class Field { BindingName, Table, Prefix, Queue, StoreId, InstanceId, Offset, Limit };

// name is the value of "kind" on the wire, while variant appears only in the names used for
// decoding errors. The order of fields is the order in which they are registered with the reader,
// written out and listed in a refusal.
struct KindInfo {
    Kind kind;
    std::string_view name;
    std::string_view variant;
    std::vector<Field> fields;
};

// In declaration order: an unknown kind's error lists them so.
const std::array<KindInfo, 10>& kinds() {
    // Rows must stand in the order of the Kind enumerators, because info_of finds them by
    // position. Built on the first call and shared from then on, so references to rows stay valid.
    static const std::array<KindInfo, 10> table{{
        {Kind::D1Tables, "d1_tables", "D1Tables", {Field::BindingName}},
        {Kind::QueueDeliveries, "queue_deliveries", "QueueDeliveries", {Field::Queue, Field::Offset, Field::Limit}},
        {Kind::D1Rows, "d1_rows", "D1Rows", {Field::BindingName, Field::Table, Field::Offset, Field::Limit}},
        {Kind::KvKeys, "kv_keys", "KvKeys", {Field::BindingName, Field::Prefix, Field::Offset, Field::Limit}},
        {Kind::R2Objects, "r2_objects", "R2Objects", {Field::BindingName, Field::Prefix, Field::Offset, Field::Limit}},
        {Kind::DoInstances, "do_instances", "DoInstances", {Field::BindingName}},
        {Kind::DoStorage, "do_storage", "DoStorage",
         {Field::BindingName, Field::InstanceId, Field::Offset, Field::Limit}},
        {Kind::Secrets, "secrets", "Secrets", {Field::StoreId, Field::Offset, Field::Limit}},
        {Kind::WorkflowInstances, "workflow_instances", "WorkflowInstances", {Field::BindingName}},
        {Kind::WorkflowDetail, "workflow_detail", "WorkflowDetail", {Field::BindingName, Field::InstanceId}},
    }};
    return table;
}

// Uses the enumerator's value as the index: KvKeys is 3 and gets the fourth row, "kv_keys". A Kind
// added without a row at the same position would get the wrong row or run past the end.
const KindInfo& info_of(Kind kind) {
    return kinds()[static_cast<std::size_t>(kind)];
}

std::string_view field_key(Field field) {
    switch (field) {
    case Field::BindingName:
        return "binding_name";
    case Field::Table:
        return "table";
    case Field::Prefix:
        return "prefix";
    case Field::Queue:
        return "queue";
    case Field::StoreId:
        return "store_id";
    case Field::InstanceId:
        return "instance_id";
    case Field::Offset:
        return "offset";
    case Field::Limit:
        return "limit";
    }
    return "";
}

// The words of the type a field must have, when `value` has another; none
// when it is of the field's type. A missing required field is the reader's.
std::optional<std::string_view> wrong_type(Field field, const json::Value& value) {
    switch (field) {
    case Field::Prefix:
    case Field::Queue:
        // Null is accepted because it means the same as leaving the field out.
        return value.is_null() || value.is_string() ? std::nullopt : std::optional<std::string_view>("a string or null");
    case Field::Offset:
    case Field::Limit:
        // A non-negative number may be stored as signed when it was built in code, so both forms
        // are accepted: 5 passes either way, -1 and 5.0 do not. Testing for unsigned first also
        // lets values above the signed 64-bit maximum through without converting them.
        return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)
                   ? std::nullopt
                   : std::optional<std::string_view>("an unsigned integer");
    default:
        return value.is_string() ? std::nullopt : std::optional<std::string_view>("a string");
    }
}

// Has to match the fields that variant_record registers as optional and those for which wrong_type
// allows null.
bool is_optional(Field field) {
    return field == Field::Prefix || field == Field::Queue;
}

// Whether the query leaves out an optional field of its kind: another key
// may then be that field misspelt, and the feed would show everything.
bool lacks_an_optional(const json::Value& query, const KindInfo& info) {
    // Looks for the key, not its value, so an explicit null counts as carried. Kinds without
    // optional fields, such as d1_rows, always give false.
    return std::any_of(info.fields.begin(), info.fields.end(), [&](Field f) {
        return is_optional(f) && query.find(std::string(field_key(f))) == query.end();
    });
}

// Maps one kind's fields to members of the query. They are registered in table order, which gives
// the positions in the array form: for d1_rows the binding name, table, offset and limit follow
// the kind.
json::Record<Q> variant_record(const KindInfo& info) {
    auto record = json::Record<Q>::struct_variant("BindingDataQuery::" + std::string(info.variant));
    for (Field field : info.fields) {
        switch (field) {
        case Field::BindingName:
            record.required("binding_name", &Q::binding_name);
            break;
        case Field::Table:
            record.required("table", &Q::table);
            break;
        case Field::Prefix:
            record.optional("prefix", &Q::prefix);
            break;
        case Field::Queue:
            record.optional("queue", &Q::queue);
            break;
        case Field::StoreId:
            record.required("store_id", &Q::store_id);
            break;
        case Field::InstanceId:
            record.required("instance_id", &Q::instance_id);
            break;
        case Field::Offset:
            record.required("offset", &Q::offset);
            break;
        case Field::Limit:
            record.required("limit", &Q::limit);
            break;
        }
    }
    // The positional form always has every field, the optional ones too.
    record.require_all_elements();
    return record;
}

json::InternalEnum<Q> query_reader() {
    json::InternalEnum<Q> reader("BindingDataQuery", "kind");
    for (const KindInfo& info : kinds()) {
        // The record and kind are captured by value, since the record is a temporary and the
        // reader outlives this loop.
        reader.variant(info.name, [record = variant_record(info), kind = info.kind](
                                      const json::Value& v) -> Result<Q, json::DecodeError> {
            // Starts from a default query and fills only this kind's fields. The others keep their
            // defaults, on which comparing two queries depends.
            Q query;
            query.kind = kind;
            if (auto read = record.read_into(v, query); !read) {
                return Err(std::move(read).error());
            }
            return query;
        });
    }
    return reader;
}

} // namespace

std::string_view kind_name(Kind kind) noexcept {
    return info_of(kind).name;
}

// Reports the first problem met while going through the object's keys, not a list of them. Arrays,
// other non-objects and queries with a missing, non-string or unknown kind return none here and
// are left to the reader.
std::optional<std::string> query_refusal(const json::Value& query) {
    if (!query.is_object()) {
        return std::nullopt;
    }
    const auto kind = query.find("kind");
    if (kind == query.end() || !kind->is_string()) {
        return std::nullopt;
    }
    const KindInfo* info = nullptr;
    for (const KindInfo& k : kinds()) {
        if (k.name == kind->get_ref<const std::string&>()) {
            info = &k;
        }
    }
    if (info == nullptr) {
        return std::nullopt;
    }
    // Decided once for the whole query. For kv_keys with "prefx" and no "prefix", the misspelt key
    // is refused; with "prefix": null also present, the same key is ignored.
    const bool unknown_refused = lacks_an_optional(query, *info);
    for (auto it = query.begin(); it != query.end(); ++it) {
        // The kind is not among the table's fields, so without this skip it could be refused as
        // unknown.
        if (it.key() == "kind") {
            continue;
        }
        const auto field = std::find_if(info->fields.begin(), info->fields.end(),
                                         [&](Field f) { return field_key(f) == it.key(); });
        if (field == info->fields.end()) {
            if (!unknown_refused) {
                continue;
            }
            // Put first by hand for the same reason. For queue_deliveries the list reads `kind`,
            // `queue`, `offset`, `limit`.
            std::string expected = "`kind`";
            for (Field f : info->fields) {
                expected += fmt::format(", `{}`", field_key(f));
            }
            return fmt::format("unknown field `{}` in `query`, expected one of {}", it.key(), expected);
        }
        if (auto wanted = wrong_type(*field, *it)) {
            return fmt::format("`query.{}` must be {}", it.key(), *wanted);
        }
    }
    // None does not mean the query will decode: a missing required field is not noticed here.
    return std::nullopt;
}

std::string_view type_name(WireBindingDataEvent::Type type) noexcept {
    using T = WireBindingDataEvent::Type;
    switch (type) {
    case T::Snapshot:
        return "snapshot";
    case T::WorkerStopped:
        return "worker_stopped";
    case T::NotRecording:
        return "not_recording";
    case T::LiveIdle:
        return "live_idle";
    case T::Resync:
        return "resync";
    case T::Unknown:
        // Leaves the switch so that Unknown and any value outside the enumeration share the return
        // below.
        break;
    }
    return "unknown";
}

// The data is held through a shared pointer to const, so copies of the event share one object
// instead of duplicating a large snapshot.
WireBindingDataEvent WireBindingDataEvent::snapshot(json::OrderedValue data) {
    return WireBindingDataEvent{Type::Snapshot, std::make_shared<const json::OrderedValue>(std::move(data))};
}

WireBindingDataEvent WireBindingDataEvent::snapshot(const json::Value& data) {
    return snapshot(json::write<json::OrderedValue>(data));
}

// Compares the data itself, not the pointers, so two events built separately from equal data are
// equal. The null check comes first, so neither pointer is dereferenced when only one is set.
bool operator==(const WireBindingDataEvent& a, const WireBindingDataEvent& b) {
    if (a.type != b.type || (a.data == nullptr) != (b.data == nullptr)) {
        return false;
    }
    return a.data == nullptr || *a.data == *b.data;
}

Result<BindingDataQuery, json::DecodeError> decode_json(const json::Value& v, json::Tag<BindingDataQuery>) {
    // Built on the first call and reused, as it depends only on the fixed table.
    static const auto reader = query_reader();
    return reader.read(v);
}

Result<SubscribeBindingDataParams, json::DecodeError> decode_json(const json::Value& v,
                                                                  json::Tag<SubscribeBindingDataParams>) {
    using P = SubscribeBindingDataParams;
    // The nested query is decoded as its own type, so an error in it fails the whole request.
    // query_refusal is not called here; it has to be run on the raw query beforehand.
    static const auto record = json::Record<P>("SubscribeBindingDataParams")
                                   .required("project_id", &P::project_id)
                                   .required("query", &P::query);
    return record.read(v);
}

// Writes only the fields of the query's kind. An empty optional is written as null, not dropped,
// so a written query never lacks an optional field in the sense of query_refusal.
template <json::JsonType J>
J to_json(const BindingDataQuery& query) {
    J out = J::object();
    const KindInfo& info = info_of(query.kind);
    // Written before the fields so that it leads in the ordered JSON type.
    out["kind"] = info.name;
    for (Field field : info.fields) {
        switch (field) {
        case Field::BindingName:
            out["binding_name"] = query.binding_name;
            break;
        case Field::Table:
            out["table"] = query.table;
            break;
        case Field::Prefix:
            out["prefix"] = json::write<J>(query.prefix);
            break;
        case Field::Queue:
            out["queue"] = json::write<J>(query.queue);
            break;
        case Field::StoreId:
            out["store_id"] = query.store_id;
            break;
        case Field::InstanceId:
            out["instance_id"] = query.instance_id;
            break;
        case Field::Offset:
            out["offset"] = query.offset;
            break;
        case Field::Limit:
            out["limit"] = query.limit;
            break;
        }
    }
    return out;
}

template <json::JsonType J>
J to_json(const SubscribeBindingDataParams& params) {
    J out = J::object();
    out["project_id"] = params.project_id;
    out["query"] = to_json<J>(params.query);
    return out;
}

template <json::JsonType J>
J to_json(const WireBindingDataEvent& event) {
    J out = J::object();
    out["type"] = type_name(event.type);
    if (event.type == WireBindingDataEvent::Type::Snapshot) {
        // A snapshot keeps its "data" key even without data, as null. For other types the key is
        // left out, whatever the event holds.
        out["data"] = event.data ? json::write<J>(*event.data) : J(nullptr);
    }
    return out;
}

// Instantiates a writer for both JSON types, since the templates are defined only in this source
// file. The semicolons are part of the macro, so its uses have none; a new message type needs its
// own use.
#define TOLVEX_BINDINGS_WIRE_WRITERS(T)                                                                \
    template json::Value to_json<json::Value>(const T&);                                               \
    template json::OrderedValue to_json<json::OrderedValue>(const T&);
TOLVEX_BINDINGS_WIRE_WRITERS(BindingDataQuery)
TOLVEX_BINDINGS_WIRE_WRITERS(SubscribeBindingDataParams)
TOLVEX_BINDINGS_WIRE_WRITERS(WireBindingDataEvent)
#undef TOLVEX_BINDINGS_WIRE_WRITERS

} // namespace tolvex::bindings
