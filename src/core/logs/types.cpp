/*
 * Turns log entries into JSON and back, and strips terminal escape sequences from log text.
 * Enumerations travel by exact name through tables indexed by enumerator value, which readers and
 * writers share. Reading runs from a line through the JSON parser into nested decode_json
 * overloads that keep their tables and records as function-local statics. Writing has two routes
 * that must agree: the to_json templates build a JSON tree, while append_json_line writes the
 * compact text directly. A member added to an entry therefore has to go into the reader, to_json
 * and the hand writer, at the same position in both writers.
 */
#include "core/logs/types.hpp"

#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tolvex::logs {

using namespace std::string_view_literals;

namespace {

using json::DecodeError;
using json::OrderedValue;
using json::Value;

// ---------------------------------------------------------------------------
// Names

constexpr std::array<std::string_view, 6> kLevelNames = {"Trace", "Debug", "Info",
                                                         "Warn",  "Error", "Fatal"};
// As in the other tables here, the position is the enumerator's numeric value. Names are looked up
// by casting the enumerator to an index, and enumerators by casting the index back, so reordering
// a row silently changes the meaning of stored logs.
constexpr std::array<std::string_view, 2> kStreamNames = {"Stdout", "Stderr"};
// "Unknown" is a name like the others and is also what the reader falls back to for an origin it
// cannot find here.
constexpr std::array<std::string_view, 8> kOriginNames = {
    "Tolvex", "Process", "Caddy", "Dns", "Service", "Helper", "Browser", "Unknown"};
constexpr std::array<std::string_view, 7> kFrameworkNames = {
    "Wrangler", "Vite", "NextJs", "Astro", "SvelteKit", "Remix", "Nuxt"};
constexpr std::array<std::string_view, 7> kMethodNames = {"Get",    "Post", "Put",    "Patch",
                                                          "Delete", "Head", "Options"};
// "Other" has to stay last: the reader registers every entry but the last as a plain name and
// handles "Other" apart, because it carries text.
constexpr std::array<std::string_view, 14> kBindingTypeNames = {
    "DurableObject",  "Workflow",           "KvNamespace",    "Queue",
    "D1Database",     "VectorizeIndex",     "R2Bucket",       "SecretsStoreSecret",
    "ServiceBinding", "AnalyticsEngineDataset", "EnvironmentVariable", "Ai",
    "Hyperdrive",     "Other"};
// Indexed by value.index() of the context variant, so the order must be that of its alternatives.
// The same spellings are registered one by one in the LogContext reader.
constexpr std::array<std::string_view, 6> kContextNames = {
    "LifecycleEvent", "StructuredError", "Progress", "WranglerBindings", "HttpRequest",
    "QueueDelivery"};

// Linear, case-sensitive search whose index becomes the enumerator: in kLevelNames "Info" is found
// at 2 and gives the enumerator with value 2, while "info" gives nullopt.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// A unit-variant enumeration read as its exact name.
template <class E, std::size_t N>
json::ExternalEnum<E> unit_enum(const std::array<std::string_view, N>& names) {
    json::ExternalEnum<E> table;
    for (std::size_t i = 0; i < N; ++i) {
        table.unit(names[i], static_cast<E>(i));
    }
    return table;
}

// ---------------------------------------------------------------------------
// Scalar readers

constexpr std::string_view kUuidExpected = "a formatted UUID string";
constexpr std::string_view kTimeExpected = "an RFC 3339 formatted date and time string";

// Keeps two failures apart: a value that is not a string is a type error, and a string that does
// not parse is a value error quoting the text.
Result<Uuid, DecodeError> read_uuid(const Value& v) {
    if (!v.is_string()) {
        return Err(DecodeError::invalid_type(v, kUuidExpected));
    }
    const auto& text = v.get_ref<const Value::string_t&>();
    auto id = Uuid::parse(text);
    if (!id) {
        return Err(DecodeError::invalid_value(json::Unexpected::string(text), kUuidExpected));
    }
    return *id;
}

// A string that does not parse is reported with the time parser's own message, not with the
// expected-text constant, which serves only for values of another type.
Result<UtcTime, DecodeError> read_time(const Value& v) {
    if (!v.is_string()) {
        return Err(DecodeError::invalid_type(v, kTimeExpected));
    }
    auto t = UtcTime::parse_rfc3339(v.get_ref<const Value::string_t&>());
    if (!t) {
        return Err(DecodeError::custom(t.error().display()));
    }
    return *t;
}

// Percentages are held as float, so the double is narrowed here. Reading 0.1 stores the nearest
// float, and widen_float brings back 0.1 when the entry is written.
Result<float, DecodeError> read_percent(const Value& v) {
    auto d = json::read_f64(v);
    if (!d) {
        return Err(std::move(d).error());
    }
    return static_cast<float>(*d);
}

// A float as the double with the same shortest decimal form, so that 0.1f is
// written "0.1" and not "0.10000000149011612".
double widen_float(float f) {
    char buf[64];
    // to_chars without a format gives the shortest text that reads back as the same float. It
    // writes no terminator, and strtod needs one. 64 bytes leave ample room for both.
    const auto res = std::to_chars(buf, buf + sizeof(buf), f);
    *res.ptr = '\0';
    return std::strtod(buf, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------
// Names (public)

std::string_view variant_name(LogLevel v) noexcept { return kLevelNames[static_cast<std::size_t>(v)]; }
std::string_view variant_name(LogStream v) noexcept { return kStreamNames[static_cast<std::size_t>(v)]; }
std::string_view variant_name(LogOrigin v) noexcept { return kOriginNames[static_cast<std::size_t>(v)]; }
std::string_view variant_name(Framework v) noexcept {
    return kFrameworkNames[static_cast<std::size_t>(v)];
}
std::string_view variant_name(HttpMethod v) noexcept {
    return kMethodNames[static_cast<std::size_t>(v)];
}

// The public parsers accept only the exact spelling that variant_name returns, and answer nullopt
// for anything else, an empty name included.
std::optional<LogLevel> parse_log_level(std::string_view name) noexcept {
    return find_name<LogLevel>(kLevelNames, name);
}
std::optional<LogStream> parse_log_stream(std::string_view name) noexcept {
    return find_name<LogStream>(kStreamNames, name);
}
std::optional<Framework> parse_framework(std::string_view name) noexcept {
    return find_name<Framework>(kFrameworkNames, name);
}
std::optional<HttpMethod> parse_http_method(std::string_view name) noexcept {
    return find_name<HttpMethod>(kMethodNames, name);
}

// For Kind::Other this gives just "Other"; the text such a tag carries is in its `other` member.
std::string_view BindingTypeTag::kind_name(Kind kind) noexcept {
    return kBindingTypeNames[static_cast<std::size_t>(kind)];
}

std::string_view LogContext::kind() const noexcept { return kContextNames[value.index()]; }

// ---------------------------------------------------------------------------
// JsonPayload

JsonPayload::JsonPayload() : value_(std::make_unique<Value>()) {}
JsonPayload::JsonPayload(Value value) : value_(std::make_unique<Value>(std::move(value))) {}
JsonPayload::JsonPayload(const JsonPayload& other)
    : value_(std::make_unique<Value>(*other.value_)) {}
// A moved-from payload is left as null rather than empty, so value() never
// dereferences nothing.
JsonPayload::JsonPayload(JsonPayload&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)) {
    // Reached when the source had itself been moved from: the new payload then gets a JSON null of
    // its own, so a freshly constructed payload holds a value whichever constructor made it.
    if (!value_) {
        value_ = std::make_unique<Value>();
    }
}
JsonPayload& JsonPayload::operator=(const JsonPayload& other) {
    if (this != &other) {
        *value_ = *other.value_;
    }
    return *this;
}
JsonPayload& JsonPayload::operator=(JsonPayload&& other) noexcept {
    if (this != &other) {
        // Swapping leaves `other` with this payload's former value, which is freed when `other` is
        // destroyed or reassigned.
        std::swap(value_, other.value_);
    }
    return *this;
}
JsonPayload::~JsonPayload() = default;

const Value& JsonPayload::value() const {
    // Stands in for a payload whose pointer is empty, as it is after being moved from. The
    // reference returned then is to this shared constant, not to anything the payload owns.
    static const Value null_value;
    return value_ ? *value_ : null_value;
}

// Compares the JSON values and not the pointers, so a moved-from payload equals one that holds
// null.
bool operator==(const JsonPayload& a, const JsonPayload& b) { return a.value() == b.value(); }

// ---------------------------------------------------------------------------
// Constructors

LogEntry LogEntry::make(LogLevel level, Uuid unit_id, std::string unit_name, LogStream stream,
                        LogOrigin origin, std::string message) {
    LogEntry e;
    // Version 7 ids begin with a millisecond timestamp, so ids made at different times sort by
    // creation time. Context, repeat count and framework keep their defaults for the caller to
    // fill in.
    e.id = Uuid::new_v7();
    e.timestamp = UtcTime::now();
    e.project_id = unit_id;
    e.project_name = std::move(unit_name);
    e.stream = stream;
    e.origin = origin;
    e.level = level;
    e.message = std::move(message);
    return e;
}

// An entry that belongs to no unit: project_id and project_name stay empty and are written as
// null.
LogEntry LogEntry::infra(LogLevel level, LogStream stream, LogOrigin origin, std::string message) {
    LogEntry e;
    e.id = Uuid::new_v7();
    e.timestamp = UtcTime::now();
    e.stream = stream;
    e.origin = origin;
    e.level = level;
    e.message = std::move(message);
    return e;
}

// ---------------------------------------------------------------------------
// Reading

Result<LogLevel, DecodeError> decode_json(const Value& value, json::Tag<LogLevel>) {
    // Built on the first call and shared from then on. The language makes the initialization of a
    // local static thread-safe, and the table is const afterwards. The other readers below rely on
    // the same pattern.
    static const auto table = unit_enum<LogLevel>(kLevelNames);
    return table.read(value);
}

Result<LogStream, DecodeError> decode_json(const Value& value, json::Tag<LogStream>) {
    static const auto table = unit_enum<LogStream>(kStreamNames);
    return table.read(value);
}

Result<LogOrigin, DecodeError> decode_json(const Value& value, json::Tag<LogOrigin>) {
    // The one enumeration of the entry that tolerates names of newer versions.
    static const auto table = [] {
        auto t = unit_enum<LogOrigin>(kOriginNames);
        // A name outside the table becomes Unknown instead of failing the whole entry. The
        // original spelling is not kept, so writing such an entry again gives "Unknown".
        t.other(LogOrigin::Unknown);
        return t;
    }();
    return table.read(value);
}

Result<Framework, DecodeError> decode_json(const Value& value, json::Tag<Framework>) {
    static const auto table = unit_enum<Framework>(kFrameworkNames);
    return table.read(value);
}

Result<HttpMethod, DecodeError> decode_json(const Value& value, json::Tag<HttpMethod>) {
    static const auto table = unit_enum<HttpMethod>(kMethodNames);
    return table.read(value);
}

namespace {
// Landing place for the members of the NotSupported object: the record fills plain fields through
// member pointers, and the BindingMode is built from them afterwards.
struct NotSupportedFields {
    std::optional<std::string> reason;
};
} // namespace

// Takes the strings "Local" and "NotConnected", or an object such as
// {"NotSupported":{"reason":"x"}} in which the reason may be absent.
Result<BindingMode, DecodeError> decode_json(const Value& value, json::Tag<BindingMode>) {
    static const auto table = [] {
        json::ExternalEnum<BindingMode> t;
        t.unit("Local", BindingMode::local());
        t.struct_variant("NotSupported", [](const Value& v) -> Result<BindingMode, DecodeError> {
            static const auto record =
                json::Record<NotSupportedFields>::struct_variant("BindingMode::NotSupported")
                    .optional("reason", &NotSupportedFields::reason);
            auto fields = record.read(v);
            if (!fields) {
                return Err(std::move(fields).error());
            }
            return BindingMode::not_supported(std::move(fields->reason));
        });
        t.unit("NotConnected", BindingMode::not_connected());
        return t;
    }();
    return table.read(value);
}

Result<BindingTypeTag, DecodeError> decode_json(const Value& value, json::Tag<BindingTypeTag>) {
    static const auto table = [] {
        json::ExternalEnum<BindingTypeTag> t;
        // Stops one short of the end: of the 14 names, indices 0 to 12 are registered as plain
        // strings. "Other" is left for the newtype reader below, which takes its text from
        // {"Other":"text"}.
        for (std::size_t i = 0; i + 1 < kBindingTypeNames.size(); ++i) {
            t.unit(kBindingTypeNames[i],
                   BindingTypeTag::named(static_cast<BindingTypeTag::Kind>(i)));
        }
        t.newtype("Other", [](const Value& v) -> Result<BindingTypeTag, DecodeError> {
            auto text = json::read_string(v);
            if (!text) {
                return Err(std::move(text).error());
            }
            return BindingTypeTag::other_type(std::move(*text));
        });
        return t;
    }();
    return table.read(value);
}

Result<BindingRow, DecodeError> decode_json(const Value& value, json::Tag<BindingRow>) {
    static const auto record = json::Record<BindingRow>("BindingRow")
                                   .required("env_var", &BindingRow::env_var)
                                   .required("resource", &BindingRow::resource)
                                   .required("mode", &BindingRow::mode)
                                   .required("binding_type", &BindingRow::binding_type);
    return record.read(value);
}

namespace {

// Wraps a record's result in a LogContext. The returned lambda holds the record by reference, so
// the record must outlive the table the lambda is stored in. The caller passes static records for
// that reason; a temporary would leave the reference dangling.
template <class V>
auto variant_reader(const json::Record<V>& record) {
    return [&record](const Value& v) -> Result<LogContext, DecodeError> {
        auto r = record.read(v);
        if (!r) {
            return Err(std::move(r).error());
        }
        return LogContext{std::move(*r)};
    };
}

// Takes any JSON value as it stands, null included, so `details` and `fields` put no demand on the
// shape of their content.
Result<JsonPayload, DecodeError> read_payload(const Value& v) { return JsonPayload(v); }

} // namespace

Result<LogContext, DecodeError> decode_json(const Value& value, json::Tag<LogContext>) {
    using C = LogContext;
    // The six records come before the table because its readers keep references to them. Being
    // static, they are also destroyed after the table.
    static const auto lifecycle =
        json::Record<C::LifecycleEvent>::struct_variant("LogContext::LifecycleEvent")
            .required("event", &C::LifecycleEvent::event)
            .required("details", &C::LifecycleEvent::details, read_payload);
    static const auto structured =
        json::Record<C::StructuredError>::struct_variant("LogContext::StructuredError")
            .required("kind", &C::StructuredError::kind)
            .required("fields", &C::StructuredError::fields, read_payload);
    static const auto progress = json::Record<C::Progress>::struct_variant("LogContext::Progress")
                                     .required("phase", &C::Progress::phase)
                                     .required("percent", &C::Progress::percent, read_percent);
    static const auto bindings =
        json::Record<C::WranglerBindings>::struct_variant("LogContext::WranglerBindings")
            .required("rows", &C::WranglerBindings::rows);
    static const auto http = json::Record<C::HttpRequest>::struct_variant("LogContext::HttpRequest")
                                 .required("method", &C::HttpRequest::method)
                                 .required("path", &C::HttpRequest::path)
                                 .required("status", &C::HttpRequest::status)
                                 .optional("duration_ms", &C::HttpRequest::duration_ms);
    static const auto queue =
        json::Record<C::QueueDelivery>::struct_variant("LogContext::QueueDelivery")
            .required("queue", &C::QueueDelivery::queue)
            .required("acked", &C::QueueDelivery::acked)
            .required("total", &C::QueueDelivery::total)
            .optional("duration_ms", &C::QueueDelivery::duration_ms);
    static const auto table = [] {
        // These names must match kContextNames, which the writers use. A name changed in only one
        // of the two places gives lines that can no longer be read back.
        json::ExternalEnum<LogContext> t;
        t.struct_variant("LifecycleEvent", variant_reader(lifecycle));
        t.struct_variant("StructuredError", variant_reader(structured));
        t.struct_variant("Progress", variant_reader(progress));
        t.struct_variant("WranglerBindings", variant_reader(bindings));
        t.struct_variant("HttpRequest", variant_reader(http));
        t.struct_variant("QueueDelivery", variant_reader(queue));
        return t;
    }();
    return table.read(value);
}

Result<LogEntry, DecodeError> decode_json(const Value& value, json::Tag<LogEntry>) {
    static const auto record = json::Record<LogEntry>("LogEntry")
                                   .defaulted("id", &LogEntry::id, read_uuid)
                                   .required("timestamp", &LogEntry::timestamp, read_time)
                                   .optional("project_id", &LogEntry::project_id, read_uuid)
                                   .optional("project_name", &LogEntry::project_name)
                                   .required("stream", &LogEntry::stream)
                                   .defaulted("origin", &LogEntry::origin)
                                   .defaulted("level", &LogEntry::level)
                                   .optional("context", &LogEntry::context)
                                   .required("message", &LogEntry::message)
                                   .optional("repeat_count", &LogEntry::repeat_count)
                                   .optional("framework", &LogEntry::framework);
    // Defaults go in before the record is read, since a defaulted member that is absent leaves the
    // field as it was. A line with only timestamp, stream and message thus comes out with origin
    // Process, level Info and a new id.
    LogEntry out;
    // Defaults of absent members: a fresh random id on every reading.
    out.id = Uuid::new_v4();
    out.origin = LogOrigin::Process;
    out.level = LogLevel::Info;
    auto r = record.read_into(value, out);
    if (!r) {
        return Err(std::move(r).error());
    }
    return out;
}

// Works on a value that is already parsed, so repeated keys cannot be noticed here; only
// from_json_line refuses them.
Result<LogEntry, DecodeError> LogEntry::from_json_value(const Value& value) {
    return decode_json(value, json::Tag<LogEntry>{});
}

Result<LogEntry, DecodeError> LogEntry::from_json_line(std::string_view line) {
    // Lines are records read straight from text: a repeated key is refused
    // while parsing ("duplicate field `x`").
    auto parsed = json::parse(line, {json::Duplicates::Reject});
    // A syntax error is turned into a DecodeError, so callers handle one error type whether the
    // text or its content was at fault.
    if (!parsed) {
        return Err(DecodeError::from_parse_error(parsed.error()));
    }
    return from_json_value(*parsed);
}

// ---------------------------------------------------------------------------
// Writing

template <class J>
J to_json(const LogLevel& v) {
    return J(std::string(variant_name(v)));
}
template <class J>
J to_json(const LogStream& v) {
    return J(std::string(variant_name(v)));
}
template <class J>
J to_json(const LogOrigin& v) {
    return J(std::string(variant_name(v)));
}
template <class J>
J to_json(const Framework& v) {
    return J(std::string(variant_name(v)));
}
template <class J>
J to_json(const HttpMethod& v) {
    return J(std::string(variant_name(v)));
}

// The two modes without data become plain strings. NotSupported leaves the switch and becomes an
// object whose reason is written as null when there is none.
template <class J>
J to_json(const BindingMode& mode) {
    switch (mode.kind) {
    case BindingMode::Kind::Local: return J("Local");
    case BindingMode::Kind::NotConnected: return J("NotConnected");
    case BindingMode::Kind::NotSupported: break;
    }
    J fields = J::object();
    fields["reason"] = json::write<J>(mode.reason);
    return json::external_variant<J>("NotSupported", std::move(fields));
}

// Mirrors the reader: {"Other": text} for a tag with free text, a bare name for the rest.
template <class J>
J to_json(const BindingTypeTag& tag) {
    if (tag.kind == BindingTypeTag::Kind::Other) {
        return json::external_variant<J>("Other", J(tag.other));
    }
    return J(std::string(BindingTypeTag::kind_name(tag.kind)));
}

template <class J>
J to_json(const BindingRow& row) {
    J out = J::object();
    out["env_var"] = row.env_var;
    out["resource"] = row.resource;
    out["mode"] = to_json<J>(row.mode);
    out["binding_type"] = to_json<J>(row.binding_type);
    return out;
}

// Gives an object with one member, named after the kind, that holds the fields. The closing else
// branch takes what the tests before it leave, which is QueueDelivery, so a new alternative needs
// a branch of its own above it.
template <class J>
J to_json(const LogContext& context) {
    using C = LogContext;
    J fields = J::object();
    std::visit(
        [&fields](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, C::LifecycleEvent>) {
                fields["event"] = v.event;
                fields["details"] = J(v.details.value());
            } else if constexpr (std::is_same_v<V, C::StructuredError>) {
                fields["kind"] = v.kind;
                fields["fields"] = J(v.fields.value());
            } else if constexpr (std::is_same_v<V, C::Progress>) {
                fields["phase"] = v.phase;
                // JSON has no notation for NaN or the infinities, so these are written as null.
                fields["percent"] = std::isfinite(v.percent) ? J(widen_float(v.percent)) : J(nullptr);
            } else if constexpr (std::is_same_v<V, C::WranglerBindings>) {
                J rows = J::array();
                for (const auto& row : v.rows) {
                    rows.push_back(to_json<J>(row));
                }
                fields["rows"] = std::move(rows);
            } else if constexpr (std::is_same_v<V, C::HttpRequest>) {
                fields["method"] = to_json<J>(v.method);
                fields["path"] = v.path;
                fields["status"] = v.status;
                fields["duration_ms"] = json::write<J>(v.duration_ms);
            } else {
                fields["queue"] = v.queue;
                fields["acked"] = v.acked;
                fields["total"] = v.total;
                fields["duration_ms"] = json::write<J>(v.duration_ms);
            }
        },
        context.value);
    return json::external_variant<J>(context.kind(), std::move(fields));
}

// The order of the assignments is the order of members in the ordered form, and append_json_line
// repeats it. Empty optionals are written as null and not left out, so each line carries the same
// twelve members.
template <class J>
J to_json(const LogEntry& e) {
    J out = J::object();
    out["id"] = e.id.to_string();
    out["timestamp"] = e.timestamp.to_rfc3339();
    out["project_id"] = e.project_id ? J(e.project_id->to_string()) : J(nullptr);
    out["project_name"] = json::write<J>(e.project_name);
    out["stream"] = to_json<J>(e.stream);
    out["origin"] = to_json<J>(e.origin);
    out["level"] = to_json<J>(e.level);
    out["context"] = e.context ? to_json<J>(*e.context) : J(nullptr);
    out["message"] = e.message;
    out["repeat_count"] = json::write<J>(e.repeat_count);
    out["framework"] = e.framework ? to_json<J>(*e.framework) : J(nullptr);
    return out;
}

// The templates are defined only in this source file, so other translation units can link only
// against the forms instantiated here. A further type or JSON flavour needs its own line.
#define TOLVEX_LOGS_INSTANTIATE_TO_JSON(T)                                             \
    template Value to_json<Value>(const T&);                                           \
    template OrderedValue to_json<OrderedValue>(const T&);
TOLVEX_LOGS_INSTANTIATE_TO_JSON(LogEntry)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(LogContext)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(BindingRow)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(BindingMode)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(BindingTypeTag)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(LogLevel)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(LogStream)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(LogOrigin)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(Framework)
TOLVEX_LOGS_INSTANTIATE_TO_JSON(HttpMethod)
#undef TOLVEX_LOGS_INSTANTIATE_TO_JSON

// The compact line is the hot path of the log writer: it is written by hand
// here, byte for byte what to_compact(to_json<OrderedValue>(entry)) gives
// (a test holds the two together), without building a JSON tree.
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes 32 lower-case hex digits and 4 dashes, 36 characters in all. A dash goes before bytes 4,
// 6, 8 and 10, which gives the groups 8-4-4-4-12.
void append_uuid(std::string& out, const Uuid& id) {
    char buf[36];
    std::size_t o = 0;
    const auto& b = id.bytes();
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            buf[o++] = '-';
        }
        buf[o++] = kHex[b[i] >> 4];
        buf[o++] = kHex[b[i] & 0xF];
    }
    out.append(buf, sizeof(buf));
}

// The seconds part of a timestamp changes at most once a second on a busy
// writer; it is kept per thread.
void append_timestamp(std::string& out, UtcTime t) {
    // The smallest int64 marks the cache as unfilled, so a thread's first call formats the text.
    // Entries that jump between seconds stay correct and merely format again.
    thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
    thread_local std::string cached_text;
    const std::int64_t second = t.unix_seconds();
    const std::uint32_t nanos = t.subsec_nanos();
    if (second != cached_second) {
        // to_rfc3339 of the whole second: "YYYY-MM-DDTHH:MM:SSZ".
        cached_text = UtcTime::from_unix_nanos(t.unix_nanos() - nanos).to_rfc3339();
        // Drops the final 'Z', because the fraction, if there is one, has to go before it.
        cached_text.pop_back();
        // Set only once the text is ready: if formatting throws, the old second is not left naming
        // a text that does not belong to it.
        cached_second = second;
    }
    out += cached_text;
    if (nanos != 0) {
        // The fewest of 3, 6 or 9 digits that hold the fraction exactly.
        std::uint32_t value = nanos;
        // With nanos 120'000'000 the value is 120 in 3 digits, ".120"; with 1'500'000 it is 1500
        // in 6 digits, ".001500"; with 1 all 9 digits are needed. A zero fraction is left out
        // together with its point.
        int digits = 9;
        if (value % 1'000'000 == 0) {
            value /= 1'000'000;
            digits = 3;
        } else if (value % 1'000 == 0) {
            value /= 1'000;
            digits = 6;
        }
        char buf[10];
        buf[0] = '.';
        // Fills from the right, so leading zeros come from the value running out before the digits
        // do.
        for (int i = digits; i >= 1; --i) {
            buf[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out.append(buf, static_cast<std::size_t>(digits) + 1);
    }
    out += 'Z';
}

// A JSON string as the JSON layer dumps it: the two-character escapes for
// \b \f \n \r \t " and \\, \u00xx for the other control characters, every
// other byte as it stands. Text that is not valid UTF-8 goes through the
// library's own replacement, so both writers agree on it too.
// Eight bytes at once: whether any is below 0x20, a quote or a backslash
// (a byte that needs an escape). May also flag a byte above a true hit, which
// only sends that word down the byte-by-byte path.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// Nonzero when v has a zero byte: subtracting 1 from 0x00 borrows and sets the top bit, while ~v
// rules out bytes whose top bit was set already. XOR with a repeated character turns a search for
// that character into this one.
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline bool needs_escape8(std::uint64_t w) {
    // A line feed, 0x0A, minus 0x20 wraps to 0xEA and is flagged; 'A', 0x41, gives 0x21 and is
    // not. 0xE9 gives 0xC9, but ~w clears it, so UTF-8 bytes do not count as controls. Only zero
    // or nonzero is asked of the result, so byte order does not matter.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (below_space | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'))) != 0;
}

// Copies unescaped stretches whole: `run` is the start of the stretch not yet copied, `i` the byte
// under test. For a"b the quote at 1 flushes "a", adds the escape and sets run to 2, and the tail
// "b" is copied after the loop. `high` gathers the OR of all bytes, so one test at the end tells
// whether any was 0x80 or above.
void append_string(std::string& out, std::string_view s) {
    const std::size_t mark = out.size();
    out += '"';
    const char* const data = s.data();
    const std::size_t n = s.size();
    std::size_t run = 0;
    std::uint64_t high = 0;
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t w;
            // memcpy because data + i need not be aligned for a 64-bit read. A flagged word is not
            // skipped: the byte path moves on by one and the next round loads eight bytes from
            // there. The last bytes, fewer than eight, go one by one.
            std::memcpy(&w, data + i, 8);
            high |= w;
            if (!needs_escape8(w)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[i]);
        high |= c;
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(data + run, i - run);
        run = i + 1;
        ++i;
        switch (c) {
        case '"': out += "\\\""sv; break;
        case '\\': out += "\\\\"sv; break;
        case '\b': out += "\\b"sv; break;
        case '\f': out += "\\f"sv; break;
        case '\n': out += "\\n"sv; break;
        case '\r': out += "\\r"sv; break;
        case '\t': out += "\\t"sv; break;
        default: {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, sizeof(esc));
        }
        }
    }
    // Pure ASCII needs no UTF-8 check; other text is checked once here.
    if ((high & kHighs) != 0 && !is_valid_utf8(s)) {
        // Discards what was written since `mark`, opening quote included, and lets the JSON layer
        // write the entire string, both quotes with it.
        out.resize(mark);
        out += json::to_compact(Value(std::string(s)));
        return;
    }
    out.append(data + run, n - run);
    out += '"';
    // The characters a terminal acts on besides C0 (DEL, C1, bidi controls,
    // U+2028 and U+2029) are escaped as the JSON layer escapes them.
    if ((high & kHighs) != 0 || std::memchr(data, 0x7f, n) != nullptr) {
        // DEL is looked for separately because it is ASCII and leaves no trace in `high`. Only the
        // text from `mark` on is rewritten, so what the caller had in `out` before is untouched.
        std::string escaped = terminal::escape_non_c0_controls(out.substr(mark));
        out.resize(mark);
        out += escaped;
    }
}

// Escapes nothing, so it is only for names from the tables above, which contain no character that
// needs it. Free text has to go through append_string.
void append_name(std::string& out, std::string_view name) {
    out += '"';
    out += name;
    out += '"';
}

void append_u32(std::string& out, std::uint32_t n) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof(buf), n);
    out.append(buf, r.ptr);
}

void append_optional_u32(std::string& out, const std::optional<std::uint32_t>& n) {
    if (n) {
        append_u32(out, *n);
    } else {
        out += "null"sv;
    }
}

// The two contexts the classifier attaches to ordinary lines are written by
// hand as well; the rarer ones go through the JSON layer.
void append_context(std::string& out, const LogContext& context) {
    // Member order and the null for a missing duration must follow the matching branch of to_json.
    // The path comes from outside the name tables and is escaped; the method is a table name and
    // needs no escaping.
    if (const auto* http = std::get_if<LogContext::HttpRequest>(&context.value)) {
        out += "{\"HttpRequest\":{\"method\":"sv;
        append_name(out, variant_name(http->method));
        out += ",\"path\":"sv;
        append_string(out, http->path);
        out += ",\"status\":"sv;
        append_u32(out, http->status);
        out += ",\"duration_ms\":"sv;
        append_optional_u32(out, http->duration_ms);
        out += "}}"sv;
        return;
    }
    if (const auto* queue = std::get_if<LogContext::QueueDelivery>(&context.value)) {
        out += "{\"QueueDelivery\":{\"queue\":"sv;
        append_string(out, queue->queue);
        out += ",\"acked\":"sv;
        append_u32(out, queue->acked);
        out += ",\"total\":"sv;
        append_u32(out, queue->total);
        out += ",\"duration_ms\":"sv;
        append_optional_u32(out, queue->duration_ms);
        out += "}}"sv;
        return;
    }
    out += json::to_compact(to_json<OrderedValue>(context));
}

} // namespace

// Appends one object to whatever `out` already holds, without a line feed after it. Line feeds
// inside the message or the names are escaped, so an entry never spreads over several lines.
void LogEntry::append_json_line(std::string& out) const {
    out += "{\"id\":\""sv;
    append_uuid(out, id);
    out += "\",\"timestamp\":\""sv;
    append_timestamp(out, timestamp);
    out += "\",\"project_id\":"sv;
    if (project_id) {
        out += '"';
        append_uuid(out, *project_id);
        out += '"';
    } else {
        out += "null"sv;
    }
    out += ",\"project_name\":"sv;
    if (project_name) {
        append_string(out, *project_name);
    } else {
        out += "null"sv;
    }
    out += ",\"stream\":"sv;
    append_name(out, variant_name(stream));
    out += ",\"origin\":"sv;
    append_name(out, variant_name(origin));
    out += ",\"level\":"sv;
    append_name(out, variant_name(level));
    out += ",\"context\":"sv;
    if (context) {
        append_context(out, *context);
    } else {
        out += "null"sv;
    }
    out += ",\"message\":"sv;
    append_string(out, message);
    out += ",\"repeat_count\":"sv;
    append_optional_u32(out, repeat_count);
    out += ",\"framework\":"sv;
    if (framework) {
        append_name(out, variant_name(*framework));
    } else {
        out += "null"sv;
    }
    out += '}';
}

std::string LogEntry::to_json_line() const {
    std::string out;
    // 256 bytes is room for the fixed members, only to spare reallocations; a long context or many
    // escapes still make the string grow.
    out.reserve(256 + message.size());
    append_json_line(out);
    return out;
}

// Goes through the ordered tree, so the members appear in the same order as on the compact line.
std::string LogEntry::to_json_pretty() const { return json::to_pretty(to_json<OrderedValue>(*this)); }

Value LogEntry::to_json_value() const { return to_json<Value>(*this); }

// ---------------------------------------------------------------------------
// strip_ansi: the VT500-series parser (vt100.net's state diagram), reduced to
// what stripping needs. Parameters, intermediates and final bytes of a
// sequence never matter here, only where each sequence ends, so the CSI
// states collapse into one, and so do the DCS states. Printable text is
// UTF-8: bytes from 0x80 up stand for characters in the ground state and are
// part of the sequence elsewhere.
namespace {

enum class AnsiState : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    Csi,
    // Device control string, any of its sub-states: everything up to ST.
    Dcs,
    // Operating system command: up to ST or BEL (the terminator most
    // programs use, e.g. for hyperlinks).
    Osc,
    // SOS, PM and APC strings: up to ST.
    SosPmApc,
};

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kDel = 0x7F;

bool is_c0(unsigned char c) { return c < 0x20; }

// Traced on ESC [31mred ESC [0m: ESC and '[' lead to Csi, '3' and '1' are passed over, 'm' returns
// to Ground, "red" is copied, and the second sequence goes the same way, leaving "red". A sequence
// that never ends swallows the rest of the text, apart from line feeds in the escape and CSI
// states.
std::string strip_ansi_slow(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AnsiState state = AnsiState::Ground;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Transitions from anywhere.
        if (c == kCan || c == kSub) {
            // CAN and SUB abort any sequence, strings included, and are themselves dropped.
            state = AnsiState::Ground;
            continue;
        }
        if (c == kEsc) {
            // Also the first byte of ST ("ESC \") ending a string.
            state = AnsiState::Escape;
            continue;
        }
        switch (state) {
        case AnsiState::Ground:
            // Of the control characters only the line feed survives; tabs and carriage returns are
            // dropped. Bytes from 0x80 up are kept, which carries multi-byte characters through.
            if (c == '\n' || (!is_c0(c) && c != kDel)) {
                out += ch;
            }
            break;
        case AnsiState::Escape:
            if (is_c0(c)) {
                // Executed inside the sequence: only a line feed shows.
                if (c == '\n') out += ch;
            } else if (c >= 0x20 && c <= 0x2F) {
                // For sequences such as ESC ( B: '(' leads to the intermediate state, and 'B' ends
                // the sequence there instead of showing up as text.
                state = AnsiState::EscapeIntermediate;
            } else if (c == '[') {
                // The introducers '[', ']', 'P', 'X', '^' and '_' lie within 0x30 to 0x7E, so they
                // must be tested before the general range of final bytes. Otherwise the sequence
                // would end here and its parameters would be kept as text.
                state = AnsiState::Csi;
            } else if (c == ']') {
                state = AnsiState::Osc;
            } else if (c == 'P') {
                state = AnsiState::Dcs;
            } else if (c == 'X' || c == '^' || c == '_') {
                state = AnsiState::SosPmApc;
            } else if (c >= 0x30 && c <= 0x7E) {
                state = AnsiState::Ground; // final byte of an escape sequence
            }
            // DEL and bytes above 0x7F are ignored.
            break;
        case AnsiState::EscapeIntermediate:
            if (is_c0(c)) {
                if (c == '\n') out += ch;
            } else if (c >= 0x30 && c <= 0x7E) {
                state = AnsiState::Ground;
            }
            break;
        case AnsiState::Csi:
            // Digits, semicolons and other bytes outside 0x40 to 0x7E belong to the sequence and
            // are passed over; the first byte in that range ends it.
            if (is_c0(c)) {
                if (c == '\n') out += ch;
            } else if (c >= 0x40 && c <= 0x7E) {
                state = AnsiState::Ground;
            }
            break;
        case AnsiState::Osc:
            if (c == kBel) {
                state = AnsiState::Ground;
            }
            break;
        case AnsiState::Dcs:
        case AnsiState::SosPmApc:
            // Nothing ends these strings but the ESC, CAN and SUB checks before the switch. BEL
            // does not, and line feeds inside are dropped with the rest.
            break;
        }
    }
    // The loop does not look at UTF-8 structure, so input that was malformed, or that becomes so
    // once a sequence inside a character is cut out, is repaired here in one pass.
    return into_lossy_utf8(std::move(out));
}

} // namespace

// Every sequence handled here begins with ESC, so text without one is handed back unchanged, other
// control characters included, and nothing is allocated for it. That result refers to the caller's
// text, which must stay alive as long as the result is used.
CowText strip_ansi(std::string_view text) {
    if (std::memchr(text.data(), kEsc, text.size()) == nullptr) {
        return CowText::borrowed(text);
    }
    return CowText::owned(strip_ansi_slow(text));
}

// For callers that own their string: without an ESC the parameter is moved into the result, so the
// characters are not copied and no lifetime has to be watched.
std::string strip_ansi_owned(std::string text) {
    if (std::memchr(text.data(), kEsc, text.size()) == nullptr) {
        return text;
    }
    return strip_ansi_slow(text);
}

} // namespace tolvex::logs
