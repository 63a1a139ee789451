#include "core/units/failure.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/units/failure_copy.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tolvex::units {

namespace {

using K = FailureKind;

// ---------------------------------------------------------------------------
// Shared readers

// Any standard UUID text form; the unit id's reader gives the messages
// ("expected a formatted UUID string").
Result<Uuid, json::DecodeError> read_uuid(const json::Value& v) {
    auto id = json::read<UnitId>(v);
    if (!id) {
        return Err(std::move(id).error());
    }
    return id->uuid();
}

struct UuidReader {
    Result<Uuid, json::DecodeError> operator()(const json::Value& v) const { return read_uuid(v); }
};

// RFC 3339 text with any offset, kept as the UTC instant.
Result<UtcTime, json::DecodeError> read_time(const json::Value& v) {
    auto text = json::read_string(v);
    if (!text) {
        return Err(json::DecodeError::invalid_type(v, "an RFC 3339 date-time"));
    }
    auto t = UtcTime::parse_rfc3339(*text);
    if (!t) {
        return Err(json::DecodeError::custom("invalid RFC 3339 date-time " + debug_quote(*text) +
                                             ": " + t.error().display()));
    }
    return *t;
}

// A variant's fields: an object only (the positional form is not accepted
// inside a kind).
template <class T>
Result<T, json::DecodeError> read_object_payload(const json::Record<T>& record,
                                                 const json::Value& value) {
    if (!value.is_object()) {
        return Err(json::DecodeError::invalid_type(value, record.expecting()));
    }
    T out{};
    auto r = record.read_into(value, out);
    if (!r) {
        return Err(std::move(r).error());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Debug forms

std::string debug_value(const std::string& s) { return debug_quote(s); }
std::string debug_value(bool b) { return b ? "true" : "false"; }
template <std::integral I>
std::string debug_value(I n) {
    return std::to_string(n);
}
std::string debug_value(const UnitId& id) { return id.debug(); }
std::string debug_value(const Uuid& id) { return id.to_string(); }
std::string debug_value(const UtcTime& t) { return t.to_rfc3339(); }
std::string debug_value(const WireDuration& d) {
    return fmt::format("WireDuration {{ secs: {}, nanos: {} }}", d.secs, d.nanos);
}
std::string debug_value(PortHolderSourceHint h) { return std::string(variant_name(h)); }
std::string debug_value(const PortHolder& h) { return h.debug(); }
std::string debug_value(const SnapshotRef& s) { return s.debug(); }
std::string debug_value(const FailureKind& k) { return k.debug(); }
std::string debug_value(const FailureTrigger& t) { return t.debug(); }
std::string debug_value(const Remediation& r) { return r.debug(); }
std::string debug_value(const json::Value& v) { return json::to_compact(v); }
template <class U>
std::string debug_value(const std::optional<U>& o) {
    return o ? debug_value(*o) : std::string("none");
}
template <class U>
std::string debug_value(const std::vector<U>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += debug_value(items[i]);
    }
    return out + "]";
}

// "Name { a: 1, b: "x" }" from (name, value) pairs already rendered.
std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    out += " {";
    bool first = true;
    for (const auto& [k, v] : fields) {
        out += first ? " " : ", ";
        first = false;
        out += k;
        out += ": ";
        out += v;
    }
    return out + " }";
}

// ---------------------------------------------------------------------------
// The fields of each kind, in declaration order: one table serves the
// writer, the reader and the debug form.

template <class S, class M>
struct Field {
    std::string_view name;
    M S::*member;
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member) {
    return {name, member};
}

template <class V>
constexpr auto fields_of() {
    if constexpr (std::same_as<V, K::PortInUse>) {
        return std::make_tuple(field("role", &V::role), field("port", &V::port),
                               field("by", &V::by), field("holder", &V::holder));
    } else if constexpr (std::same_as<V, K::ReadinessTimeout>) {
        return std::make_tuple(field("check", &V::check), field("elapsed", &V::elapsed),
                               field("last_response", &V::last_response),
                               field("output_tail", &V::output_tail));
    } else if constexpr (std::same_as<V, K::InitFailed> || std::same_as<V, K::InstallFailed>) {
        return std::make_tuple(field("phase", &V::phase), field("exit_code", &V::exit_code),
                               field("output_tail", &V::output_tail));
    } else if constexpr (std::same_as<V, K::BinaryMissing> ||
                         std::same_as<V, K::PrivilegedWriteDenied>) {
        return std::make_tuple(field("path", &V::path));
    } else if constexpr (std::same_as<V, K::ConfigInvalid> || std::same_as<V, K::ExtractionFailed> ||
                         std::same_as<V, K::InvalidStackMembership> ||
                         std::same_as<V, K::SignatureInvalid> || std::same_as<V, K::Other>) {
        return std::make_tuple(field("reason", &V::reason));
    } else if constexpr (std::same_as<V, K::Crashed>) {
        return std::make_tuple(field("exit_code", &V::exit_code), field("signal", &V::signal),
                               field("runtime", &V::runtime),
                               field("output_tail", &V::output_tail));
    } else if constexpr (std::same_as<V, K::DependencyDown>) {
        return std::make_tuple(field("dependency", &V::dependency));
    } else if constexpr (std::same_as<V, K::NetworkFailure>) {
        return std::make_tuple(field("url", &V::url), field("status", &V::status),
                               field("retry_after", &V::retry_after));
    } else if constexpr (std::same_as<V, K::ChecksumMismatch> ||
                         std::same_as<V, K::HelperVersionMismatch>) {
        return std::make_tuple(field("expected", &V::expected), field("actual", &V::actual));
    } else if constexpr (std::same_as<V, K::DependencyCycle>) {
        return std::make_tuple(field("from", &V::from), field("to", &V::to));
    } else if constexpr (std::same_as<V, K::SubdomainTaken>) {
        return std::make_tuple(field("subdomain", &V::subdomain), field("taken_by", &V::taken_by));
    } else if constexpr (std::same_as<V, K::InsufficientDiskSpace>) {
        return std::make_tuple(field("required_bytes", &V::required_bytes),
                               field("available_bytes", &V::available_bytes));
    } else if constexpr (std::same_as<V, K::CodeIdentityRejected>) {
        return std::make_tuple(field("path", &V::path), field("status", &V::status));
    } else if constexpr (std::same_as<V, K::PathTraversal>) {
        return std::make_tuple(field("entry", &V::entry));
    } else if constexpr (std::same_as<V, K::ExitedBeforeReady>) {
        return std::make_tuple(field("exit_code", &V::exit_code), field("signal", &V::signal),
                               field("output_tail", &V::output_tail));
    } else {
        static_assert(std::is_empty_v<V>, "every kind with fields has a field table");
        return std::tuple<>();
    }
}

// Kind names and JSON-RPC codes by ordinal.
constexpr std::array<std::string_view, K::kCount> kKindNames = {
    "PortInUse",          "ReadinessTimeout",      "InitFailed",
    "BinaryMissing",      "ConfigInvalid",         "Crashed",
    "DependencyDown",     "NetworkFailure",        "ChecksumMismatch",
    "ExtractionFailed",   "InstallFailed",         "HelperUnavailable",
    "PrivilegedWriteDenied", "AuthorizationDenied", "HelperVersionMismatch",
    "DependencyCycle",    "SubdomainTaken",        "InvalidStackMembership",
    "InsufficientDiskSpace", "SignatureInvalid",   "CodeIdentityRejected",
    "Other",              "PathTraversal",         "ExitedBeforeReady",
    "HelperNotInstalled", "HelperNotApproved",
};

constexpr std::array<std::int32_t, K::kCount> kKindCodes = {
    -32001, -32002, -32003, -32004, -32005, -32006, -32007, -32008, -32009,
    -32010, -32017, -32011, -32012, -32013, -32016, -32018, -32019, -32026,
    -32020, -32021, -32022, -32099, -32023, -32024, -32025, -32027,
};

template <json::JsonType J, class M>
J write_member(const M& value) {
    if constexpr (std::same_as<M, Uuid>) {
        return J(value.to_string());
    } else {
        return json::write<J>(value);
    }
}

template <json::JsonType J, class V>
J write_fields(const V& v) {
    J out = J::object();
    std::apply(
        [&](const auto&... f) { ((out[std::string(f.name)] = write_member<J>(v.*(f.member))), ...); },
        fields_of<V>());
    return out;
}

template <class M>
auto reader_for() {
    if constexpr (std::same_as<M, Uuid>) {
        return UuidReader{};
    } else {
        return json::Reader<M>{};
    }
}

template <class>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class V, class M>
void add_field(json::Record<V>& record, const Field<V, M>& f) {
    if constexpr (is_optional<M>::value) {
        record.optional(f.name, f.member, reader_for<typename M::value_type>());
    } else {
        record.required(f.name, f.member, reader_for<M>());
    }
}

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, K::Variant>;

template <std::size_t I>
const json::Record<KindAt<I>>& record_of() {
    using V = KindAt<I>;
    static const auto record = [] {
        auto r = json::Record<V>::struct_variant("FailureKind::" + std::string(kKindNames[I]));
        std::apply([&](const auto&... f) { (add_field(r, f), ...); }, fields_of<V>());
        return r;
    }();
    return record;
}

template <std::size_t... I>
json::ExternalEnum<K> build_kind_table(std::index_sequence<I...>) {
    json::ExternalEnum<K> table;
    (
        [&table] {
            using V = KindAt<I>;
            if constexpr (std::is_empty_v<V>) {
                table.unit(kKindNames[I], K(V{}));
            } else {
                table.struct_variant(kKindNames[I],
                                     [](const json::Value& v) -> Result<K, json::DecodeError> {
                                         auto r = read_object_payload(record_of<I>(), v);
                                         if (!r) {
                                             return Err(std::move(r).error());
                                         }
                                         return K(std::move(*r));
                                     });
            }
        }(),
        ...);
    return table;
}

template <class V>
std::string debug_kind(std::string_view name, const V& v) {
    if constexpr (std::is_empty_v<V>) {
        return std::string(name);
    } else {
        std::string out(name);
        out += " {";
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                ((out += (first ? " " : ", "), first = false, out += f.name, out += ": ",
                  out += debug_value(v.*(f.member))),
                 ...);
            },
            fields_of<V>());
        return out + " }";
    }
}

// The snapshot path of a reference stored without one.
std::string rebuilt_snapshot_path(const UnitId& unit, UtcTime captured_at,
                                  std::string_view failure_kind, const Uuid& snapshot_id) {
    return fmt::format("{}/{}/{}--{}--{}.jsonl", unit.to_string(), "snapshots",
                       captured_at.to_basic_seconds(), failure_kind, snapshot_id.to_string());
}

} // namespace

// ---------------------------------------------------------------------------
// WireDuration

WireDuration WireDuration::from_chrono(std::chrono::nanoseconds d) noexcept {
    if (d.count() <= 0) {
        return {};
    }
    const auto n = static_cast<std::uint64_t>(d.count());
    return {n / 1'000'000'000u, static_cast<std::uint32_t>(n % 1'000'000'000u)};
}

std::chrono::nanoseconds WireDuration::to_chrono() const noexcept {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kMax) / 1'000'000'000u;
    if (secs > kMaxSecs) {
        return std::chrono::nanoseconds(kMax);
    }
    const auto whole = static_cast<std::int64_t>(secs) * 1'000'000'000;
    if (kMax - whole < static_cast<std::int64_t>(nanos)) {
        return std::chrono::nanoseconds(kMax);
    }
    return std::chrono::nanoseconds(whole + static_cast<std::int64_t>(nanos));
}

Result<WireDuration, json::DecodeError> decode_json(const json::Value& value,
                                                    json::Tag<WireDuration>) {
    const json::Value* secs_v = nullptr;
    const json::Value* nanos_v = nullptr;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "secs") {
                secs_v = &it.value();
            } else if (it.key() == "nanos") {
                nanos_v = &it.value();
            } else {
                return Err(json::DecodeError::custom("unknown field `" + it.key() +
                                                     "`, expected `secs` or `nanos`"));
            }
        }
        if (secs_v == nullptr) {
            return Err(json::DecodeError::missing_field("secs"));
        }
        if (nanos_v == nullptr) {
            return Err(json::DecodeError::missing_field("nanos"));
        }
    } else if (value.is_array()) {
        if (value.size() != 2) {
            return Err(json::DecodeError::invalid_length(value.size(), "struct Duration with 2 elements"));
        }
        secs_v = &value[0];
        nanos_v = &value[1];
    } else {
        return Err(json::DecodeError::invalid_type(value, "struct Duration"));
    }
    auto secs = json::read_integer<std::uint64_t>(*secs_v);
    if (!secs) {
        return Err(std::move(secs).error());
    }
    auto nanos = json::read_integer<std::uint32_t>(*nanos_v);
    if (!nanos) {
        return Err(std::move(nanos).error());
    }
    const std::uint64_t carry = *nanos / 1'000'000'000u;
    if (*secs > std::numeric_limits<std::uint64_t>::max() - carry) {
        return Err(json::DecodeError::custom("overflow deserializing Duration"));
    }
    return WireDuration{*secs + carry, static_cast<std::uint32_t>(*nanos % 1'000'000'000u)};
}

template <json::JsonType J>
J to_json(const WireDuration& d) {
    J out = J::object();
    out["secs"] = d.secs;
    out["nanos"] = d.nanos;
    return out;
}

template json::Value to_json<json::Value>(const WireDuration&);
template json::OrderedValue to_json<json::OrderedValue>(const WireDuration&);

// ---------------------------------------------------------------------------
// PortHolder

std::string_view variant_name(PortHolderSourceHint hint) noexcept {
    switch (hint) {
    case PortHolderSourceHint::Homebrew: return "Homebrew";
    case PortHolderSourceHint::DockerDesktop: return "DockerDesktop";
    case PortHolderSourceHint::Unknown: break;
    }
    return "Unknown";
}

Result<PortHolderSourceHint, json::DecodeError> decode_json(const json::Value& value,
                                                            json::Tag<PortHolderSourceHint>) {
    static const auto table = json::ExternalEnum<PortHolderSourceHint>()
                                  .unit("Homebrew", PortHolderSourceHint::Homebrew)
                                  .unit("DockerDesktop", PortHolderSourceHint::DockerDesktop)
                                  .unit("Unknown", PortHolderSourceHint::Unknown);
    return table.read(value);
}

template <json::JsonType J>
J to_json(PortHolderSourceHint hint) {
    return J(std::string(variant_name(hint)));
}

template json::Value to_json<json::Value>(PortHolderSourceHint);
template json::OrderedValue to_json<json::OrderedValue>(PortHolderSourceHint);

std::string PortHolder::debug() const {
    return debug_struct("PortHolder", {{"pid", debug_value(pid)},
                                       {"command", debug_value(command)},
                                       {"user", debug_value(user)},
                                       {"source_hint", debug_value(source_hint)}});
}

Result<PortHolder, json::DecodeError> decode_json(const json::Value& value, json::Tag<PortHolder>) {
    static const auto record = json::Record<PortHolder>("PortHolder")
                                   .required("pid", &PortHolder::pid)
                                   .required("command", &PortHolder::command)
                                   .required("user", &PortHolder::user)
                                   .required("source_hint", &PortHolder::source_hint);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const PortHolder& holder) {
    J out = J::object();
    out["pid"] = holder.pid;
    out["command"] = holder.command;
    out["user"] = holder.user;
    out["source_hint"] = json::write<J>(holder.source_hint);
    return out;
}

template json::Value to_json<json::Value>(const PortHolder&);
template json::OrderedValue to_json<json::OrderedValue>(const PortHolder&);

// ---------------------------------------------------------------------------
// FailureKind

FailureKind::FailureKind() : value_(Other{std::string(kUnrecognizedReason)}) {}

FailureKind FailureKind::port_in_use_by(std::string role, std::uint16_t port, UnitId by) {
    return PortInUse{std::move(role), port, by, std::nullopt};
}

FailureKind FailureKind::port_in_use_with_holder(std::string role, std::uint16_t port,
                                                 PortHolder holder) {
    return PortInUse{std::move(role), port, std::nullopt, std::move(holder)};
}

FailureKind FailureKind::crashed(std::int32_t exit_code, WireDuration runtime,
                                 std::string output_tail) {
    return Crashed{exit_code, std::nullopt, runtime, std::move(output_tail)};
}

FailureKind FailureKind::crashed_with_signal(std::int32_t exit_code, std::string signal,
                                             WireDuration runtime, std::string output_tail) {
    return Crashed{exit_code, std::move(signal), runtime, std::move(output_tail)};
}

FailureKind FailureKind::extraction_failed(std::string reason) {
    return ExtractionFailed{std::move(reason)};
}

FailureKind FailureKind::other(std::string reason) { return Other{std::move(reason)}; }

FailureKind FailureKind::wire_fallback() { return Other{std::string(kUnrecognizedReason)}; }

std::int32_t FailureKind::rpc_code() const noexcept { return kKindCodes[value_.index()]; }

std::string_view FailureKind::variant_name() const noexcept { return kKindNames[value_.index()]; }

std::string FailureKind::debug() const {
    return std::visit([this](const auto& v) { return debug_kind(variant_name(), v); }, value_);
}

Result<FailureKind, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<FailureKind>) {
    static const auto table = build_kind_table(std::make_index_sequence<K::kCount>());
    return table.read(value);
}

template <json::JsonType J>
J to_json(const FailureKind& kind) {
    return std::visit(
        [&kind](const auto& v) -> J {
            using V = std::decay_t<decltype(v)>;
            const std::string name(kind.variant_name());
            if constexpr (std::is_empty_v<V>) {
                return J(name);
            } else {
                return json::external_variant<J>(name, write_fields<J>(v));
            }
        },
        kind.variant());
}

template json::Value to_json<json::Value>(const FailureKind&);
template json::OrderedValue to_json<json::OrderedValue>(const FailureKind&);

// ---------------------------------------------------------------------------
// FailureTrigger

std::optional<UnitId> FailureTrigger::upstream_unit() const noexcept {
    if (const auto* u = get_if<UpstreamFailure>()) {
        return u->unit;
    }
    return std::nullopt;
}

std::string FailureTrigger::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<V, SelfFault>) {
                return "SelfFault";
            } else if constexpr (std::same_as<V, UpstreamFailure>) {
                return "UpstreamFailure(" + v.unit.debug() + ")";
            } else if constexpr (std::same_as<V, UserAction>) {
                return "UserAction";
            } else {
                return "Unknown";
            }
        },
        value_);
}

Result<FailureTrigger, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<FailureTrigger>) {
    using T = FailureTrigger;
    static const auto table =
        json::ExternalEnum<T>()
            .unit("SelfFault", T::SelfFault{})
            .newtype("UpstreamFailure",
                     [](const json::Value& v) -> Result<T, json::DecodeError> {
                         auto id = json::read<UnitId>(v);
                         if (!id) {
                             return Err(std::move(id).error());
                         }
                         return T(T::UpstreamFailure{*id});
                     })
            .unit("UserAction", T::UserAction{})
            .unit("Unknown", T::Unknown{});
    return table.read(value);
}

template <json::JsonType J>
J to_json(const FailureTrigger& trigger) {
    if (auto up = trigger.upstream_unit()) {
        return json::external_variant<J>("UpstreamFailure", json::write<J>(*up));
    }
    if (trigger.is<FailureTrigger::SelfFault>()) {
        return J("SelfFault");
    }
    if (trigger.is<FailureTrigger::UserAction>()) {
        return J("UserAction");
    }
    return J("Unknown");
}

template json::Value to_json<json::Value>(const FailureTrigger&);
template json::OrderedValue to_json<json::OrderedValue>(const FailureTrigger&);

// ---------------------------------------------------------------------------
// SnapshotRef

std::string SnapshotRef::debug() const {
    return debug_struct("SnapshotRef", {{"snapshot_id", debug_value(snapshot_id)},
                                        {"unit_id", debug_value(unit_id)},
                                        {"captured_at", debug_value(captured_at)},
                                        {"failure_kind", debug_value(failure_kind)},
                                        {"relative_path", debug_value(relative_path)}});
}

SnapshotRef SnapshotRefRaw::into_ref() && {
    std::string path = relative_path
                           ? std::move(*relative_path)
                           : rebuilt_snapshot_path(unit_id, captured_at, failure_kind, snapshot_id);
    return SnapshotRef{snapshot_id, unit_id, captured_at, std::move(failure_kind), std::move(path)};
}

bool is_safe_snapshot_relative_path(std::string_view path) noexcept {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    // Components are separated by "/"; any ".." component could climb out
    // of the logs directory.
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

Result<SnapshotRefRaw, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<SnapshotRefRaw>) {
    static const auto record =
        json::Record<SnapshotRefRaw>("SnapshotRefRaw")
            .required("snapshot_id", &SnapshotRefRaw::snapshot_id, UuidReader{})
            .required("unit_id", &SnapshotRefRaw::unit_id)
            .required("captured_at", &SnapshotRefRaw::captured_at, read_time)
            .required("failure_kind", &SnapshotRefRaw::failure_kind)
            .optional("relative_path", &SnapshotRefRaw::relative_path);
    return record.read(value);
}

Result<SnapshotRef, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<SnapshotRef>) {
    auto raw = json::read<SnapshotRefRaw>(value);
    if (!raw) {
        return Err(std::move(raw).error());
    }
    SnapshotRef ref = std::move(*raw).into_ref();
    // Consumers join the path to the logs directory; a stored reference
    // must not lead them anywhere else (this also covers a rebuilt path
    // whose kind name holds "/../").
    if (!is_safe_snapshot_relative_path(ref.relative_path)) {
        return Err(json::DecodeError::invalid_value(json::Unexpected::string(ref.relative_path),
                                                    "a relative path inside the logs directory"));
    }
    return ref;
}

template <json::JsonType J>
J to_json(const SnapshotRef& snapshot) {
    J out = J::object();
    out["snapshot_id"] = snapshot.snapshot_id.to_string();
    out["unit_id"] = json::write<J>(snapshot.unit_id);
    out["captured_at"] = snapshot.captured_at.to_rfc3339();
    out["failure_kind"] = snapshot.failure_kind;
    out["relative_path"] = snapshot.relative_path;
    return out;
}

template json::Value to_json<json::Value>(const SnapshotRef&);
template json::OrderedValue to_json<json::OrderedValue>(const SnapshotRef&);

// ---------------------------------------------------------------------------
// UnitFailure

UnitFailure::UnitFailure(FailureKind k)
    : id(Uuid::new_v7()), kind(std::move(k)), occurred_at(UtcTime::now()),
      user_message(render_long(kind)), diagnostic(nullptr) {}

UnitFailure UnitFailure::with_diagnostic(json::Value d) && {
    diagnostic = std::move(d);
    return std::move(*this);
}

UnitFailure UnitFailure::with_remediations(std::vector<Remediation> r) && {
    remediations = std::move(r);
    return std::move(*this);
}

UnitFailure UnitFailure::with_root_cause_snapshot(SnapshotRef snapshot) && {
    root_cause_snapshot = std::move(snapshot);
    return std::move(*this);
}

std::string UnitFailure::debug() const {
    return debug_struct("UnitFailure", {{"id", debug_value(id)},
                                        {"kind", debug_value(kind)},
                                        {"occurred_at", debug_value(occurred_at)},
                                        {"user_message", debug_value(user_message)},
                                        {"diagnostic", debug_value(diagnostic)},
                                        {"log_snapshot", debug_value(log_snapshot)},
                                        {"root_cause_snapshot", debug_value(root_cause_snapshot)},
                                        {"trigger", debug_value(trigger)},
                                        {"remediations", debug_value(remediations)},
                                        {"seen_by_user", debug_value(seen_by_user)}});
}

Result<UnitFailure, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<UnitFailure>) {
    static const auto record =
        json::Record<UnitFailure>("UnitFailure")
            .required("id", &UnitFailure::id, UuidReader{})
            .required("kind", &UnitFailure::kind, persistence::tolerant_field<FailureKind>)
            .required("occurred_at", &UnitFailure::occurred_at, read_time)
            .required("user_message", &UnitFailure::user_message)
            .required("diagnostic", &UnitFailure::diagnostic)
            .optional("log_snapshot", &UnitFailure::log_snapshot)
            .optional("root_cause_snapshot", &UnitFailure::root_cause_snapshot)
            .required("trigger", &UnitFailure::trigger, persistence::tolerant_field<FailureTrigger>)
            .required("remediations", &UnitFailure::remediations)
            .required("seen_by_user", &UnitFailure::seen_by_user);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const UnitFailure& failure) {
    J out = J::object();
    out["id"] = failure.id.to_string();
    out["kind"] = json::write<J>(failure.kind);
    out["occurred_at"] = failure.occurred_at.to_rfc3339();
    out["user_message"] = failure.user_message;
    out["diagnostic"] = json::write<J>(failure.diagnostic);
    out["log_snapshot"] = json::write<J>(failure.log_snapshot);
    out["root_cause_snapshot"] = json::write<J>(failure.root_cause_snapshot);
    out["trigger"] = json::write<J>(failure.trigger);
    out["remediations"] = json::write<J>(failure.remediations);
    out["seen_by_user"] = failure.seen_by_user;
    return out;
}

template json::Value to_json<json::Value>(const UnitFailure&);
template json::OrderedValue to_json<json::OrderedValue>(const UnitFailure&);

// ---------------------------------------------------------------------------
// WireFailureEnvelope and the JSON-RPC error

Result<WireFailureEnvelope, json::DecodeError> decode_json(const json::Value& value,
                                                           json::Tag<WireFailureEnvelope>) {
    static const auto record =
        json::Record<WireFailureEnvelope>("WireFailureEnvelope")
            .required("failure", &WireFailureEnvelope::failure)
            .required("daemon_log_path", &WireFailureEnvelope::daemon_log_path,
                      [](const json::Value& v) -> Result<std::filesystem::path, json::DecodeError> {
                          auto s = json::read_string(v);
                          if (!s) {
                              return Err(std::move(s).error());
                          }
                          return std::filesystem::path(std::move(*s));
                      });
    return record.read(value);
}

template <json::JsonType J>
J to_json(const WireFailureEnvelope& envelope) {
    J out = J::object();
    out["failure"] = json::write<J>(envelope.failure);
    out["daemon_log_path"] = envelope.daemon_log_path.native();
    return out;
}

template json::Value to_json<json::Value>(const WireFailureEnvelope&);
template json::OrderedValue to_json<json::OrderedValue>(const WireFailureEnvelope&);

// ---------------------------------------------------------------------------
// The failure-ledger line

Result<LedgerEntry, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<LedgerEntry>) {
    static const auto record = json::Record<LedgerEntry>("LedgerEntry")
                                   .required("unit_id", &LedgerEntry::unit_id)
                                   .required("failure", &LedgerEntry::failure);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const LedgerEntry& entry) {
    J out = J::object();
    out["unit_id"] = json::write<J>(entry.unit_id);
    out["failure"] = json::write<J>(entry.failure);
    return out;
}

template json::Value to_json<json::Value>(const LedgerEntry&);
template json::OrderedValue to_json<json::OrderedValue>(const LedgerEntry&);

std::string to_ledger_line(const LedgerEntry& entry) {
    return json::to_compact(to_json<json::OrderedValue>(entry));
}

Result<LedgerEntry, json::DecodeError> parse_ledger_line(std::string_view line) {
    auto value = json::parse(line, {json::Duplicates::Reject});
    if (!value) {
        return Err(json::DecodeError::from_parse_error(value.error()));
    }
    return json::read<LedgerEntry>(*value);
}

} // namespace tolvex::units
