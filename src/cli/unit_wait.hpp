#pragma once

// Following units until their start has settled. A start request is
// answered as soon as the daemon has begun the work; whether the unit really
// comes up shows later in the unit events streamed to subscribers. A
// UnitFollower is attached (on a connection of its own, subscribed to unit
// events) before the start request is sent, so that no event of the start is
// missed, and turns the stream into one StartOutcome per unit. It prints
// nothing: every observed phase goes to a callback (a spinner, usually).
//
// Runs on the command's task. There is no reconnection: a broken stream
// settles every unsettled unit as Disconnected.

#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/id.hpp"
#include "core/units/lifecycle.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
class ClientError;
} // namespace tolvex::daemon

namespace tolvex::units {
struct WireUnitEvent;
} // namespace tolvex::units

namespace tolvex::unit_wait {

// The time every follow of a start is given.
inline constexpr std::chrono::seconds kFollowLimit{180};

struct StartOutcome {
    // Active in phase Ready.
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    // Failed for good: abandoned by the restart policy (with its attempt
    // count), or a failure no restart can mend.
    struct Failed {
        units::UnitFailure failure;
        bool abandoned = false;
        std::optional<std::uint32_t> attempts;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // Idle after having been Active during this follow.
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    // The unit was removed before its start settled.
    struct Removed {
        friend bool operator==(const Removed&, const Removed&) = default;
    };
    // Nothing final before the limit; the time from the start of the follow.
    struct TimedOut {
        std::chrono::nanoseconds elapsed{0};
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    // The stream ended (or there was no follower) first.
    struct Disconnected {
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    std::variant<Ready, Failed, Stopped, Removed, TimedOut, Disconnected> value;
    friend bool operator==(const StartOutcome&, const StartOutcome&) = default;
};

using Outcomes = std::map<units::UnitId, StartOutcome>;

// The outcome a unit's lifecycle settles a start with on its own (Ready, a
// failure no restart mends, Abandoned); none while the start may go on.
std::optional<StartOutcome> settled_outcome(const units::Lifecycle& lifecycle);

// The bookkeeping of one follow.
class FollowState {
public:
    explicit FollowState(std::vector<units::UnitId> targets);

    // A lifecycle change of a followed, unsettled unit is recorded and its
    // phase label returned (also when it just settled the unit); a snapshot
    // settles only units whose change this follow has already seen, since
    // the snapshot sent on subscribing shows the states from before the
    // start; a followed unit's removal settles it; other events are
    // ignored.
    std::optional<std::pair<units::UnitId, std::string>> observe(const units::WireUnitEvent& event);

    // Every target without an outcome gets `fill`; the outcomes.
    Outcomes finish(const StartOutcome& fill);

    bool all_settled() const noexcept { return outcomes_.size() >= targets_.size(); }
    const Outcomes& outcomes() const noexcept { return outcomes_; }

private:
    void record(const units::UnitId& id, const units::Lifecycle& lifecycle);
    bool is_target(const units::UnitId& id) const;

    std::vector<units::UnitId> targets_;
    Outcomes outcomes_;
    std::set<units::UnitId> seen_;
    std::set<units::UnitId> became_active_;
};

using PhaseCallback = std::function<void(const units::UnitId& id, const std::string& label)>;

// One connection subscribed to unit events; consumed by wait or wait_all.
class UnitFollower {
public:
    UnitFollower(UnitFollower&&) noexcept;
    UnitFollower& operator=(UnitFollower&&) noexcept;
    ~UnitFollower();

    // Connects to `{data_dir}/tolvex.sock` (never starting a daemon, no
    // version probe) and subscribes to unit events.
    static rt::Awaitable<Result<UnitFollower, daemon::ClientError>> attach(std::filesystem::path data_dir);

    // Follows until every id has an outcome, `limit` passes (TimedOut) or
    // the stream fails (Disconnected); `on_phase` hears every reported phase.
    static rt::Awaitable<Outcomes> wait_all(UnitFollower follower, std::vector<units::UnitId> ids,
                                            std::chrono::nanoseconds limit, PhaseCallback on_phase);

    // wait_all over one id.
    static rt::Awaitable<StartOutcome> wait(UnitFollower follower, units::UnitId id, std::chrono::nanoseconds limit,
                                            PhaseCallback on_phase);

private:
    explicit UnitFollower(std::unique_ptr<daemon::DaemonClient> client);
    std::unique_ptr<daemon::DaemonClient> client_;
};

} // namespace tolvex::unit_wait
