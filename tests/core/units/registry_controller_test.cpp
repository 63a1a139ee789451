/*
 * Pins what a UnitController gets from the base class when it supplies just the required
 * operations. LoggingController scripts the results of start and stop and records their order, so
 * the inherited restart and reload can be judged by the calls they make and the error they pass
 * on. The remaining defaults are checked to be empty predictions that call neither start nor stop.
 */
#include "core/units/controller.hpp"

#include "registry_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::units {
namespace {

using test::drive;
using test::new_id;

// Only the required operations; every outcome scripted, every call logged.
class LoggingController final : public UnitController {
public:
    std::optional<UnitFailure> stop_fails;
    std::optional<UnitFailure> start_fails;
    // Mutable because the logged operations are const in the interface.
    mutable std::vector<std::string> calls;

    rt::Awaitable<ControllerResult> start(UnitId) const override {
        // Logged before the scripted failure is looked at, so a failing call leaves its entry too.
        calls.push_back("start");
        if (start_fails) co_return Err(*start_fails);
        co_return ControllerResult{};
    }
    rt::Awaitable<ControllerResult> stop(UnitId) const override {
        calls.push_back("stop");
        if (stop_fails) co_return Err(*stop_fails);
        co_return ControllerResult{};
    }
    // Adds nothing to `calls`, as does apply_change: the log covers start and stop.
    rt::Awaitable<std::vector<UnitFailure>> dry_run_change(UnitId, ConfigChange) const override {
        co_return std::vector<UnitFailure>{};
    }
    rt::Awaitable<ControllerResult> apply_change(UnitId, ConfigChange) const override { co_return ControllerResult{}; }
};

TEST(RegistryController, DefaultRestartAndReload) {
    boost::asio::io_context io;
    const UnitFailure stop_failure(FailureKind::other("stop broke"));
    const UnitFailure start_failure(FailureKind::other("start broke"));

    // `calls` is the exact expected sequence; an empty `outcome` means success.
    struct Case {
        const char* name;
        bool stop_fails;
        bool start_fails;
        std::vector<std::string> calls;
        std::optional<UnitFailure> outcome;
    } cases[] = {
        {"both succeed", false, false, {"stop", "start"}, std::nullopt},
        {"stop fails: start never called", true, false, {"stop"}, stop_failure},
        {"start fails after a good stop", false, true, {"stop", "start"}, start_failure},
    };
    for (const auto& c : cases) {
        // reload must behave exactly as restart does, so each case runs through both.
        for (bool reload : {false, true}) {
            // A new controller for each run, since the log would otherwise carry over.
            LoggingController ctl;
            if (c.stop_fails) ctl.stop_fails = stop_failure;
            if (c.start_fails) ctl.start_fails = start_failure;
            auto r = *drive(io, reload ? ctl.reload(new_id()) : ctl.restart(new_id()));
            EXPECT_EQ(ctl.calls, c.calls) << c.name;
            if (c.outcome) {
                ASSERT_FALSE(r.has_value()) << c.name;
                // The failure is handed on unchanged. A failed stop ends the sequence, because
                // starting a unit that did not stop could leave two running.
                EXPECT_EQ(r.error(), *c.outcome) << c.name;
            } else {
                EXPECT_TRUE(r.has_value()) << c.name;
            }
        }
    }
}

TEST(RegistryController, OtherDefaultsPredictNothing) {
    boost::asio::io_context io;
    LoggingController ctl;
    const ConfigChange change{ConfigChange::SetPort{"http", 8080}};
    EXPECT_TRUE(drive(io, ctl.dry_run_start(new_id()))->empty());
    EXPECT_TRUE(drive(io, ctl.ports_for(new_id()))->empty());
    EXPECT_EQ(*drive(io, ctl.validator_context_for(new_id(), change)), OwnedValidatorContext{});
    EXPECT_TRUE(ctl.validator().validate(change, OwnedValidatorContext{}).empty());
    // Compares addresses: the default is the shared NOOP_VALIDATOR object, not merely one that
    // also finds nothing.
    EXPECT_EQ(&ctl.validator(), static_cast<const ConfigChangeValidator*>(&NOOP_VALIDATOR));
    EXPECT_TRUE(ctl.calls.empty());
}

} // namespace
} // namespace tolvex::units
