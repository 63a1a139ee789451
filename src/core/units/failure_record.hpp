#pragma once

// The failure record of a unit: UnitFailure, what set it off
// (FailureTrigger), the log snapshots it points to (SnapshotRef) and the
// data of a JSON-RPC error that carries it (WireFailureEnvelope).
//
// JSON forms (every key is always written, absent options as null):
//   UnitFailure   {"id", "kind", "occurred_at", "user_message", "diagnostic",
//                  "log_snapshot", "root_cause_snapshot", "trigger",
//                  "remediations", "seen_by_user"}
//   FailureTrigger "SelfFault" | "UserAction" | "Unknown" | {"UpstreamFailure": "<uuid>"}
//   SnapshotRef   {"snapshot_id", "unit_id", "captured_at", "failure_kind", "relative_path"}
// to_json<json::OrderedValue> keeps this declaration order (the ledger line,
// the registry document); to_json<json::Value> has sorted keys (events, RPC).
//
// Reading (decode_json hooks, from a parsed value): records also accept the
// positional array form; unknown keys are skipped; "kind" and "trigger" of a
// failure are read tolerantly (an undecodable kind becomes
// Other{"unrecognized failure kind from a newer Tolvex"}, a trigger Unknown),
// so that records written by a newer version survive; every other member is
// strict.
//
// Every type here is a plain value: copies are deep, nothing is shared, no
// locks.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/persistence/tolerant.hpp"
#include "core/units/failure_kind.hpp"
#include "core/units/id.hpp"
#include "core/units/remediation.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::units {

// An RFC 3339 date-time text with any UTC offset, as the UTC instant; other
// JSON values fail (expected "an RFC 3339 date-time"), and so does text that
// does not parse (with the date parser's message).
Result<UtcTime, json::DecodeError> read_utc_time(const json::Value& value);

// What set a failure off.
class FailureTrigger {
public:
    // The unit failed by itself (every new record starts with this).
    struct SelfFault {
        friend bool operator==(const SelfFault&, const SelfFault&) = default;
    };
    // Caused by the failure of `unit`.
    struct UpstreamFailure {
        UnitId unit;
        friend bool operator==(const UpstreamFailure&, const UpstreamFailure&) = default;
    };
    struct UserAction {
        friend bool operator==(const UserAction&, const UserAction&) = default;
    };
    // What a stored trigger that cannot be decoded reads as.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    using Variant = std::variant<SelfFault, UpstreamFailure, UserAction, Unknown>;

    // SelfFault.
    FailureTrigger() : value_(SelfFault{}) {}
    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, FailureTrigger> &&
                 std::constructible_from<Variant, V &&>)
    FailureTrigger(V&& v) // NOLINT(google-explicit-constructor)
        : value_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }
    // The upstream unit of an UpstreamFailure, none otherwise.
    std::optional<UnitId> upstream_unit() const noexcept;

    // SelfFault, UpstreamFailure(UnitId(...)), UserAction, Unknown
    std::string debug() const;

    // Defined out of line: the variant's machinery is compiled once.
    FailureTrigger(const FailureTrigger&);
    FailureTrigger(FailureTrigger&&) noexcept;
    FailureTrigger& operator=(const FailureTrigger&);
    FailureTrigger& operator=(FailureTrigger&&) noexcept;
    ~FailureTrigger();
    friend bool operator==(const FailureTrigger&, const FailureTrigger&);

private:
    Variant value_;
};

// Exactly the written forms; anything else is an error (Unknown inside a record).
Result<FailureTrigger, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<FailureTrigger>);
template <json::JsonType J>
J to_json(const FailureTrigger& trigger);

// A reference to one log snapshot file.
struct SnapshotRef {
    // A version 7 UUID drawn when the snapshot was captured.
    Uuid snapshot_id;
    // The unit whose log was captured.
    UnitId unit_id;
    UtcTime captured_at;
    // The variant name of the failure's kind at capture time ("Crashed").
    std::string failure_kind;
    // The snapshot file's path relative to the logs directory.
    std::string relative_path;

    // SnapshotRef { snapshot_id: ..., unit_id: UnitId(...), ... }
    std::string debug() const;

    friend bool operator==(const SnapshotRef&, const SnapshotRef&) = default;
};

// The decoding form of SnapshotRef: the same fields with the path optional.
struct SnapshotRefRaw {
    Uuid snapshot_id;
    UnitId unit_id;
    UtcTime captured_at;
    std::string failure_kind;
    std::optional<std::string> relative_path;

    // The reference, with the stored path unchanged or, when absent, the
    // snapshot path "{unit}/snapshots/{%Y%m%dT%H%M%SZ}--{kind}--{snapshot}.jsonl".
    SnapshotRef into_ref() &&;

    friend bool operator==(const SnapshotRefRaw&, const SnapshotRefRaw&) = default;
};

// True when `path` may be joined to the logs directory: not empty, not
// absolute, and without a ".." component. Stored references are read only
// when this holds, so that no consumer of a reference reaches outside the
// logs tree.
bool is_safe_snapshot_relative_path(std::string_view path) noexcept;

// Four required fields and an optional path, from an object or an array of
// 4 or 5 values ("struct SnapshotRefRaw").
Result<SnapshotRefRaw, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<SnapshotRefRaw>);
// Read as SnapshotRefRaw, then into_ref(); a stored path that is absolute or
// has a ".." component fails with
// "invalid value: string \"...\", expected a relative path inside the logs directory".
Result<SnapshotRef, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<SnapshotRef>);
template <json::JsonType J>
J to_json(const SnapshotRef& snapshot);

// The one structured record of a unit failure. All fields are public; a
// failure is built with the constructor and amended with the builders:
//   auto f = UnitFailure(FailureKind::other("disk full"))
//                .with_remediations({...})
//                .with_diagnostic(json::Value::object());
// `log_snapshot`, `trigger` and `seen_by_user` are set directly by their owners.
struct UnitFailure {
    // A version 7 UUID drawn when the record is built.
    Uuid id;
    FailureKind kind;
    UtcTime occurred_at;
    // The long user-facing sentence for the kind (render_long), or a more
    // specific one put in its place by the builder.
    std::string user_message;
    // Machine-readable detail for tools; null when there is none.
    json::Value diagnostic;
    std::optional<SnapshotRef> log_snapshot;
    // For a failure caused by another unit's failure: that unit's snapshot.
    std::optional<SnapshotRef> root_cause_snapshot;
    FailureTrigger trigger;
    // In the order a front end offers them.
    std::vector<Remediation> remediations;
    bool seen_by_user = false;

    // An empty record (the fallback kind, nil id); for readers.
    UnitFailure() = default;
    // A complete new record: fresh v7 id, the current time, user_message =
    // render_long(kind), null diagnostic, no snapshots, trigger SelfFault,
    // no remediations, not seen. Cannot fail.
    explicit UnitFailure(FailureKind kind);

    // Builders: each replaces one field and returns the record.
    UnitFailure with_diagnostic(json::Value diagnostic) &&;
    UnitFailure with_remediations(std::vector<Remediation> remediations) &&;
    UnitFailure with_root_cause_snapshot(SnapshotRef snapshot) &&;

    // The text form: user_message and nothing else.
    const std::string& display() const noexcept { return user_message; }

    // UnitFailure { id: ..., kind: ..., ... } with every field in declaration order.
    std::string debug() const;

    friend bool operator==(const UnitFailure&, const UnitFailure&) = default;
};

// Ten keys, "kind" and "trigger" tolerant, both snapshots optional
// ("struct UnitFailure"; positional form of exactly 10 values).
Result<UnitFailure, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<UnitFailure>);
template <json::JsonType J>
J to_json(const UnitFailure& failure);

// The data of a JSON-RPC error that reports a unit failure.
struct WireFailureEnvelope {
    UnitFailure failure;
    // The daemon's own log file, so that a client can point the user to it.
    std::filesystem::path daemon_log_path;

    friend bool operator==(const WireFailureEnvelope&, const WireFailureEnvelope&) = default;
};

Result<WireFailureEnvelope, json::DecodeError> decode_json(const json::Value& value,
                                                           json::Tag<WireFailureEnvelope>);
// The path is written as its bytes; a path that is not UTF-8 is refused by
// rpc_error_for_failure before this is called.
template <json::JsonType J>
J to_json(const WireFailureEnvelope& envelope);

} // namespace tolvex::units

template <>
struct tolvex::persistence::WireFallback<tolvex::units::FailureTrigger> {
    static tolvex::units::FailureTrigger wire_fallback() {
        return tolvex::units::FailureTrigger::Unknown{};
    }
};
