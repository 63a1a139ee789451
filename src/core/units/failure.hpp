#pragma once

// The failure record of a unit and its companions.
//
// UnitFailure is the one structured record of a unit failure: controllers and
// the registry build it, the registry keeps it (a unit's last failure, the
// Failed lifecycle), appends it to the failure ledger, pushes it to event
// subscribers and returns it inside JSON-RPC errors; front ends render it.
// Its cause is a FailureKind: one of 26 kinds with typed fields and a fixed
// JSON-RPC code.
//
// JSON forms (every key is always written, absent options as null):
//   UnitFailure   {"id", "kind", "occurred_at", "user_message", "diagnostic",
//                  "log_snapshot", "root_cause_snapshot", "trigger",
//                  "remediations", "seen_by_user"}
//   FailureKind   "HelperUnavailable" for a kind without fields, otherwise
//                 {"Crashed": {"exit_code": -1, "signal": null,
//                  "runtime": {"secs": 12, "nanos": 500000000}, "output_tail": ""}}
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
// strict. A repeated key can only be seen in text: the ledger reader
// (units/registry/persistence.hpp) refuses it while parsing.
//
// File-system paths inside kinds are held as UTF-8 text: whoever builds a
// kind from a path converts it with lossy_path() (utf8.hpp), so a path with
// bytes that are not UTF-8 can never make a stored document unwritable.
//
// Every type here is a plain value: copies are deep, nothing is shared, no
// locks.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/persistence/tolerant.hpp"
#include "core/units/id.hpp"
#include "core/units/remediation.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::units {

// A non-negative duration in its wire form {"secs": u64, "nanos": u32}
// (also read from the array [secs, nanos]; nanoseconds of a second or more
// carry into the seconds, a carry that overflows is an error).
struct WireDuration {
    std::uint64_t secs = 0;
    // 0 to 999999999 once normalised.
    std::uint32_t nanos = 0;

    // A negative duration is clamped to zero (durations are never negative).
    static WireDuration from_chrono(std::chrono::nanoseconds d) noexcept;
    // The same as a chrono duration, saturating at the largest one.
    std::chrono::nanoseconds to_chrono() const noexcept;

    friend bool operator==(const WireDuration&, const WireDuration&) = default;
    friend std::strong_ordering operator<=>(const WireDuration&, const WireDuration&) = default;
};

Result<WireDuration, json::DecodeError> decode_json(const json::Value& value,
                                                    json::Tag<WireDuration>);
template <json::JsonType J>
J to_json(const WireDuration& d);

// Where the program holding a contested port was installed from, as far as
// port-holder probing can tell.
enum class PortHolderSourceHint : std::uint8_t { Homebrew, DockerDesktop, Unknown };

// "Homebrew", "DockerDesktop", "Unknown" (the JSON names).
std::string_view variant_name(PortHolderSourceHint hint) noexcept;

Result<PortHolderSourceHint, json::DecodeError> decode_json(const json::Value& value,
                                                            json::Tag<PortHolderSourceHint>);
template <json::JsonType J>
J to_json(PortHolderSourceHint hint);

// The process found listening on a contested port.
struct PortHolder {
    std::uint32_t pid = 0;
    // The command name the system reports for the process.
    std::string command;
    // The account that owns the process.
    std::string user;
    PortHolderSourceHint source_hint = PortHolderSourceHint::Unknown;

    // PortHolder { pid: 42, command: "node", user: "ana", source_hint: Unknown }
    std::string debug() const;

    friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// {"pid", "command", "user", "source_hint"}, all required; the hint must be
// one of its three names.
Result<PortHolder, json::DecodeError> decode_json(const json::Value& value, json::Tag<PortHolder>);
template <json::JsonType J>
J to_json(const PortHolder& holder);

// The cause of a unit failure.
class FailureKind {
public:
    // A port this unit needed is taken. At most one of `by` and `holder` is
    // set by the constructors below; neither means the holder is unknown.
    struct PortInUse {
        // What the port serves, printed before the word "port" ("localhost", "dev-server").
        std::string role;
        std::uint16_t port = 0;
        // The registered unit that already holds the port.
        std::optional<UnitId> by;
        // The process found by port-holder probing.
        std::optional<PortHolder> holder;
        friend bool operator==(const PortInUse&, const PortInUse&) = default;
    };
    struct ReadinessTimeout {
        // The check that was not passed ("the dev server health check").
        std::string check;
        WireDuration elapsed;
        std::optional<std::string> last_response;
        std::string output_tail;
        friend bool operator==(const ReadinessTimeout&, const ReadinessTimeout&) = default;
    };
    struct InitFailed {
        // The setup step that failed ("artifact-lookup").
        std::string phase;
        std::optional<std::int32_t> exit_code;
        std::string output_tail;
        friend bool operator==(const InitFailed&, const InitFailed&) = default;
    };
    struct BinaryMissing {
        // The executable that could not be found (lossy UTF-8 of the path).
        std::string path;
        friend bool operator==(const BinaryMissing&, const BinaryMissing&) = default;
    };
    struct ConfigInvalid {
        std::string reason;
        friend bool operator==(const ConfigInvalid&, const ConfigInvalid&) = default;
    };
    struct Crashed {
        // -1 when the process ended without an exit status (a signal ended it).
        std::int32_t exit_code = 0;
        std::optional<std::string> signal;
        // How long the process had run.
        WireDuration runtime;
        std::string output_tail;
        friend bool operator==(const Crashed&, const Crashed&) = default;
    };
    struct DependencyDown {
        UnitId dependency;
        friend bool operator==(const DependencyDown&, const DependencyDown&) = default;
    };
    struct NetworkFailure {
        std::string url;
        // The HTTP status, when a response came.
        std::optional<std::uint16_t> status;
        // The delay the server asked for before a retry.
        std::optional<WireDuration> retry_after;
        friend bool operator==(const NetworkFailure&, const NetworkFailure&) = default;
    };
    struct ChecksumMismatch {
        std::string expected;
        std::string actual;
        friend bool operator==(const ChecksumMismatch&, const ChecksumMismatch&) = default;
    };
    struct ExtractionFailed {
        std::string reason;
        friend bool operator==(const ExtractionFailed&, const ExtractionFailed&) = default;
    };
    struct InstallFailed {
        std::string phase;
        std::optional<std::int32_t> exit_code;
        std::string output_tail;
        friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
    };
    struct HelperUnavailable {
        friend bool operator==(const HelperUnavailable&, const HelperUnavailable&) = default;
    };
    struct PrivilegedWriteDenied {
        // The file that could not be written with elevated rights (lossy UTF-8).
        std::string path;
        friend bool operator==(const PrivilegedWriteDenied&, const PrivilegedWriteDenied&) = default;
    };
    struct AuthorizationDenied {
        friend bool operator==(const AuthorizationDenied&, const AuthorizationDenied&) = default;
    };
    struct HelperVersionMismatch {
        // The helper version this program requires, and the one installed.
        std::string expected;
        std::string actual;
        friend bool operator==(const HelperVersionMismatch&, const HelperVersionMismatch&) = default;
    };
    // The proposed dependency of `from` on `to` would close a cycle.
    struct DependencyCycle {
        UnitId from;
        UnitId to;
        friend bool operator==(const DependencyCycle&, const DependencyCycle&) = default;
    };
    struct SubdomainTaken {
        std::string subdomain;
        // The project that already uses it.
        Uuid taken_by;
        friend bool operator==(const SubdomainTaken&, const SubdomainTaken&) = default;
    };
    struct InvalidStackMembership {
        std::string reason;
        friend bool operator==(const InvalidStackMembership&, const InvalidStackMembership&) = default;
    };
    struct InsufficientDiskSpace {
        std::uint64_t required_bytes = 0;
        std::uint64_t available_bytes = 0;
        friend bool operator==(const InsufficientDiskSpace&, const InsufficientDiskSpace&) = default;
    };
    struct SignatureInvalid {
        std::string reason;
        friend bool operator==(const SignatureInvalid&, const SignatureInvalid&) = default;
    };
    struct CodeIdentityRejected {
        // The downloaded program whose code signature was rejected (lossy UTF-8).
        std::string path;
        // The status of the failed check; 0 when it reported none.
        std::int32_t status = 0;
        friend bool operator==(const CodeIdentityRejected&, const CodeIdentityRejected&) = default;
    };
    struct Other {
        std::string reason;
        friend bool operator==(const Other&, const Other&) = default;
    };
    struct PathTraversal {
        // The archive entry whose path was refused.
        std::string entry;
        friend bool operator==(const PathTraversal&, const PathTraversal&) = default;
    };
    struct ExitedBeforeReady {
        std::optional<std::int32_t> exit_code;
        std::optional<std::string> signal;
        std::string output_tail;
        friend bool operator==(const ExitedBeforeReady&, const ExitedBeforeReady&) = default;
    };
    struct HelperNotInstalled {
        friend bool operator==(const HelperNotInstalled&, const HelperNotInstalled&) = default;
    };
    struct HelperNotApproved {
        friend bool operator==(const HelperNotApproved&, const HelperNotApproved&) = default;
    };

    // Alternatives in declaration order: index() is the kind's ordinal.
    using Variant =
        std::variant<PortInUse, ReadinessTimeout, InitFailed, BinaryMissing, ConfigInvalid, Crashed,
                     DependencyDown, NetworkFailure, ChecksumMismatch, ExtractionFailed,
                     InstallFailed, HelperUnavailable, PrivilegedWriteDenied, AuthorizationDenied,
                     HelperVersionMismatch, DependencyCycle, SubdomainTaken,
                     InvalidStackMembership, InsufficientDiskSpace, SignatureInvalid,
                     CodeIdentityRejected, Other, PathTraversal, ExitedBeforeReady,
                     HelperNotInstalled, HelperNotApproved>;

    static constexpr std::size_t kCount = std::variant_size_v<Variant>;

    // The reason of the fallback kind.
    static constexpr std::string_view kUnrecognizedReason =
        "unrecognized failure kind from a newer Tolvex";

    // The fallback kind (for readers that fill a record in).
    FailureKind();
    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, FailureKind> &&
                 std::constructible_from<Variant, V &&>)
    FailureKind(V&& v) // NOLINT(google-explicit-constructor): each kind is a FailureKind
        : value_(std::forward<V>(v)) {}

    // PortInUse with `by` set and no holder.
    static FailureKind port_in_use_by(std::string role, std::uint16_t port, UnitId by);
    // PortInUse with the probed holder and no `by`.
    static FailureKind port_in_use_with_holder(std::string role, std::uint16_t port,
                                               PortHolder holder);
    // Crashed without a signal.
    static FailureKind crashed(std::int32_t exit_code, WireDuration runtime,
                               std::string output_tail);
    static FailureKind crashed_with_signal(std::int32_t exit_code, std::string signal,
                                           WireDuration runtime, std::string output_tail);
    static FailureKind extraction_failed(std::string reason);
    static FailureKind other(std::string reason);

    // Other{"unrecognized failure kind from a newer Tolvex"}: what a kind this
    // version cannot read becomes.
    static FailureKind wire_fallback();

    // The JSON-RPC error code of the kind: -32001 to -32027 by kind, -32099 for Other.
    std::int32_t rpc_code() const noexcept;

    // The variant name as written in JSON ("Crashed"); also the name a log
    // snapshot records for the failure.
    std::string_view variant_name() const noexcept;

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

    // Crashed { exit_code: -1, signal: None, runtime: 12.5s, output_tail: "" }
    std::string debug() const;

    friend bool operator==(const FailureKind&, const FailureKind&) = default;

private:
    Variant value_;
};

// The strict reader: a kind name, or a one-member object {name: fields}
// (kinds without fields: {name: null}); any error is meant to be turned into
// the fallback by persistence::tolerant_field<FailureKind>.
Result<FailureKind, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<FailureKind>);
template <json::JsonType J>
J to_json(const FailureKind& kind);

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

    friend bool operator==(const FailureTrigger&, const FailureTrigger&) = default;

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

// One line of the failure ledger (units/failures.jsonl): the unit and the
// failure the registry recorded for it. The ledger file itself belongs to
// the registry's persistence; the line's JSON form lives here because it is
// written and read together with the record.
struct LedgerEntry {
    UnitId unit_id;
    UnitFailure failure;

    friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// {"unit_id", "failure"}, both required; also the array [unit_id, failure]
// ("struct LedgerEntry with 2 elements").
Result<LedgerEntry, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<LedgerEntry>);
template <json::JsonType J>
J to_json(const LedgerEntry& entry);

// The entry as one compact line of JSON in declaration order, without the
// line feed the ledger appends.
std::string to_ledger_line(const LedgerEntry& entry);

// Reads one ledger line straight from its text: a key repeated in any object
// of the line fails it ("duplicate field `id`"), as does text that is not
// JSON (the parser's message with line and column).
Result<LedgerEntry, json::DecodeError> parse_ledger_line(std::string_view line);

} // namespace tolvex::units

template <>
struct tolvex::persistence::WireFallback<tolvex::units::FailureKind> {
    static tolvex::units::FailureKind wire_fallback() {
        return tolvex::units::FailureKind::wire_fallback();
    }
};

template <>
struct tolvex::persistence::WireFallback<tolvex::units::FailureTrigger> {
    static tolvex::units::FailureTrigger wire_fallback() {
        return tolvex::units::FailureTrigger::Unknown{};
    }
};
