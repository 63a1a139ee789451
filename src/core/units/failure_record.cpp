/*
 * Creates, amends, prints and converts to and from JSON the record of a unit failure, with its
 * trigger, its snapshot references and the envelope that carries it over RPC. Decoding is nested:
 * the envelope's table reads the failure, whose table reads the trigger and the snapshots through
 * their own decoders. A snapshot reference first passes through a raw form, which settles its
 * path, and is returned only once that path has been checked. The decoding tables are
 * function-local statics, built on the first call and reused afterwards.
 */
#include "core/units/failure_record.hpp"

#include "core/base/text.hpp"
#include "core/units/failure_copy.hpp"
#include "core/units/record_forms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tolvex::units {

namespace {

using detail::debug_struct;
using detail::debug_value;
using detail::UuidReader;

// The snapshot path of a reference stored without one.
std::string rebuilt_snapshot_path(const UnitId& unit, UtcTime captured_at,
                                  std::string_view failure_kind, const Uuid& snapshot_id) {
    // The kind is inserted as it stands, so a "/" in it adds path components. A kind of "a/../b"
    // yields the components "<time>--a", ".." and "b--<id>.jsonl", and the middle one makes the
    // decoder of SnapshotRef refuse the reference.
    return fmt::format("{}/{}/{}--{}--{}.jsonl", unit.to_string(), "snapshots",
                       captured_at.to_basic_seconds(), failure_kind, snapshot_id.to_string());
}


} // namespace

Result<UtcTime, json::DecodeError> read_utc_time(const json::Value& v) {
    // The type is tested before get_ref asks for a string, so a number or null ends as a decode
    // error here.
    if (!v.is_string()) {
        return Err(json::DecodeError::invalid_type(v, "an RFC 3339 date-time"));
    }
    const auto& text = v.get_ref<const json::Value::string_t&>();
    auto t = UtcTime::parse_rfc3339(text);
    if (!t) {
        return Err(json::DecodeError::custom("invalid RFC 3339 date-time " + debug_quote(text) +
                                             ": " + t.error().display()));
    }
    return *t;
}

// ---------------------------------------------------------------------------
// FailureTrigger

std::optional<UnitId> FailureTrigger::upstream_unit() const noexcept {
    // get_if gives null for the other three alternatives. to_json relies on this result being set
    // for UpstreamFailure alone.
    if (const auto* u = get_if<UpstreamFailure>()) {
        return u->unit;
    }
    return std::nullopt;
}

std::string FailureTrigger::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // The branch is picked at compile time for each alternative. The final else stands for
            // Unknown, so an alternative added to Variant prints as "Unknown" until it gets its
            // own branch.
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
    // This table is strict: a name it does not list, or a bad unit id, is an error. The fallback
    // to Unknown is applied one level up, by tolerant_field in the UnitFailure decoder. "Unknown"
    // is listed as well because to_json writes it, and a stored one has to read back.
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
    // The one alternative with a payload is handled first and becomes an object with a single key;
    // the others are bare strings. Whatever is not matched by the tests below is written as
    // "Unknown", so a new alternative needs a test here and an entry in the decoding table.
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

// The header only declares the template, so these instantiations supply the code other files link
// against. A further JSON type would need its own line here, as for the other to_json templates
// below.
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
    // The path is settled before the return statement moves failure_kind away, because the rebuilt
    // path still needs it. A stored empty string counts as present and is kept, so the decoder
    // refuses it later instead of replacing it with a rebuilt path.
    std::string path = relative_path
                           ? std::move(*relative_path)
                           : rebuilt_snapshot_path(unit_id, captured_at, failure_kind, snapshot_id);
    return SnapshotRef{snapshot_id, unit_id, captured_at, std::move(failure_kind), std::move(path)};
}

bool is_safe_snapshot_relative_path(std::string_view path) noexcept {
    // The empty test comes first because front() is undefined on an empty view.
    if (path.empty() || path.front() == '/') {
        return false;
    }
    // Components are separated by "/"; any ".." component could climb out
    // of the logs directory.
    std::size_t start = 0;
    // For "a/..", the first pass has start 0 and end 1 and sees "a"; the second has start 2, finds
    // no further slash, clamps end to 4 and sees "..", so the path is refused. For "a/b" the last
    // step sets start to 4, past the size of 3, and the loop ends. The condition also keeps substr
    // from being called with a start beyond the end, which would throw and, in a noexcept
    // function, terminate the program.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        // Only a component that is exactly ".." is refused: "..." and "a..b" pass, as do "." and
        // empty components. The test works on the text alone and does not look at the file system.
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

Result<SnapshotRefRaw, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<SnapshotRefRaw>) {
    // relative_path is the only optional member; into_ref fills it in when it is absent. The
    // timestamp and the UUID name their readers explicitly.
    static const auto record =
        json::Record<SnapshotRefRaw>("SnapshotRefRaw")
            .required("snapshot_id", &SnapshotRefRaw::snapshot_id, UuidReader{})
            .required("unit_id", &SnapshotRefRaw::unit_id)
            .required("captured_at", &SnapshotRefRaw::captured_at, read_utc_time)
            .required("failure_kind", &SnapshotRefRaw::failure_kind)
            .optional("relative_path", &SnapshotRefRaw::relative_path);
    return record.read(value);
}

// SnapshotRef has no table of its own. The optional path exists only in the raw type, so code
// holding a decoded SnapshotRef never has to deal with a missing one.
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
    // The settled path is written, so a reference that was stored without one gains it the next
    // time it is saved.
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

// Like the other builders, this can be called only on a temporary or a moved record, and it leaves
// id, occurred_at and user_message alone. The explicit move in the return is needed because *this
// is an lvalue and would otherwise be copied, with all its strings and vectors. The source record
// is moved from and should not be read afterwards.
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
    // The positional array form has no keys to go by, so these entries must stay in the
    // declaration order of the struct. user_message is taken as stored and not rendered again from
    // the kind, so a record whose kind falls back to the generic one still shows its original
    // sentence.
    static const auto record =
        json::Record<UnitFailure>("UnitFailure")
            .required("id", &UnitFailure::id, UuidReader{})
            .required("kind", &UnitFailure::kind, persistence::tolerant_field<FailureKind>)
            .required("occurred_at", &UnitFailure::occurred_at, read_utc_time)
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
    // In an OrderedValue the keys come out in the order of these assignments, so moving a line
    // changes the text of every ledger line written afterwards. Names and order have to match the
    // decoding table above.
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
// WireFailureEnvelope

Result<WireFailureEnvelope, json::DecodeError> decode_json(const json::Value& value,
                                                           json::Tag<WireFailureEnvelope>) {
    static const auto record =
        json::Record<WireFailureEnvelope>("WireFailureEnvelope")
            .required("failure", &WireFailureEnvelope::failure)
            .required("daemon_log_path", &WireFailureEnvelope::daemon_log_path,
                      [](const json::Value& v) -> Result<std::filesystem::path, json::DecodeError> {
                          // The path travels as a JSON string, so it is read as one first; any
                          // other JSON type fails with the error of read_string.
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
    // On POSIX systems native() is the path's own byte string, so nothing is converted here.
    out["daemon_log_path"] = envelope.daemon_log_path.native();
    return out;
}

template json::Value to_json<json::Value>(const WireFailureEnvelope&);
template json::OrderedValue to_json<json::OrderedValue>(const WireFailureEnvelope&);

// Being defaulted outside the class, these count as user-provided, so FailureTrigger is not
// trivially copyable whatever its variant holds. The moves stay noexcept, which lets a vector move
// its elements instead of copying them when it grows.
FailureTrigger::FailureTrigger(const FailureTrigger&) = default;
FailureTrigger::FailureTrigger(FailureTrigger&&) noexcept = default;
FailureTrigger& FailureTrigger::operator=(const FailureTrigger&) = default;
FailureTrigger& FailureTrigger::operator=(FailureTrigger&&) noexcept = default;
FailureTrigger::~FailureTrigger() = default;
// Variants compare equal when they hold the same alternative with equal contents, so two
// UpstreamFailure triggers match only if they name the same unit.
bool operator==(const FailureTrigger& a, const FailureTrigger& b) { return a.value_ == b.value_; }

} // namespace tolvex::units
