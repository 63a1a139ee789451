#pragma once

// Where a unit stands in its run cycle (Lifecycle, Phase, the pending record)
// and how well it is doing (Health and its DegradationSignals).
//
// The registry is the only code that changes a unit's lifecycle or health;
// everybody else reads them inside unit records, events, listing rows and
// stack members. These are plain values: copies are deep, nothing is shared.
//
// JSON forms (externally tagged; records written field by field keep the
// order below, values built as generic JSON have sorted keys):
//   PendingReason "NotStarted" | "NotInstalled" | "AwaitingHelperApproval" | "Unknown"
//   UnitPending   {"reason", "user_message", "remediations"}
//   Phase         "Starting" | "Initializing" | "Ready" | "Reloading" | "Stopping" | "Unknown"
//   Lifecycle     "Idle" | "Unknown" | {"Pending": UnitPending} | {"Failed": UnitFailure}
//                 | {"Active": {"phase", "since", "restarts"}}
//                 | {"Abandoned": {"last_failure", "total_attempts"}}
//   Health        "Unknown" | "Nominal" | {"Degraded": {"signals": [...]}}
//                 | {"Critical": {"signal": ..., "extras": [...]}} ("extras" left
//                 out when empty)
//   DegradationSignal {"DiskSpaceLow": {"available_bytes": 1, "threshold_bytes": 2}} ...
//
// Readers (decode_json hooks) are strict; records that embed a lifecycle,
// health, signal or pending reason read it through persistence::tolerant_field,
// whose fallbacks are declared at the end of this header.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/persistence/tolerant.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/remediation.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::units {

// read_utc_time, the reader of the date-times below, is declared with the
// failure record (failure_record.hpp).

// ---------------------------------------------------------------------------
// Pending state

enum class PendingReason { NotStarted, NotInstalled, AwaitingHelperApproval, Unknown };

// "NotStarted", ... (the JSON name).
std::string_view pending_reason_name(PendingReason reason) noexcept;

// A string (or {name: null}) matched exactly against the three known names;
// every other name, "Unknown" included, is Unknown. Other JSON values fail.
Result<PendingReason, json::DecodeError> decode_json(const json::Value& value,
                                                     json::Tag<PendingReason>);
template <json::JsonType J>
J to_json(PendingReason reason);

// Why a registered unit is not running yet, one sentence for the user and the
// fixes offered for it, in display order.
struct UnitPending {
    PendingReason reason = PendingReason::NotStarted;
    std::string user_message = "Not started yet.";
    std::vector<Remediation> remediations;

    // Replaces the whole remediation list (the old entries are discarded).
    UnitPending with_remediations(std::vector<Remediation> list) &&;

    friend bool operator==(const UnitPending&, const UnitPending&) = default;
};

// All three keys required ("struct UnitPending", positional form of three
// values); "reason" tolerant, "remediations" strict (one bad entry fails the
// record).
Result<UnitPending, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<UnitPending>);
template <json::JsonType J>
J to_json(const UnitPending& pending);

// ---------------------------------------------------------------------------
// Lifecycle

enum class Phase { Starting, Initializing, Ready, Reloading, Stopping, Unknown };

inline constexpr std::array<Phase, 6> kAllPhases = {
    Phase::Starting, Phase::Initializing, Phase::Ready,
    Phase::Reloading, Phase::Stopping,    Phase::Unknown,
};

std::string_view phase_name(Phase phase) noexcept;

// A string (or {name: null}); a name outside the six reads as Unknown.
Result<Phase, json::DecodeError> decode_json(const json::Value& value, json::Tag<Phase>);
template <json::JsonType J>
J to_json(Phase phase);

class Lifecycle {
public:
    // Registered, not running yet.
    struct Pending {
        UnitPending pending;
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    // Being run.
    struct Active {
        Phase phase = Phase::Starting;
        // When the registry put the unit into this phase.
        UtcTime since;
        // The restart policy's failure count when the phase began.
        std::uint32_t restarts = 0;
        friend bool operator==(const Active&, const Active&) = default;
    };
    // Stopped.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // The last run or start failed.
    struct Failed {
        UnitFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The restart policy gave up.
    struct Abandoned {
        UnitFailure last_failure;
        // The failure count when the policy gave up, this failure included.
        std::uint32_t total_attempts = 0;
        friend bool operator==(const Abandoned&, const Abandoned&) = default;
    };
    // A lifecycle that could not be read.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    // Alternatives in declaration order: index() is the variant index.
    using Variant = std::variant<Pending, Active, Idle, Failed, Abandoned, Unknown>;

    // Unknown.
    Lifecycle() : value_(Unknown{}) {}
    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, Lifecycle> &&
                 std::constructible_from<Variant, V &&>)
    Lifecycle(V&& v) // NOLINT(google-explicit-constructor): each variant is a Lifecycle
        : value_(std::forward<V>(v)) {}

    static Lifecycle pending(UnitPending p) { return Pending{std::move(p)}; }
    static Lifecycle active(Phase phase, UtcTime since, std::uint32_t restarts) {
        return Active{phase, since, restarts};
    }
    static Lifecycle idle() { return Idle{}; }
    static Lifecycle failed(UnitFailure f) { return Failed{std::move(f)}; }
    static Lifecycle abandoned(UnitFailure f, std::uint32_t total_attempts) {
        return Abandoned{std::move(f), total_attempts};
    }
    static Lifecycle unknown() { return Unknown{}; }

    const Variant& variant() const noexcept { return value_; }
    Variant& variant() noexcept { return value_; }
    std::size_t index() const noexcept { return value_.index(); }

    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }
    template <class V>
    V* get_if() noexcept {
        return std::get_if<V>(&value_);
    }

    // "Pending", "Active", "Idle", "Failed", "Abandoned", "Unknown".
    std::string_view variant_name() const noexcept;

    // Defined out of line: the variant's machinery is compiled once.
    Lifecycle(const Lifecycle&);
    Lifecycle(Lifecycle&&) noexcept;
    Lifecycle& operator=(const Lifecycle&);
    Lifecycle& operator=(Lifecycle&&) noexcept;
    ~Lifecycle();
    friend bool operator==(const Lifecycle&, const Lifecycle&);

private:
    Variant value_;
};

// Whether a unit in this lifecycle serves now: running and ready, or
// reloading (it keeps serving what it had). Starting, it does not answer yet.
bool serves(const Lifecycle& lifecycle) noexcept;

// Strict: any defect fails (see the header comment for the forms).
Result<Lifecycle, json::DecodeError> decode_json(const json::Value& value, json::Tag<Lifecycle>);
template <json::JsonType J>
J to_json(const Lifecycle& lifecycle);

// ---------------------------------------------------------------------------
// Health

// The kind of a signal: its variant alone, without field values.
enum class SignalKind {
    LinkedServiceDown,
    RecentFlap,
    UpdateAvailable,
    DnsDown,
    ConfigApplyFailed,
    DiskSpaceLow,
    PersistenceStalled,
    Other,
};

std::string_view signal_kind_name(SignalKind kind) noexcept;

// One condition that makes a unit work less than fully.
class DegradationSignal {
public:
    // A unit this one depends on is down.
    struct LinkedServiceDown {
        UnitId service;
        friend bool operator==(const LinkedServiceDown&, const LinkedServiceDown&) = default;
    };
    // The unit flapped `flaps` times within `window`.
    struct RecentFlap {
        std::uint32_t flaps = 0;
        WireDuration window;
        friend bool operator==(const RecentFlap&, const RecentFlap&) = default;
    };
    struct UpdateAvailable {
        std::string new_version;
        friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
    };
    // The DNS unit is down.
    struct DnsDown {
        UnitId dns_unit_id;
        friend bool operator==(const DnsDown&, const DnsDown&) = default;
    };
    // A new configuration was rejected; the last good one stays in force.
    struct ConfigApplyFailed {
        UtcTime attempted_at;
        std::string reason;
        UtcTime last_good_at;
        friend bool operator==(const ConfigApplyFailed&, const ConfigApplyFailed&) = default;
    };
    struct DiskSpaceLow {
        std::uint64_t available_bytes = 0;
        std::uint64_t threshold_bytes = 0;
        friend bool operator==(const DiskSpaceLow&, const DiskSpaceLow&) = default;
    };
    // Durable writes have been failing since `since`.
    struct PersistenceStalled {
        UtcTime since;
        friend bool operator==(const PersistenceStalled&, const PersistenceStalled&) = default;
    };
    // A signal this version cannot read.
    struct Other {
        std::string reason;
        friend bool operator==(const Other&, const Other&) = default;
    };

    // Alternatives in the order of SignalKind.
    using Variant = std::variant<LinkedServiceDown, RecentFlap, UpdateAvailable, DnsDown,
                                 ConfigApplyFailed, DiskSpaceLow, PersistenceStalled, Other>;

    static constexpr std::string_view kUnrecognizedReason = "unrecognized signal from a newer Tolvex";

    // The fallback signal.
    DegradationSignal() : value_(Other{std::string(kUnrecognizedReason)}) {}
    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, DegradationSignal> &&
                 std::constructible_from<Variant, V &&>)
    DegradationSignal(V&& v) // NOLINT(google-explicit-constructor): each variant is a signal
        : value_(std::forward<V>(v)) {}

    // Other{"unrecognized signal from a newer Tolvex"}.
    static DegradationSignal wire_fallback() { return DegradationSignal(); }

    SignalKind kind() const noexcept { return static_cast<SignalKind>(value_.index()); }
    // The unit the signal names: `service` of LinkedServiceDown, `dns_unit_id`
    // of DnsDown; none for every other variant.
    std::optional<UnitId> unit_id() const noexcept;

    const Variant& variant() const noexcept { return value_; }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }

    // Defined out of line: the variant's machinery is compiled once.
    DegradationSignal(const DegradationSignal&);
    DegradationSignal(DegradationSignal&&) noexcept;
    DegradationSignal& operator=(const DegradationSignal&);
    DegradationSignal& operator=(DegradationSignal&&) noexcept;
    ~DegradationSignal();
    friend bool operator==(const DegradationSignal&, const DegradationSignal&);

private:
    Variant value_;
};

// A one-key object {Variant: {fields}}, every field required.
Result<DegradationSignal, json::DecodeError> decode_json(const json::Value& value,
                                                         json::Tag<DegradationSignal>);
template <json::JsonType J>
J to_json(const DegradationSignal& signal);

class Health {
public:
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct Nominal {
        friend bool operator==(const Nominal&, const Nominal&) = default;
    };
    struct Degraded {
        // Never empty when made by the operations below.
        std::vector<DegradationSignal> signals;
        friend bool operator==(const Degraded&, const Degraded&) = default;
    };
    struct Critical {
        // The condition that makes the health critical.
        DegradationSignal signal;
        std::vector<DegradationSignal> extras;
        friend bool operator==(const Critical&, const Critical&) = default;
    };

    using Variant = std::variant<Unknown, Nominal, Degraded, Critical>;

    // Unknown.
    Health() : value_(Unknown{}) {}
    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, Health> &&
                 std::constructible_from<Variant, V &&>)
    Health(V&& v) // NOLINT(google-explicit-constructor): each variant is a Health
        : value_(std::forward<V>(v)) {}

    static Health unknown() { return Unknown{}; }
    static Health nominal() { return Nominal{}; }
    static Health degraded(std::vector<DegradationSignal> signals) {
        return Degraded{std::move(signals)};
    }
    static Health critical(DegradationSignal signal, std::vector<DegradationSignal> extras = {}) {
        return Critical{std::move(signal), std::move(extras)};
    }
    static Health wire_fallback() { return Unknown{}; }

    // Adds `signal` unless a signal of its kind is present (the first signal
    // of a kind wins). Unknown/Nominal become Degraded; Critical grows its
    // extras and stays Critical.
    Health with_signal(DegradationSignal signal) const;
    // Removes every signal of `kind`. Degraded left empty is Nominal; a
    // Critical that loses its main signal becomes Degraded with its extras,
    // or Nominal.
    Health without_signal(SignalKind kind) const;
    // As without_signal, but only signals of `kind` naming `unit` (only
    // LinkedServiceDown and DnsDown name a unit).
    Health without_signal_matching(SignalKind kind, const UnitId& unit) const;
    // Keeps only the signals that outlive a daemon restart (all but
    // RecentFlap, DiskSpaceLow and PersistenceStalled); the result is Degraded
    // with the survivors in order, or Unknown when none survive.
    Health filter_lifecycle_survivors() const;

    // Whether a signal of `kind` is present (main signal or extra).
    bool has_signal(SignalKind kind) const noexcept;

    const Variant& variant() const noexcept { return value_; }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }

    // "Unknown", "Nominal", "Degraded", "Critical".
    std::string_view variant_name() const noexcept;

    // Defined out of line: the variant's machinery is compiled once.
    Health(const Health&);
    Health(Health&&) noexcept;
    Health& operator=(const Health&);
    Health& operator=(Health&&) noexcept;
    ~Health();
    friend bool operator==(const Health&, const Health&);

private:
    Variant value_;
};

// Strict on the health itself; "signals" and "extras" drop entries that do
// not read, "signal" falls back to Other.
Result<Health, json::DecodeError> decode_json(const json::Value& value, json::Tag<Health>);
template <json::JsonType J>
J to_json(const Health& health);

} // namespace tolvex::units

template <>
struct tolvex::persistence::WireFallback<tolvex::units::PendingReason> {
    static tolvex::units::PendingReason wire_fallback() {
        return tolvex::units::PendingReason::Unknown;
    }
};

template <>
struct tolvex::persistence::WireFallback<tolvex::units::Lifecycle> {
    static tolvex::units::Lifecycle wire_fallback() { return tolvex::units::Lifecycle::unknown(); }
};

template <>
struct tolvex::persistence::WireFallback<tolvex::units::DegradationSignal> {
    static tolvex::units::DegradationSignal wire_fallback() {
        return tolvex::units::DegradationSignal::wire_fallback();
    }
};

template <>
struct tolvex::persistence::WireFallback<tolvex::units::Health> {
    static tolvex::units::Health wire_fallback() { return tolvex::units::Health::unknown(); }
};
