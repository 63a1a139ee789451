#pragma once

// Helpers shared by the registry tests: run a coroutine to its end on a
// single-threaded io_context, and build units.

#include "core/base/result.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/controller.hpp"
#include "core/units/registry/cascade_event.hpp"
#include "core/units/registry/joins.hpp"
#include "core/units/unit.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::test {

// A unit's crash with exit status 1 after a second.
inline units::UnitFailure crash() {
    return units::UnitFailure(units::FailureKind::crashed(1, units::WireDuration{1, 0}, ""));
}

// What a failure says went wrong: its own reason, or the user's message.
inline std::string reason_of(const units::UnitFailure& f) {
    const auto* other = f.kind.get_if<units::FailureKind::Other>();
    return other ? other->reason : f.user_message;
}

// Polls `io` until `task` has finished; a task that cannot finish (a request
// nobody answers) fails the test instead of hanging it.
template <class T>
std::optional<T> drive(boost::asio::io_context& io, rt::Awaitable<T> task) {
    std::optional<T> out;
    auto body = [](rt::Awaitable<T> t, std::optional<T>& o) -> rt::Awaitable<void> { o.emplace(co_await std::move(t)); };
    auto handle = rt::spawn(io.get_executor(), body(std::move(task), out));
    for (int i = 0; i < 1000 && !handle.is_finished(); ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_TRUE(handle.is_finished()) << "request never answered";
    return out;
}

inline bool drive_void(boost::asio::io_context& io, rt::Awaitable<void> task) {
    bool done = false;
    auto body = [](rt::Awaitable<void> t, bool& d) -> rt::Awaitable<void> {
        co_await std::move(t);
        d = true;
    };
    auto handle = rt::spawn(io.get_executor(), body(std::move(task), done));
    for (int i = 0; i < 1000 && !handle.is_finished(); ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_TRUE(done) << "request never answered";
    return done;
}

// A request whose answer carries no value (the registry's shutdown): done
// once answered, whatever the answer.
template <class E>
bool drive_void(boost::asio::io_context& io, rt::Awaitable<Result<void, E>> task) {
    auto discard = [](rt::Awaitable<Result<void, E>> t) -> rt::Awaitable<void> { (void)co_await std::move(t); };
    return drive_void(io, discard(std::move(task)));
}

inline void settle(boost::asio::io_context& io) {
    for (int i = 0; i < 50; ++i) {
        io.restart();
        io.poll();
    }
}

// Spawns `op` on `io` and runs the context until it has no more work; the
// request may still be waiting (a gated controller), and its answer is there
// once it is done.
template <class T>
std::shared_ptr<std::optional<T>> launch(boost::asio::io_context& io, rt::Awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    auto body = [](rt::Awaitable<T> t, std::shared_ptr<std::optional<T>> o) -> rt::Awaitable<void> {
        o->emplace(co_await std::move(t));
    };
    (void)rt::spawn(io.get_executor(), body(std::move(op), out));
    settle(io);
    return out;
}

inline units::UnitId new_id() {
    return units::UnitId(Uuid::new_v4());
}

inline units::Unit make_unit(units::UnitKind kind, std::string name, units::UnitId id = new_id()) {
    units::Unit u;
    u.id = id;
    u.kind = kind;
    u.display_name = std::move(name);
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    return u;
}

inline const rt::Clock& real_clock() { return rt::real_clock(); }

// A controller whose operations answer from a script: by default at once
// with success; a preset result per (verb, unit); or, for a gated pair, only
// when the test releases it. Every call is recorded.
class ScriptedController final : public units::UnitController {
public:
    enum class Verb { Start, Stop, Restart };
    struct Call {
        Verb verb;
        units::UnitId id;
        friend bool operator==(const Call&, const Call&) = default;
    };

    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override { return answer(Verb::Start, id); }
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override { return answer(Verb::Stop, id); }
    rt::Awaitable<units::ControllerResult> restart(units::UnitId id) const override { return answer(Verb::Restart, id); }
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId, units::ConfigChange) const override {
        co_return std::vector<units::UnitFailure>{};
    }
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId, units::ConfigChange) const override { co_return units::ControllerResult{}; }

    // Every later call of (verb, id) answers `result` at once.
    void set_result(Verb verb, const units::UnitId& id, units::ControllerResult result) {
        std::lock_guard lock(mutex_);
        results_.insert_or_assign(std::pair{verb, id}, std::move(result));
    }
    // Later calls of (verb, id) wait for release().
    void gate(Verb verb, const units::UnitId& id) {
        std::lock_guard lock(mutex_);
        auto [tx, rx] = rt::unbounded_channel<units::ControllerResult>();
        gates_.insert_or_assign(std::pair{verb, id}, std::make_shared<Gate>(Gate{std::move(tx), std::move(rx)}));
    }
    // Later calls of (verb, id) answer at once again.
    void ungate(Verb verb, const units::UnitId& id) {
        std::lock_guard lock(mutex_);
        gates_.erase(std::pair{verb, id});
    }
    void release(Verb verb, const units::UnitId& id, units::ControllerResult result = {}) {
        std::lock_guard lock(mutex_);
        gates_.at(std::pair{verb, id})->tx.send(std::move(result));
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(Verb verb, const units::UnitId& id) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_) {
            n += (c.verb == verb && c.id == id) ? 1 : 0;
        }
        return n;
    }

private:
    struct Gate {
        rt::UnboundedSender<units::ControllerResult> tx;
        rt::Receiver<units::ControllerResult> rx;
    };

    rt::Awaitable<units::ControllerResult> answer(Verb verb, units::UnitId id) const {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({verb, id});
            if (auto it = gates_.find({verb, id}); it != gates_.end()) {
                gate = it->second;
            } else if (auto r = results_.find({verb, id}); r != results_.end()) {
                co_return r->second;
            } else {
                co_return units::ControllerResult{};
            }
        }
        auto got = co_await gate->rx.recv();
        co_return got ? std::move(*got) : units::ControllerResult{};
    }

    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;
    std::map<std::pair<Verb, units::UnitId>, units::ControllerResult> results_;
    std::map<std::pair<Verb, units::UnitId>, std::shared_ptr<Gate>> gates_;
};

} // namespace tolvex::test
