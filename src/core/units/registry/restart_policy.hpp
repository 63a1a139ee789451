#pragma once

// The registry's automatic restart decisions.
//
// RestartPolicy counts, per unit, the automatic restart attempts since the
// unit was last forgiven, and decides for each recorded failure whether the
// registry starts the unit again by itself, after which delay, or gives up:
//
//   unit kind               delays of attempt 1, 2, ...   gives up at attempt
//   Project                 0 s, 1 s, 4 s                  4
//   Download, Install       1 s, 4 s                       3
//   HelperBootstrap         never retried                  -
//   every other kind        1 s, 2 s, 4 s, 8 s             5
//
// Failures of the kinds PortInUse, ReadinessTimeout, InitFailed,
// BinaryMissing, ConfigInvalid, DependencyDown, ChecksumMismatch,
// InstallFailed, InsufficientDiskSpace, SignatureInvalid, PathTraversal and
// ExitedBeforeReady are never retried, whatever the unit kind; they leave the
// count alone. A unit that has stayed ready for 30 s (Project) or 60 s (every
// other kind) loses its count at the next tick.
//
// The registry actor owns one policy and is its only caller; nothing here
// blocks, fails, reads a clock or does I/O (instants are passed in). Only the
// counts survive a daemon restart, as the snapshot's "restart_state": an
// object from unit id text to {"counter": u32}, read strictly.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/unit_table.hpp"
#include "core/units/unit.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tolvex::units {

// What the policy makes of one recorded failure.
struct RestartDecision {
    // Start the unit again after `delay`; `attempt` is the attempt just counted.
    struct Retry {
        std::chrono::milliseconds delay{0};
        std::uint32_t attempt = 0;
        friend bool operator==(const Retry&, const Retry&) = default;
    };
    // The kind's limit is reached: the unit is abandoned after `attempts`.
    struct GiveUp {
        std::uint32_t attempts = 0;
        friend bool operator==(const GiveUp&, const GiveUp&) = default;
    };
    // The failure's kind, or the unit's kind, is never retried.
    struct NotRetried {
        std::variant<FailureKind, UnitKind> reason;
        friend bool operator==(const NotRetried&, const NotRetried&) = default;
    };

    std::variant<Retry, GiveUp, NotRetried> value;

    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    friend bool operator==(const RestartDecision&, const RestartDecision&) = default;
};

// One unit's stored restart state: its attempt count.
struct AttemptStateOnDisk {
    std::uint32_t counter = 0;
    friend bool operator==(const AttemptStateOnDisk&, const AttemptStateOnDisk&) = default;
};

// The snapshot's "restart_state" map.
using RestartState = std::map<UnitId, AttemptStateOnDisk>;

// {"counter": n} (or [n]); `counter` is required and must fit in 32 unsigned
// bits; unknown keys are ignored.
Result<AttemptStateOnDisk, json::DecodeError> decode_json(const json::Value& value,
                                                          json::Tag<AttemptStateOnDisk>);
template <json::JsonType J>
J to_json(const AttemptStateOnDisk& state);

// Strict: anything but an object, a key that is not a unit id, or an entry
// that does not read fails the whole map (the snapshot is then undecodable).
Result<RestartState, json::DecodeError> read_restart_state(const json::Value& value);
template <json::JsonType J>
J write_restart_state(const RestartState& state);

class RestartPolicy {
public:
    using Instant = std::chrono::steady_clock::time_point; // rt::MonoTime

    // The empty policy: every unit has count 0.
    RestartPolicy() = default;

    // A policy holding the stored counts, none of them ready.
    static RestartPolicy from_restart_state(const RestartState& state);
    // Every entry's count, for the snapshot.
    RestartState restart_state() const;

    // The decision for a failure of `failure_kind` of `unit`. `unit_kind` is
    // the unit's kind as registered, Service for a unit that is not.
    // NotRetried leaves the unit's entry as it is; otherwise the count rises
    // by one and the ready mark is cleared; GiveUp removes the entry, so a
    // later failure counts from 1 again.
    RestartDecision record_failure(const UnitId& unit, const FailureKind& failure_kind,
                                   UnitKind unit_kind);

    // The unit became ready at `now`. Nothing for a unit without an entry.
    void record_ready(const UnitId& unit, Instant now);
    // The unit stopped being ready (stop, restart, pending or stopped report).
    void record_left_ready(const UnitId& unit);

    // The unit's count; 0 without an entry.
    std::uint32_t attempt_count(const UnitId& unit) const;

    // Drops the unit's entry: a user retry starts counting afresh, and an
    // unregistered unit leaves nothing behind.
    void forget(const UnitId& unit);

    // Forgives every registered unit that has been ready for its kind's
    // stable period at `now` (an earlier `now` counts as no time) and returns
    // their ids in ascending order. Entries of units missing from `units`
    // are left alone.
    std::vector<UnitId> tick(Instant now, const UnitTable& units);

private:
    struct AttemptState {
        std::uint32_t count = 0;
        std::optional<Instant> ready_since;
    };

    std::unordered_map<UnitId, AttemptState> entries_;
};

// Whether failures of this kind are ever retried automatically.
bool is_retried_failure_kind(const FailureKind& kind) noexcept;

// The kind's delays before attempt 1, 2, ... (empty for HelperBootstrap);
// the attempt that reaches size() + 1 gives up.
std::span<const std::chrono::milliseconds> restart_delays(UnitKind kind) noexcept;

// How long a unit of the kind must stay ready to be forgiven.
std::chrono::seconds stable_period(UnitKind kind) noexcept;

} // namespace tolvex::units
