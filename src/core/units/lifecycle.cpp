#include "core/units/lifecycle.hpp"

#include "core/base/enum_names.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <utility>

namespace tolvex::units {

namespace {

constexpr auto kPendingReasonNames = enum_names<PendingReason>({
    {PendingReason::NotStarted, "NotStarted"},
    {PendingReason::NotInstalled, "NotInstalled"},
    {PendingReason::AwaitingHelperApproval, "AwaitingHelperApproval"},
    {PendingReason::Unknown, "Unknown"},
});

constexpr auto kPhaseNames = enum_names<Phase>({
    {Phase::Starting, "Starting"},
    {Phase::Initializing, "Initializing"},
    {Phase::Ready, "Ready"},
    {Phase::Reloading, "Reloading"},
    {Phase::Stopping, "Stopping"},
    {Phase::Unknown, "Unknown"},
});
static_assert(kPhaseNames.size() == kAllPhases.size());

constexpr auto kSignalKindNames = enum_names<SignalKind>({
    {SignalKind::LinkedServiceDown, "LinkedServiceDown"},
    {SignalKind::RecentFlap, "RecentFlap"},
    {SignalKind::UpdateAvailable, "UpdateAvailable"},
    {SignalKind::DnsDown, "DnsDown"},
    {SignalKind::ConfigApplyFailed, "ConfigApplyFailed"},
    {SignalKind::DiskSpaceLow, "DiskSpaceLow"},
    {SignalKind::PersistenceStalled, "PersistenceStalled"},
    {SignalKind::Other, "Other"},
});
static_assert(kSignalKindNames.size() == std::variant_size_v<DegradationSignal::Variant>);

struct TimeReader {
    Result<UtcTime, json::DecodeError> operator()(const json::Value& v) const {
        return read_utc_time(v);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// PendingReason and UnitPending

std::string_view pending_reason_name(PendingReason reason) noexcept {
    return kPendingReasonNames.name_of(reason);
}

Result<PendingReason, json::DecodeError> decode_json(const json::Value& value,
                                                     json::Tag<PendingReason>) {
    auto name = TRY(json::detail::external_identifier(value));
    // A reason added by a newer version: the unit still waits, we just
    // cannot say why.
    return kPendingReasonNames.from_name(name).value_or(PendingReason::Unknown);
}

template <json::JsonType J>
J to_json(PendingReason reason) {
    return J(std::string(pending_reason_name(reason)));
}

template json::Value to_json<json::Value>(PendingReason);
template json::OrderedValue to_json<json::OrderedValue>(PendingReason);

UnitPending UnitPending::with_remediations(std::vector<Remediation> list) && {
    remediations = std::move(list);
    return std::move(*this);
}

Result<UnitPending, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<UnitPending>) {
    static const auto record =
        json::Record<UnitPending>("UnitPending")
            .required("reason", &UnitPending::reason, persistence::tolerant_field<PendingReason>)
            .required("user_message", &UnitPending::user_message)
            .required("remediations", &UnitPending::remediations);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const UnitPending& pending) {
    J out = J::object();
    out["reason"] = json::write<J>(pending.reason);
    out["user_message"] = pending.user_message;
    out["remediations"] = json::write<J>(pending.remediations);
    return out;
}

template json::Value to_json<json::Value>(const UnitPending&);
template json::OrderedValue to_json<json::OrderedValue>(const UnitPending&);

// ---------------------------------------------------------------------------
// Phase and Lifecycle

std::string_view phase_name(Phase phase) noexcept { return kPhaseNames.name_of(phase); }

Result<Phase, json::DecodeError> decode_json(const json::Value& value, json::Tag<Phase>) {
    auto name = TRY(json::detail::external_identifier(value));
    return kPhaseNames.from_name(name).value_or(Phase::Unknown);
}

template <json::JsonType J>
J to_json(Phase phase) {
    return J(std::string(phase_name(phase)));
}

template json::Value to_json<json::Value>(Phase);
template json::OrderedValue to_json<json::OrderedValue>(Phase);

std::string_view Lifecycle::variant_name() const noexcept {
    static constexpr std::string_view kNames[] = {"Pending", "Active",    "Idle",
                                                  "Failed",  "Abandoned", "Unknown"};
    return kNames[value_.index()];
}

namespace {

template <class V>
Result<Lifecycle, json::DecodeError> read_lifecycle_payload(const json::Record<V>& record,
                                                            const json::Value& value) {
    auto v = TRY(record.read(value));
    return Lifecycle(std::move(v));
}

} // namespace

Result<Lifecycle, json::DecodeError> decode_json(const json::Value& value, json::Tag<Lifecycle>) {
    static const auto active = json::Record<Lifecycle::Active>::struct_variant("Lifecycle::Active")
                                   .required("phase", &Lifecycle::Active::phase)
                                   .required("since", &Lifecycle::Active::since, TimeReader{})
                                   .required("restarts", &Lifecycle::Active::restarts);
    static const auto abandoned =
        json::Record<Lifecycle::Abandoned>::struct_variant("Lifecycle::Abandoned")
            .required("last_failure", &Lifecycle::Abandoned::last_failure)
            .required("total_attempts", &Lifecycle::Abandoned::total_attempts);
    static const auto reader =
        json::ExternalEnum<Lifecycle>()
            .newtype("Pending",
                     [](const json::Value& v) -> Result<Lifecycle, json::DecodeError> {
                         return Lifecycle::pending(TRY(json::read<UnitPending>(v)));
                     })
            .struct_variant("Active",
                            [](const json::Value& v) { return read_lifecycle_payload(active, v); })
            .unit("Idle", Lifecycle::idle())
            .newtype("Failed",
                     [](const json::Value& v) -> Result<Lifecycle, json::DecodeError> {
                         return Lifecycle::failed(TRY(json::read<UnitFailure>(v)));
                     })
            .struct_variant("Abandoned",
                            [](const json::Value& v) { return read_lifecycle_payload(abandoned, v); })
            .unit("Unknown", Lifecycle::unknown());
    return reader.read(value);
}

template <json::JsonType J>
J to_json(const Lifecycle& lifecycle) {
    return std::visit(
        [](const auto& v) -> J {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<V, Lifecycle::Pending>) {
                return json::external_variant<J>("Pending", to_json<J>(v.pending));
            } else if constexpr (std::same_as<V, Lifecycle::Active>) {
                J inner = J::object();
                inner["phase"] = to_json<J>(v.phase);
                inner["since"] = v.since.to_rfc3339();
                inner["restarts"] = v.restarts;
                return json::external_variant<J>("Active", std::move(inner));
            } else if constexpr (std::same_as<V, Lifecycle::Idle>) {
                return J("Idle");
            } else if constexpr (std::same_as<V, Lifecycle::Failed>) {
                return json::external_variant<J>("Failed", json::write<J>(v.failure));
            } else if constexpr (std::same_as<V, Lifecycle::Abandoned>) {
                J inner = J::object();
                inner["last_failure"] = json::write<J>(v.last_failure);
                inner["total_attempts"] = v.total_attempts;
                return json::external_variant<J>("Abandoned", std::move(inner));
            } else {
                return J("Unknown");
            }
        },
        lifecycle.variant());
}

template json::Value to_json<json::Value>(const Lifecycle&);
template json::OrderedValue to_json<json::OrderedValue>(const Lifecycle&);

// ---------------------------------------------------------------------------
// DegradationSignal

std::string_view signal_kind_name(SignalKind kind) noexcept {
    return kSignalKindNames.name_of(kind);
}

std::optional<UnitId> DegradationSignal::unit_id() const noexcept {
    if (const auto* s = get_if<LinkedServiceDown>()) {
        return s->service;
    }
    if (const auto* s = get_if<DnsDown>()) {
        return s->dns_unit_id;
    }
    return std::nullopt;
}

namespace {

template <class V>
auto signal_payload(const json::Record<V>& record) {
    return [&record](const json::Value& v) -> Result<DegradationSignal, json::DecodeError> {
        auto s = TRY(record.read(v));
        return DegradationSignal(std::move(s));
    };
}

} // namespace

Result<DegradationSignal, json::DecodeError> decode_json(const json::Value& value,
                                                         json::Tag<DegradationSignal>) {
    using S = DegradationSignal;
    static const auto linked = json::Record<S::LinkedServiceDown>::struct_variant(
                                   "DegradationSignal::LinkedServiceDown")
                                   .required("service", &S::LinkedServiceDown::service);
    static const auto flap =
        json::Record<S::RecentFlap>::struct_variant("DegradationSignal::RecentFlap")
            .required("flaps", &S::RecentFlap::flaps)
            .required("window", &S::RecentFlap::window);
    static const auto update =
        json::Record<S::UpdateAvailable>::struct_variant("DegradationSignal::UpdateAvailable")
            .required("new_version", &S::UpdateAvailable::new_version);
    static const auto dns = json::Record<S::DnsDown>::struct_variant("DegradationSignal::DnsDown")
                                .required("dns_unit_id", &S::DnsDown::dns_unit_id);
    static const auto config =
        json::Record<S::ConfigApplyFailed>::struct_variant("DegradationSignal::ConfigApplyFailed")
            .required("attempted_at", &S::ConfigApplyFailed::attempted_at, TimeReader{})
            .required("reason", &S::ConfigApplyFailed::reason)
            .required("last_good_at", &S::ConfigApplyFailed::last_good_at, TimeReader{});
    static const auto disk =
        json::Record<S::DiskSpaceLow>::struct_variant("DegradationSignal::DiskSpaceLow")
            .required("available_bytes", &S::DiskSpaceLow::available_bytes)
            .required("threshold_bytes", &S::DiskSpaceLow::threshold_bytes);
    static const auto stalled =
        json::Record<S::PersistenceStalled>::struct_variant("DegradationSignal::PersistenceStalled")
            .required("since", &S::PersistenceStalled::since, TimeReader{});
    static const auto other = json::Record<S::Other>::struct_variant("DegradationSignal::Other")
                                  .required("reason", &S::Other::reason);
    static const auto reader = json::ExternalEnum<DegradationSignal>()
                                   .struct_variant("LinkedServiceDown", signal_payload(linked))
                                   .struct_variant("RecentFlap", signal_payload(flap))
                                   .struct_variant("UpdateAvailable", signal_payload(update))
                                   .struct_variant("DnsDown", signal_payload(dns))
                                   .struct_variant("ConfigApplyFailed", signal_payload(config))
                                   .struct_variant("DiskSpaceLow", signal_payload(disk))
                                   .struct_variant("PersistenceStalled", signal_payload(stalled))
                                   .struct_variant("Other", signal_payload(other));
    return reader.read(value);
}

template <json::JsonType J>
J to_json(const DegradationSignal& signal) {
    J inner = J::object();
    std::visit(
        [&inner](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            using S = DegradationSignal;
            if constexpr (std::same_as<V, S::LinkedServiceDown>) {
                inner["service"] = v.service.to_string();
            } else if constexpr (std::same_as<V, S::RecentFlap>) {
                inner["flaps"] = v.flaps;
                inner["window"] = json::write<J>(v.window);
            } else if constexpr (std::same_as<V, S::UpdateAvailable>) {
                inner["new_version"] = v.new_version;
            } else if constexpr (std::same_as<V, S::DnsDown>) {
                inner["dns_unit_id"] = v.dns_unit_id.to_string();
            } else if constexpr (std::same_as<V, S::ConfigApplyFailed>) {
                inner["attempted_at"] = v.attempted_at.to_rfc3339();
                inner["reason"] = v.reason;
                inner["last_good_at"] = v.last_good_at.to_rfc3339();
            } else if constexpr (std::same_as<V, S::DiskSpaceLow>) {
                inner["available_bytes"] = v.available_bytes;
                inner["threshold_bytes"] = v.threshold_bytes;
            } else if constexpr (std::same_as<V, S::PersistenceStalled>) {
                inner["since"] = v.since.to_rfc3339();
            } else {
                inner["reason"] = v.reason;
            }
        },
        signal.variant());
    return json::external_variant<J>(signal_kind_name(signal.kind()), std::move(inner));
}

template json::Value to_json<json::Value>(const DegradationSignal&);
template json::OrderedValue to_json<json::OrderedValue>(const DegradationSignal&);

// ---------------------------------------------------------------------------
// Health

namespace {

bool any_of_kind(const std::vector<DegradationSignal>& list, SignalKind kind) {
    return std::any_of(list.begin(), list.end(),
                       [kind](const DegradationSignal& s) { return s.kind() == kind; });
}

// Signals that describe the running process or the machine at this moment
// (flapping, disk space, stalled writes) mean nothing after a restart.
bool survives_restart(const DegradationSignal& s) {
    switch (s.kind()) {
    case SignalKind::RecentFlap:
    case SignalKind::DiskSpaceLow:
    case SignalKind::PersistenceStalled:
        return false;
    case SignalKind::LinkedServiceDown:
    case SignalKind::UpdateAvailable:
    case SignalKind::DnsDown:
    case SignalKind::ConfigApplyFailed:
    case SignalKind::Other:
        break;
    }
    return true;
}

template <class Pred>
Health without_where(const Health& health, Pred removes) {
    if (const auto* d = health.get_if<Health::Degraded>()) {
        std::vector<DegradationSignal> kept;
        for (const auto& s : d->signals) {
            if (!removes(s)) {
                kept.push_back(s);
            }
        }
        if (kept.empty()) {
            return Health::nominal();
        }
        return Health::degraded(std::move(kept));
    }
    if (const auto* c = health.get_if<Health::Critical>()) {
        std::vector<DegradationSignal> extras;
        for (const auto& s : c->extras) {
            if (!removes(s)) {
                extras.push_back(s);
            }
        }
        if (removes(c->signal)) {
            if (extras.empty()) {
                return Health::nominal();
            }
            return Health::degraded(std::move(extras));
        }
        return Health::critical(c->signal, std::move(extras));
    }
    return health;
}

} // namespace

Health Health::with_signal(DegradationSignal signal) const {
    if (const auto* d = get_if<Degraded>()) {
        if (any_of_kind(d->signals, signal.kind())) {
            return *this;
        }
        auto signals = d->signals;
        signals.push_back(std::move(signal));
        return degraded(std::move(signals));
    }
    if (const auto* c = get_if<Critical>()) {
        if (c->signal.kind() == signal.kind() || any_of_kind(c->extras, signal.kind())) {
            return *this;
        }
        auto extras = c->extras;
        extras.push_back(std::move(signal));
        return critical(c->signal, std::move(extras));
    }
    return degraded({std::move(signal)});
}

Health Health::without_signal(SignalKind kind) const {
    return without_where(*this, [kind](const DegradationSignal& s) { return s.kind() == kind; });
}

Health Health::without_signal_matching(SignalKind kind, const UnitId& unit) const {
    return without_where(*this, [kind, &unit](const DegradationSignal& s) {
        return s.kind() == kind && s.unit_id() == unit;
    });
}

Health Health::filter_lifecycle_survivors() const {
    std::vector<DegradationSignal> kept;
    if (const auto* d = get_if<Degraded>()) {
        for (const auto& s : d->signals) {
            if (survives_restart(s)) {
                kept.push_back(s);
            }
        }
    } else if (const auto* c = get_if<Critical>()) {
        if (survives_restart(c->signal)) {
            kept.push_back(c->signal);
        }
        for (const auto& s : c->extras) {
            if (survives_restart(s)) {
                kept.push_back(s);
            }
        }
    }
    if (kept.empty()) {
        return unknown();
    }
    return degraded(std::move(kept));
}

bool Health::has_signal(SignalKind kind) const noexcept {
    if (const auto* d = get_if<Degraded>()) {
        return any_of_kind(d->signals, kind);
    }
    if (const auto* c = get_if<Critical>()) {
        return c->signal.kind() == kind || any_of_kind(c->extras, kind);
    }
    return false;
}

std::string_view Health::variant_name() const noexcept {
    static constexpr std::string_view kNames[] = {"Unknown", "Nominal", "Degraded", "Critical"};
    return kNames[value_.index()];
}

Result<Health, json::DecodeError> decode_json(const json::Value& value, json::Tag<Health>) {
    static const auto degraded =
        json::Record<Health::Degraded>::struct_variant("Health::Degraded")
            .required("signals", &Health::Degraded::signals,
                      persistence::tolerant_vec<DegradationSignal>);
    static const auto critical =
        json::Record<Health::Critical>::struct_variant("Health::Critical")
            .required("signal", &Health::Critical::signal,
                      persistence::tolerant_field<DegradationSignal>)
            // Absent means no extras; null is refused like any other non-list.
            .defaulted("extras", &Health::Critical::extras,
                       persistence::tolerant_vec<DegradationSignal>);
    static const auto reader =
        json::ExternalEnum<Health>()
            .unit("Unknown", Health::unknown())
            .unit("Nominal", Health::nominal())
            .struct_variant("Degraded",
                            [](const json::Value& v) -> Result<Health, json::DecodeError> {
                                return Health(TRY(degraded.read(v)));
                            })
            .struct_variant("Critical",
                            [](const json::Value& v) -> Result<Health, json::DecodeError> {
                                return Health(TRY(critical.read(v)));
                            });
    return reader.read(value);
}

template <json::JsonType J>
J to_json(const Health& health) {
    if (const auto* d = health.get_if<Health::Degraded>()) {
        J inner = J::object();
        inner["signals"] = json::write<J>(d->signals);
        return json::external_variant<J>("Degraded", std::move(inner));
    }
    if (const auto* c = health.get_if<Health::Critical>()) {
        J inner = J::object();
        inner["signal"] = to_json<J>(c->signal);
        if (!c->extras.empty()) {
            inner["extras"] = json::write<J>(c->extras);
        }
        return json::external_variant<J>("Critical", std::move(inner));
    }
    return J(std::string(health.variant_name()));
}

template json::Value to_json<json::Value>(const Health&);
template json::OrderedValue to_json<json::OrderedValue>(const Health&);

Lifecycle::Lifecycle(const Lifecycle&) = default;
Lifecycle::Lifecycle(Lifecycle&&) noexcept = default;
Lifecycle& Lifecycle::operator=(const Lifecycle&) = default;
Lifecycle& Lifecycle::operator=(Lifecycle&&) noexcept = default;
Lifecycle::~Lifecycle() = default;
bool operator==(const Lifecycle& a, const Lifecycle& b) { return a.value_ == b.value_; }

bool serves(const Lifecycle& lifecycle) noexcept {
    const auto* active = lifecycle.get_if<Lifecycle::Active>();
    return active != nullptr && (active->phase == Phase::Ready || active->phase == Phase::Reloading);
}

DegradationSignal::DegradationSignal(const DegradationSignal&) = default;
DegradationSignal::DegradationSignal(DegradationSignal&&) noexcept = default;
DegradationSignal& DegradationSignal::operator=(const DegradationSignal&) = default;
DegradationSignal& DegradationSignal::operator=(DegradationSignal&&) noexcept = default;
DegradationSignal::~DegradationSignal() = default;
bool operator==(const DegradationSignal& a, const DegradationSignal& b) { return a.value_ == b.value_; }

Health::Health(const Health&) = default;
Health::Health(Health&&) noexcept = default;
Health& Health::operator=(const Health&) = default;
Health& Health::operator=(Health&&) noexcept = default;
Health::~Health() = default;
bool operator==(const Health& a, const Health& b) { return a.value_ == b.value_; }

} // namespace tolvex::units
