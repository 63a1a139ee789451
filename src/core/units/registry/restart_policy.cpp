/*
 * Decides whether and when a failed unit is restarted, and converts the attempt counts to and from
 * their stored form. record_failure raises a unit's count and picks the delay, record_ready and
 * record_left_ready start and stop the stable period, and tick erases the count once that period
 * has passed. The caller supplies the time and acts on the decisions, as nothing here sleeps or
 * restarts a unit. An entry exists only while a unit has a count to remember, and its ready time
 * is not stored.
 */
#include "core/units/registry/restart_policy.hpp"

#include "core/base/json.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tolvex::units {

namespace {

using std::chrono::milliseconds;

constexpr std::array<milliseconds, 3> kProjectDelays = {milliseconds(0), milliseconds(1000),
                                                        milliseconds(4000)};
constexpr std::array<milliseconds, 2> kDownloadDelays = {milliseconds(1000), milliseconds(4000)};
constexpr std::array<milliseconds, 4> kDefaultDelays = {milliseconds(1000), milliseconds(2000),
                                                        milliseconds(4000), milliseconds(8000)};

} // namespace

// Lists the kinds that are not retried, so a kind newly added to FailureKind is retried unless it
// is named here too.
bool is_retried_failure_kind(const FailureKind& kind) noexcept {
    return std::visit(
        [](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            using F = FailureKind;
            return !(std::is_same_v<K, F::PortInUse> || std::is_same_v<K, F::ReadinessTimeout> ||
                     std::is_same_v<K, F::InitFailed> || std::is_same_v<K, F::BinaryMissing> ||
                     std::is_same_v<K, F::ConfigInvalid> || std::is_same_v<K, F::DependencyDown> ||
                     std::is_same_v<K, F::ChecksumMismatch> || std::is_same_v<K, F::InstallFailed> ||
                     std::is_same_v<K, F::InsufficientDiskSpace> ||
                     std::is_same_v<K, F::SignatureInvalid> || std::is_same_v<K, F::PathTraversal> ||
                     std::is_same_v<K, F::ExitedBeforeReady>);
        },
        kind.variant());
}

// The length of the list is also the number of retries, so adding a delay allows one more attempt.
// The spans point at constants that live as long as the program.
std::span<const milliseconds> restart_delays(UnitKind kind) noexcept {
    switch (kind) {
    case UnitKind::Project:
        return kProjectDelays;
    case UnitKind::Download:
    case UnitKind::Install:
        return kDownloadDelays;
    case UnitKind::HelperBootstrap:
        return {};
    case UnitKind::Service:
    case UnitKind::Stack:
    case UnitKind::InfraDns:
    case UnitKind::InfraProxy:
    case UnitKind::TunnelShare:
    case UnitKind::Daemon:
    case UnitKind::Unknown:
        break;
    }
    return kDefaultDelays;
}

std::chrono::seconds stable_period(UnitKind kind) noexcept {
    return kind == UnitKind::Project ? std::chrono::seconds(30) : std::chrono::seconds(60);
}

// Restored entries have no ready time, so tick leaves them alone until record_ready is called; a
// stable period interrupted by a daemon restart starts again from zero.
RestartPolicy RestartPolicy::from_restart_state(const RestartState& state) {
    RestartPolicy policy;
    for (const auto& [unit, stored] : state) {
        policy.entries_.emplace(unit, AttemptState{stored.counter, std::nullopt});
    }
    return policy;
}

RestartState RestartPolicy::restart_state() const {
    RestartState out;
    for (const auto& [unit, entry] : entries_) {
        out.emplace(unit, AttemptStateOnDisk{entry.count});
    }
    return out;
}

RestartDecision RestartPolicy::record_failure(const UnitId& unit, const FailureKind& failure_kind,
                                              UnitKind unit_kind) {
    // Both early returns come before the entry is created, so a failure that is not retried
    // neither adds to nor resets an existing count. Without this check the empty delay list would
    // turn the first failure into GiveUp with a count of 1.
    if (unit_kind == UnitKind::HelperBootstrap) {
        return {RestartDecision::NotRetried{unit_kind}};
    }
    if (!is_retried_failure_kind(failure_kind)) {
        return {RestartDecision::NotRetried{failure_kind}};
    }
    AttemptState& entry = entries_[unit];
    // A count restored from a damaged document may sit at the top of the
    // range; it must give up, not wrap around to a first attempt.
    if (entry.count < std::numeric_limits<std::uint32_t>::max()) {
        ++entry.count;
    }
    // A failure ends the stable period, so the next one must be counted from a new record_ready.
    entry.ready_since.reset();
    const std::uint32_t n = entry.count;
    const auto delays = restart_delays(unit_kind);
    // The limit is one more than the number of delays: attempts 1..size()
    // are retried with their own delay, the next one gives up.
    if (n <= delays.size()) {
        // The count is at least 1 here, so the index is in range. A Project gets delays of 0, 1000
        // and 4000 ms for failures 1 to 3, and the fourth returns GiveUp with 4.
        return {RestartDecision::Retry{delays[n - 1], n}};
    }
    // Giving up forgets the unit, so a later failure counts as attempt 1 again with the full set
    // of retries.
    entries_.erase(unit);
    return {RestartDecision::GiveUp{n}};
}

// A unit without an entry has no failures to forgive, so none is created. Calling this again for a
// unit that is already ready restarts its period.
void RestartPolicy::record_ready(const UnitId& unit, Instant now) {
    if (auto it = entries_.find(unit); it != entries_.end()) {
        it->second.ready_since = now;
    }
}

void RestartPolicy::record_left_ready(const UnitId& unit) {
    if (auto it = entries_.find(unit); it != entries_.end()) {
        it->second.ready_since.reset();
    }
}

std::uint32_t RestartPolicy::attempt_count(const UnitId& unit) const {
    auto it = entries_.find(unit);
    return it == entries_.end() ? 0 : it->second.count;
}

void RestartPolicy::forget(const UnitId& unit) {
    entries_.erase(unit);
}

// Forgives each unit that has stayed ready for its kind's stable period and returns those units. A
// Project ready since second 100 keeps its count at second 129 and loses it at second 130.
std::vector<UnitId> RestartPolicy::tick(Instant now, const UnitTable& units) {
    std::vector<UnitId> forgiven;
    for (const auto& [unit, entry] : entries_) {
        if (!entry.ready_since) {
            continue;
        }
        auto registered = units.find(unit);
        // The period depends on the unit's kind, which only the table knows, so an entry for an
        // unregistered unit is kept and not judged.
        if (registered == units.end()) {
            continue;
        }
        // A `now` earlier than the ready time counts as no time elapsed.
        const auto elapsed = std::max(now - *entry.ready_since, Instant::duration::zero());
        if (elapsed >= stable_period(registered->second.kind)) {
            forgiven.push_back(unit);
        }
    }
    // Erasing happens in a second pass because removing an entry inside the loop above would
    // invalidate its iterator.
    for (const auto& unit : forgiven) {
        entries_.erase(unit);
    }
    // Makes the result ascending whatever order the entries are held in.
    std::sort(forgiven.begin(), forgiven.end());
    return forgiven;
}

// The counter is required, so a stored entry without it is a decoding error and is not taken as
// zero attempts.
Result<AttemptStateOnDisk, json::DecodeError> decode_json(const json::Value& value,
                                                          json::Tag<AttemptStateOnDisk>) {
    static const auto record = json::Record<AttemptStateOnDisk>("AttemptStateOnDisk")
                                   .required("counter", &AttemptStateOnDisk::counter);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const AttemptStateOnDisk& state) {
    J out = J::object();
    out["counter"] = state.counter;
    return out;
}

template json::Value to_json<json::Value>(const AttemptStateOnDisk&);
template json::OrderedValue to_json<json::OrderedValue>(const AttemptStateOnDisk&);

Result<RestartState, json::DecodeError> read_restart_state(const json::Value& value) {
    return json::map_of(read_unit_id_text, json::read<AttemptStateOnDisk>)(value);
}

template <json::JsonType J>
J write_restart_state(const RestartState& state) {
    J out = J::object();
    for (const auto& [unit, stored] : state) {
        out[unit.to_string()] = json::write<J>(stored);
    }
    return out;
}

template json::Value write_restart_state<json::Value>(const RestartState&);
template json::OrderedValue write_restart_state<json::OrderedValue>(const RestartState&);

} // namespace tolvex::units
