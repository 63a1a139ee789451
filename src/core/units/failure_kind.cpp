#include "core/units/failure_kind.hpp"

#include "core/base/enum_names.hpp"
#include "core/units/record_forms.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tolvex::units {

namespace {

using K = FailureKind;
using detail::debug_struct;
using detail::debug_value;
using detail::read_object_payload;
using detail::UuidReader;

constexpr auto kSourceHintNames = enum_names<PortHolderSourceHint>({
    {PortHolderSourceHint::Homebrew, "Homebrew"},
    {PortHolderSourceHint::DockerDesktop, "DockerDesktop"},
    {PortHolderSourceHint::Unknown, "Unknown"},
});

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
    return kSourceHintNames.name_of(hint);
}

Result<PortHolderSourceHint, json::DecodeError> decode_json(const json::Value& value,
                                                            json::Tag<PortHolderSourceHint>) {
    static const auto table = [] {
        json::ExternalEnum<PortHolderSourceHint> t;
        for (const auto& [hint, name] : kSourceHintNames) {
            t.unit(name, hint);
        }
        return t;
    }();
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

template <class V>
FailureKind::FailureKind(V v)
    requires(tolvex::detail::is_variant_alternative<V, Variant>)
    : value_(std::move(v)) {}

// One line per alternative of FailureKind::Variant; a kind missing here fails
// to link wherever it is built.
template FailureKind::FailureKind(PortInUse);
template FailureKind::FailureKind(ReadinessTimeout);
template FailureKind::FailureKind(InitFailed);
template FailureKind::FailureKind(BinaryMissing);
template FailureKind::FailureKind(ConfigInvalid);
template FailureKind::FailureKind(Crashed);
template FailureKind::FailureKind(DependencyDown);
template FailureKind::FailureKind(NetworkFailure);
template FailureKind::FailureKind(ChecksumMismatch);
template FailureKind::FailureKind(ExtractionFailed);
template FailureKind::FailureKind(InstallFailed);
template FailureKind::FailureKind(HelperUnavailable);
template FailureKind::FailureKind(PrivilegedWriteDenied);
template FailureKind::FailureKind(AuthorizationDenied);
template FailureKind::FailureKind(HelperVersionMismatch);
template FailureKind::FailureKind(DependencyCycle);
template FailureKind::FailureKind(SubdomainTaken);
template FailureKind::FailureKind(InvalidStackMembership);
template FailureKind::FailureKind(InsufficientDiskSpace);
template FailureKind::FailureKind(SignatureInvalid);
template FailureKind::FailureKind(CodeIdentityRejected);
template FailureKind::FailureKind(Other);
template FailureKind::FailureKind(PathTraversal);
template FailureKind::FailureKind(ExitedBeforeReady);
template FailureKind::FailureKind(HelperNotInstalled);
template FailureKind::FailureKind(HelperNotApproved);
FailureKind::FailureKind(const FailureKind&) = default;
FailureKind::FailureKind(FailureKind&&) noexcept = default;
FailureKind& FailureKind::operator=(const FailureKind&) = default;
FailureKind& FailureKind::operator=(FailureKind&&) noexcept = default;
FailureKind::~FailureKind() = default;

bool operator==(const FailureKind& a, const FailureKind& b) { return a.value_ == b.value_; }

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

} // namespace tolvex::units
