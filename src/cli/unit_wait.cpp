/*
 * Follows units through a daemon's event stream until each target has an outcome, the time limit
 * runs out or the connection ends. A follower is first attached, which connects and subscribes;
 * waiting then consumes it, reads notifications one at a time and feeds the decoded events to a
 * FollowState. That state keeps the first outcome recorded per target and ignores later events for
 * it. When the wait ends, targets still open get one shared fill outcome, so the result has an
 * entry for each requested id.
 */
#include "cli/unit_wait.hpp"

#include "core/daemon/client.hpp"
#include "core/daemon/listing.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"
#include "core/units/wire.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tolvex::unit_wait {

namespace {

// Failures no restart mends: the start is over when one is recorded. Other
// kinds (a crash) leave the decision to later events.
bool is_terminal_failure(const units::UnitFailure& failure) {
    // Matched by exact spelling against variant_name(), so a kind that is renamed or not listed
    // counts as non-terminal and the wait goes on. The array size must grow with the list.
    static constexpr std::array<std::string_view, 12> kTerminal{
        "PortInUse",      "ReadinessTimeout",      "InitFailed",       "BinaryMissing",
        "ConfigInvalid",  "DependencyDown",        "ChecksumMismatch", "InstallFailed",
        "InsufficientDiskSpace", "SignatureInvalid", "PathTraversal",  "ExitedBeforeReady"};
    const auto name = failure.kind.variant_name();
    return std::find(kTerminal.begin(), kTerminal.end(), name) != kTerminal.end();
}

} // namespace

FollowState::FollowState(std::vector<units::UnitId> targets) : targets_(std::move(targets)) {}

bool FollowState::is_target(const units::UnitId& id) const {
    return std::find(targets_.begin(), targets_.end(), id) != targets_.end();
}

// Gives an outcome only for states that end a start by themselves; an Active unit in a phase other
// than Ready yields nullopt. A failure kind outside the terminal list also yields nullopt, but if
// the unit is later Abandoned after 5 attempts, the result is Failed with the flag true and the
// count 5.
std::optional<StartOutcome> settled_outcome(const units::Lifecycle& lifecycle) {
    if (const auto* active = lifecycle.get_if<units::Lifecycle::Active>()) {
        if (active->phase == units::Phase::Ready) {
            return StartOutcome{StartOutcome::Ready{}};
        }
    } else if (const auto* failed = lifecycle.get_if<units::Lifecycle::Failed>()) {
        if (is_terminal_failure(failed->failure)) {
            return StartOutcome{StartOutcome::Failed{failed->failure, false, std::nullopt}};
        }
    } else if (const auto* abandoned = lifecycle.get_if<units::Lifecycle::Abandoned>()) {
        return StartOutcome{StartOutcome::Failed{abandoned->last_failure, true, abandoned->total_attempts}};
    }
    return std::nullopt;
}

// Idle is ambiguous on its own, so the history in became_active_ decides: Idle, Active, Idle gives
// Stopped at the last step, while the first Idle gives nothing.
void FollowState::record(const units::UnitId& id, const units::Lifecycle& lifecycle) {
    seen_.insert(id);
    const bool was_active = became_active_.contains(id);
    if (lifecycle.is<units::Lifecycle::Active>()) {
        became_active_.insert(id);
    }
    std::optional<StartOutcome> outcome = settled_outcome(lifecycle);
    // Idle before ever becoming active is a unit still waiting to start.
    if (lifecycle.is<units::Lifecycle::Idle>() && was_active) {
        outcome = StartOutcome{StartOutcome::Stopped{}};
    }
    if (outcome) {
        // emplace leaves an existing entry alone, so the first outcome stands.
        outcomes_.emplace(id, std::move(*outcome));
    }
}

// Returns the id and label to report only for a lifecycle change of an unsettled target, including
// the change that settles it. Removals and snapshots update the state silently.
std::optional<std::pair<units::UnitId, std::string>> FollowState::observe(const units::WireUnitEvent& event) {
    if (const auto* changed = event.payload.get_if<units::WireUnitEventPayload::LifecycleChanged>()) {
        if (!is_target(event.unit_id) || outcomes_.contains(event.unit_id)) {
            return std::nullopt;
        }
        record(event.unit_id, changed->next);
        return std::make_pair(event.unit_id, daemon::lifecycle_label(changed->next));
    }
    if (event.payload.is<units::WireUnitEventPayload::Unregistered>()) {
        // A unit that is gone never settles otherwise.
        if (is_target(event.unit_id) && !outcomes_.contains(event.unit_id)) {
            outcomes_.emplace(event.unit_id, StartOutcome{StartOutcome::Removed{}});
        }
        return std::nullopt;
    }
    if (const auto* snapshot = event.payload.get_if<units::WireUnitEventPayload::Snapshot>()) {
        for (const auto& unit : snapshot->units) {
            // A snapshot counts only for targets that already had a lifecycle change recorded. A
            // unit listed as Failed before any such change is therefore not taken as the result of
            // this start.
            if (is_target(unit.id) && !outcomes_.contains(unit.id) && seen_.contains(unit.id)) {
                record(unit.id, unit.lifecycle);
            }
        }
    }
    return std::nullopt;
}

// try_emplace fills only the gaps, and a target listed twice still gets one entry. The map is
// moved out, so the state is spent after this call.
Outcomes FollowState::finish(const StartOutcome& fill) {
    for (const auto& id : targets_) {
        outcomes_.try_emplace(id, fill);
    }
    return std::move(outcomes_);
}

UnitFollower::UnitFollower(std::unique_ptr<daemon::DaemonClient> client) : client_(std::move(client)) {}
UnitFollower::UnitFollower(UnitFollower&&) noexcept = default;
UnitFollower& UnitFollower::operator=(UnitFollower&&) noexcept = default;
// Destroying the unique_ptr needs the complete DaemonClient type, which client.hpp provides here.
UnitFollower::~UnitFollower() = default;

// The subscription is made before a follower exists, so holding one means events are already
// requested. A failed connect or subscribe is returned as the ClientError.
rt::Awaitable<Result<UnitFollower, daemon::ClientError>> UnitFollower::attach(std::filesystem::path data_dir) {
    CO_TRY_ASSIGN(auto client, co_await daemon::DaemonClient::connect(data_dir / "tolvex.sock"));
    CO_TRY(co_await client.subscribe_unit_events());
    co_return UnitFollower(std::make_unique<daemon::DaemonClient>(std::move(client)));
}

namespace {

} // namespace

// The follower is taken by value so that the coroutine frame owns the client across each
// suspension.
rt::Awaitable<Outcomes> UnitFollower::wait_all(UnitFollower follower, std::vector<units::UnitId> ids,
                                               std::chrono::nanoseconds limit, PhaseCallback on_phase) {
    FollowState state(std::move(ids));
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [start] { return std::chrono::steady_clock::now() - start; };
    for (;;) {
        if (state.all_settled()) {
            // Nothing is left to fill here, so the TimedOut value goes unused.
            co_return state.finish(StartOutcome{StartOutcome::TimedOut{elapsed()}});
        }
        // The limit covers the whole wait, not each read: with 30 s allowed and 12 s gone, the
        // next read may take at most 18 s. Unrelated notifications thus cannot extend it.
        const auto left = limit - elapsed();
        if (left <= std::chrono::nanoseconds::zero()) {
            co_return state.finish(StartOutcome{StartOutcome::TimedOut{elapsed()}});
        }
        auto next = co_await rt::select(follower.client_->read_notification(), rt::sleep_for(std::chrono::duration_cast<rt::Duration>(left)));
        // Index 1 is the sleep, the second argument to select.
        if (next.index() == 1) {
            co_return state.finish(StartOutcome{StartOutcome::TimedOut{elapsed()}});
        }
        auto& notification = std::get<0>(next);
        if (!notification) {
            co_return state.finish(StartOutcome{StartOutcome::Disconnected{}});
        }
        if (notification->method != units::kUnitsEventMethod) {
            continue;
        }
        auto event = json::read<units::WireUnitEvent>(notification->params);
        if (!event) {
            // An event that cannot be decoded is skipped and does not end the wait.
            continue;
        }
        if (auto phase = state.observe(*event); phase && on_phase) {
            on_phase(phase->first, phase->second);
        }
    }
}

rt::Awaitable<StartOutcome> UnitFollower::wait(UnitFollower follower, units::UnitId id,
                                               std::chrono::nanoseconds limit, PhaseCallback on_phase) {
    // The id is copied, since it is needed again for the lookup below.
    std::vector<units::UnitId> ids{id};
    auto outcomes = co_await wait_all(std::move(follower), std::move(ids), limit, std::move(on_phase));
    auto found = outcomes.find(id);
    if (found == outcomes.end()) {
        co_return StartOutcome{StartOutcome::Disconnected{}};
    }
    co_return std::move(found->second);
}

} // namespace tolvex::unit_wait
