/*
 * Runs a registry on the test's own thread against a fake clock and turns its asynchronous
 * requests into short synchronous calls. SetUp spawns the registry, hooks one scripted controller
 * to four unit kinds and then attaches the log and cascade sinks; later steps make progress when a
 * helper polls `io`. The sinks are queues that reading empties, so a test drains them before the
 * step it looks at and then sees just what that step emitted. A test that needs stored state shuts
 * the registry down and calls start() again with a seed.
 */
#pragma once

// The fixture of the registry tests that drive units through scripted
// controllers: a registry with its log and cascade sinks, requests launched
// and settled, and the lines and cascade events it emitted.

#include "core/units/registry/actor.hpp"
#include "core/units/registry/handle.hpp"
#include "support/fake_clock.hpp"

#include "registry_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvex::units {

using namespace std::chrono_literals;
using test::drive;
using test::make_unit;
using test::new_id;
using test::ScriptedController;
using V = ScriptedController::Verb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct LogLine {
    std::string message;
    std::string event;
    json::Value details;
    logs::LogLevel level;
};

struct RegistryVerbs : ::testing::Test {
    // Declared first and so destroyed last: the handle, the joins and the receivers below go
    // before the context that runs the registry.
    boost::asio::io_context io;
    ::tolvex::test::FakeClock clock;
    // Survives a second start() with its presets, gates and recorded calls; these are kept per
    // unit id, so a newly made unit begins with none.
    std::shared_ptr<ScriptedController> ctl = std::make_shared<ScriptedController>();
    std::optional<RegistryHandle> reg;
    RegistryJoins joins;
    std::optional<rt::Receiver<logs::LogEntry>> log_rx;
    std::optional<rt::Receiver<CascadeEvent>> cascade_rx;

    void SetUp() override { start({}); }
    void TearDown() override {
        if (reg) {
            test::drive_void(io, reg->shutdown());
        }
    }

    void start(RegistrySeed seed) {
        auto [h, j] = RegistryHandle::spawn_with_seed(io.get_executor(), std::move(seed), clock);
        reg.emplace(std::move(h));
        joins = std::move(j);
        auto [log_tx, lrx] = rt::channel<logs::LogEntry>(4096);
        auto [cascade_tx, crx] = rt::unbounded_channel<CascadeEvent>();
        log_rx.emplace(std::move(lrx));
        cascade_rx.emplace(std::move(crx));
        // InfraDns is left out, and DryRunStartAsksTheController relies on that to get
        // NoControllerFor.
        for (UnitKind kind : {UnitKind::Service, UnitKind::Project, UnitKind::Download, UnitKind::HelperBootstrap}) {
            ASSERT_TRUE(drive(io, reg->register_controller(kind, ctl))->has_value());
        }
        ASSERT_TRUE(drive(io, reg->set_log_sink(log_tx))->has_value());
        ASSERT_TRUE(drive(io, reg->set_cascade_sink(cascade_tx))->has_value());
    }

    // The returned unit is the caller's own copy: its id stays good, but its lifecycle doesn't
    // follow the registry's. Read that with lifecycle() or unit().
    Unit add(UnitKind kind, std::string name, std::vector<UnitId> deps = {}) {
        Unit u = make_unit(kind, std::move(name));
        for (const auto& d : deps) {
            u.depends_on.push_back({d, EdgeKind::ServiceDependency});
        }
        EXPECT_TRUE(drive(io, reg->register_unit(u))->has_value());
        return u;
    }

    // A stop asked for outside the registry (a project's stop, `down`),
    // made now: it names the unit's current run. True when it found
    // something to stop.
    bool told_stop(const UnitId& id) {
        const auto run = drive(io, reg->current_run(id))->value();
        auto taken = drive(io, reg->report_stop_requested(id, run));
        EXPECT_TRUE(taken->has_value());
        return taken->has_value() && **taken;
    }

    Lifecycle lifecycle(const UnitId& id) { return drive(io, reg->snapshot())->value().at(id).lifecycle; }
    Unit unit(const UnitId& id) { return drive(io, reg->snapshot())->value().at(id); }

    template <class T>
    std::shared_ptr<std::optional<T>> launch(rt::Awaitable<T> op) {
        return test::launch(io, std::move(op));
    }

    // Empties the log queue, so a second call at once returns nothing. An entry without a
    // lifecycle event keeps an empty `event` and null details.
    std::vector<LogLine> lines() {
        std::vector<LogLine> out;
        while (auto e = log_rx->try_recv()) {
            LogLine l{e->message, "", json::Value(), e->level};
            if (e->context) {
                if (const auto* ev = std::get_if<logs::LogContext::LifecycleEvent>(&e->context->value)) {
                    l.event = ev->event;
                    l.details = ev->details.value();
                }
            }
            out.push_back(std::move(l));
        }
        return out;
    }
    // Drains through lines(), so the details and levels of the same entries can't be read
    // afterwards.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            out.push_back(l.message);
        }
        return out;
    }
    std::vector<std::string> cascades() {
        std::vector<std::string> out;
        while (auto e = cascade_rx->try_recv()) {
            if (std::holds_alternative<CascadeEvent::Failed>(e->value)) out.push_back("Failed");
            if (std::holds_alternative<CascadeEvent::Recovered>(e->value)) out.push_back("Recovered");
            if (std::holds_alternative<CascadeEvent::EdgeRemoved>(e->value)) out.push_back("EdgeRemoved");
        }
        return out;
    }
};

inline bool is_phase(const Lifecycle& l, Phase p) {
    const auto* a = l.get_if<Lifecycle::Active>();
    return a != nullptr && a->phase == p;
}

using test::crash;
using test::reason_of;
// Giving "ok" for a success lets a test compare the text of an expected refusal directly: an
// unexpected success shows up as a mismatch instead of a read of an absent error.
inline std::string reason_of(const ControllerResult& r) { return r ? "ok" : reason_of(r.error()); }
inline std::string reason_of(const DriveResult& r) { return r ? "ok" : reason_of(r.error()); }

} // namespace tolvex::units
