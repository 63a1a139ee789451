#pragma once

// The cause of a unit failure: FailureKind, one of 26 kinds with typed
// fields and a fixed JSON-RPC code, and the values its fields are made of
// (WireDuration, PortHolder).
//
// JSON forms:
//   FailureKind   "HelperUnavailable" for a kind without fields, otherwise
//                 {"Crashed": {"exit_code": -1, "signal": null,
//                  "runtime": {"secs": 12, "nanos": 500000000}, "output_tail": ""}}
//   WireDuration  {"secs": 12, "nanos": 500000000}
//   PortHolder    {"pid", "command", "user", "source_hint"}
// to_json<json::OrderedValue> keeps declaration order; to_json<json::Value>
// has sorted keys.
//
// File-system paths inside kinds are held as UTF-8 text: whoever builds a
// kind from a path converts it with lossy_path() (utf8.hpp), so a path with
// bytes that are not UTF-8 can never make a stored document unwritable.
//
// Every type here is a plain value: copies are deep, nothing is shared, no
// locks.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/base/variant_alternative.hpp"
#include "core/persistence/tolerant.hpp"
#include "core/units/id.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
    // From one kind's record. Defined, and instantiated for every kind, in
    // failure_kind.cpp: inline, the variant's constructor chain was compiled
    // again in every file that built a failure.
    template <class V>
    FailureKind(V v) // NOLINT(google-explicit-constructor): each kind is a FailureKind
        requires(tolvex::detail::is_variant_alternative<V, Variant>);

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

    // Copies, moves, destruction and comparison are defined with the kinds'
    // other members, so that the variant's machinery for every kind is
    // compiled once rather than in every file that handles a failure.
    FailureKind(const FailureKind&);
    FailureKind(FailureKind&&) noexcept;
    FailureKind& operator=(const FailureKind&);
    FailureKind& operator=(FailureKind&&) noexcept;
    ~FailureKind();
    friend bool operator==(const FailureKind&, const FailureKind&);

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

} // namespace tolvex::units

template <>
struct tolvex::persistence::WireFallback<tolvex::units::FailureKind> {
    static tolvex::units::FailureKind wire_fallback() {
        return tolvex::units::FailureKind::wire_fallback();
    }
};
