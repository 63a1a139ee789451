// The registry driving units through scripted controllers: start chains,
// joiners, busy refusals, completions, reports of runs, failures with the
// restart policy's retries, claims and drive-to-running.

#include "registry_verbs_fixture.hpp"

#include "core/units/registry/error.hpp"

#include <functional>

namespace tolvex::units {
namespace {

// ---------------------------------------------------------------- start

TEST_F(RegistryVerbs, StartGoesThroughStartingToReadyAndLogsBothSteps) {
    Unit db = add(UnitKind::Service, "db");
    // Drops whatever was logged up to here, so that the count of two lines below covers the start
    // alone.
    messages();
    ctl->gate(V::Start, db.id);
    auto result = launch(reg->start_unit(db.id));
    // launch() has already settled the context, so the request got as far as the gated controller
    // call and waits there. That makes the Starting phase observable.
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Starting));
    // The time passes while the controller call is outstanding. It is the whole distance between
    // Starting and Ready on the fake clock, hence the exact 1500 in startup_duration_ms below.
    clock.advance(1500ms);
    ctl->release(V::Start, db.id);
    test::settle(io);
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].message, "Starting");
    EXPECT_EQ(l[0].details["from"], "Idle");
    EXPECT_EQ(l[0].details["to"], "Active::Starting");
    EXPECT_EQ(l[1].message, "Ready");
    EXPECT_EQ(l[1].details["startup_duration_ms"], 1500);

    // Already running: answered at once, nothing logged, no second call.
    EXPECT_TRUE(drive(io, reg->start_unit(db.id))->has_value());
    // Still the one call of the gated start. The gate was never removed, so a second call would
    // have waited for a release and the request above would have gone unanswered.
    EXPECT_EQ(ctl->count(V::Start, db.id), 1u);
    EXPECT_TRUE(lines().empty());
}

// The chain is web -> gamma -> beta -> alpha, and beta is the link that breaks. The controller
// sees alpha, then beta, and nothing after that; gamma and web were never tried and so stay Idle
// instead of turning Failed.
TEST_F(RegistryVerbs, ChainStartsDependenciesInOrderAndStopsAtTheFirstFailure) {
    Unit a = add(UnitKind::Service, "alpha");
    Unit b = add(UnitKind::Service, "beta", {a.id});
    Unit c = add(UnitKind::Service, "gamma", {b.id});
    Unit web = add(UnitKind::Project, "web", {c.id});
    UnitFailure failure = UnitFailure(FailureKind::port_in_use_by("http", 5432, new_id()));
    ctl->set_result(V::Start, b.id, Err(failure));
    auto r = drive(io, reg->start_unit(web.id));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // The caller asked for web, so the answer is about web: beta's port failure is wrapped as
    // DependencyDown. It names beta, the unit that really failed, and not gamma, which is web's
    // direct dependency.
    const UnitFailure& got = r->error();
    ASSERT_TRUE(got.kind.is<FailureKind::DependencyDown>());
    EXPECT_EQ(got.kind.get_if<FailureKind::DependencyDown>()->dependency, b.id);
    EXPECT_EQ(got.user_message, "beta is down, so web can't start until it recovers.");
    // The trigger carries the same id as the kind. clear_failure_if_triggered_by and its
    // dismissing twin look for such an upstream id when a dependency is well again.
    EXPECT_EQ(got.trigger, FailureTrigger(FailureTrigger::UpstreamFailure{b.id}));
    ASSERT_EQ(got.remediations.size(), 1u);
    EXPECT_THAT(ctl->calls(), ElementsAre(ScriptedController::Call{V::Start, a.id},
                                          ScriptedController::Call{V::Start, b.id}));
    EXPECT_TRUE(is_phase(lifecycle(a.id), Phase::Ready));
    EXPECT_TRUE(lifecycle(b.id).is<Lifecycle::Failed>());
    EXPECT_TRUE(lifecycle(c.id).is<Lifecycle::Idle>());
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>());
}

TEST_F(RegistryVerbs, RunningUnitWithAStoppedDependencyStartsOnlyTheDependency) {
    Unit db = add(UnitKind::Service, "db");
    Unit web = add(UnitKind::Project, "web", {db.id});
    // A report marks web as running without a controller call, so the call list below holds just
    // what start_unit did.
    ASSERT_TRUE(drive(io, reg->report_started(web.id))->has_value());
    // That web runs already doesn't end the request early: its dependencies are still walked, and
    // the Idle db is started while web itself is left alone.
    EXPECT_TRUE(drive(io, reg->start_unit(web.id))->has_value());
    EXPECT_THAT(ctl->calls(), ElementsAre(ScriptedController::Call{V::Start, db.id}));
}

TEST_F(RegistryVerbs, SecondStartJoinsTheFirstAndSharesItsResult) {
    Unit db = add(UnitKind::Service, "db");
    ctl->gate(V::Start, db.id);
    auto first = launch(reg->start_unit(db.id));
    // Sent while the first start still waits at the gate. It attaches to that start instead of
    // being refused or calling the controller again.
    auto second = launch(reg->start_unit(db.id));
    // One release has to answer both callers. Had the second start made its own controller call,
    // that call would still be waiting for another result and `second` would stay empty.
    ctl->release(V::Start, db.id, Err(UnitFailure(FailureKind::other("boom"))));
    test::settle(io);
    ASSERT_TRUE(first->has_value() && second->has_value());
    EXPECT_EQ(reason_of(**first), "boom");
    EXPECT_EQ((**first).error(), (**second).error());
    EXPECT_EQ(ctl->count(V::Start, db.id), 1u);
}

// Walks db through Starting, Stopping and Idle and checks the refusal each state gives. The texts
// are compared whole because the caller sees them, and they differ by verb and by whether the unit
// itself or a dependency is busy.
TEST_F(RegistryVerbs, RefusalsWhileBusyCarryTheirTexts) {
    Unit db = add(UnitKind::Service, "db");
    Unit web = add(UnitKind::Project, "web", {db.id});
    ctl->gate(V::Start, db.id);
    auto starting = launch(reg->start_unit(db.id));
    // Driven to its end while the start is still gated: a refusal is answered at once and doesn't
    // queue behind the operation in progress.
    auto stop = drive(io, reg->stop_unit(db.id));
    // Named as the user knows it, not by its id.
    EXPECT_EQ(reason_of(*stop), "db is already starting; concurrent lifecycle commands are not supported");
    ctl->release(V::Start, db.id);
    test::settle(io);

    // The start gate is still in place, but the starts tried below are refused before they reach
    // the controller, so they don't wait on it.
    ctl->gate(V::Stop, db.id);
    auto stopping = launch(reg->stop_unit(db.id));
    EXPECT_EQ(reason_of(*drive(io, reg->start_unit(db.id))),
              "db is already stopping; concurrent lifecycle commands are not supported");
    // Here web is free and its dependency is busy. The text therefore names both units and gives
    // the state of db, and web isn't queued until db settles.
    EXPECT_EQ(reason_of(*drive(io, reg->start_unit(web.id))),
              "db (a dependency of web) is currently Active::Stopping; retry once it settles");
    // drive_unit_to_running has its own wording for the same state: it speaks of "unit" and of
    // stopping, without the name or the Active:: label.
    EXPECT_EQ(reason_of(*drive(io, reg->drive_unit_to_running(db.id))),
              "unit is currently stopping; retry once it settles");
    ctl->release(V::Stop, db.id);
    test::settle(io);
    ASSERT_TRUE(stopping->has_value());
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Idle>());

    // The stop has brought db back to Idle, where restart is the wrong verb. The refusal points to
    // the verbs that fit the other states.
    EXPECT_EQ(reason_of(*drive(io, reg->restart_unit(db.id))),
              fmt::format("restart_unit called on {} in state Idle; only Active units can be restarted (use start_unit "
                          "for Pending/Idle, retry_unit for Failed/Abandoned)",
                          "db"));
    // An id that was never registered has no display name to show, so this text falls back to the
    // id.
    const UnitId ghost = new_id();
    EXPECT_EQ(reason_of(*drive(io, reg->start_unit(ghost))), fmt::format("unit not registered: {}", ghost.to_string()));
    (void)starting;
}

// A start that the retry timer began has no caller waiting for it. A second start then can't join
// it as it joins a user's start, and is told to retry later; a stop, refused during a user's
// start, is accepted here.
TEST_F(RegistryVerbs, AutomaticStartWithoutACallerIsBusyForStartsButStoppable) {
    Unit db = add(UnitKind::Service, "db");
    ctl->set_result(V::Start, db.id, Err(crash()));
    EXPECT_FALSE(drive(io, reg->start_unit(db.id))->has_value());
    // A gate takes precedence over the preset crash in ScriptedController::answer, so the retry's
    // start hangs in Starting instead of failing again. It is set after the first start, which had
    // to fail to get a retry scheduled.
    ctl->gate(V::Start, db.id);
    clock.advance(io, 1s); // the retry fires and starts the unit without a caller
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Starting));
    EXPECT_EQ(reason_of(*drive(io, reg->start_unit(db.id))),
              "unit is currently Active::Starting; retry once it settles");
    ctl->gate(V::Stop, db.id);
    auto stop = launch(reg->stop_unit(db.id));
    // The unit moved from Starting to Stopping while the start's controller call was still
    // outstanding, so two calls are open at this point.
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Stopping));
    // Both open calls are let go before the context is settled. The start then answers for a unit
    // that was told to stop, and the stop must still get its own answer.
    ctl->release(V::Stop, db.id);
    ctl->release(V::Start, db.id);
    test::settle(io);
    EXPECT_TRUE(stop->has_value());
}

TEST_F(RegistryVerbs, StopAndRestartCompleteWithTheirLines) {
    Unit db = add(UnitKind::Service, "db");
    EXPECT_TRUE(drive(io, reg->start_unit(db.id))->has_value());
    messages();
    // A restart is one controller verb of its own. It logs a requested and a complete line in
    // place of the pairs Stopping/Stopped and Starting/Ready, which is why four lines are expected
    // for a restart and a stop together.
    EXPECT_TRUE(drive(io, reg->restart_unit(db.id))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
    EXPECT_TRUE(drive(io, reg->stop_unit(db.id))->has_value());
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Idle>());
    auto l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].message, "Restart requested");
    EXPECT_EQ(l[0].details["manual"], true);
    EXPECT_EQ(l[1].message, "Restart complete");
    EXPECT_EQ(l[2].message, "Stopping");
    EXPECT_EQ(l[2].details["requested_by_user"], true);
    EXPECT_EQ(l[3].message, "Stopped");
    // The scripted stop reports no exit code, and the field is then present as JSON null.
    EXPECT_EQ(l[3].details["exit_code"], nullptr);

    // A failed stop is recorded and never retried.
    ctl->set_result(V::Stop, db.id, Err(crash()));
    // The unit is Idle by now, yet the stop still goes to the controller, whose failure turns the
    // unit Failed.
    EXPECT_FALSE(drive(io, reg->stop_unit(db.id))->has_value());
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Failed>());
    // A crash on start would be retried after 1 s. After 60 s the count is still the single start
    // at the top of the test; the restart was recorded under its own verb.
    clock.advance(io, 60s);
    EXPECT_EQ(ctl->count(V::Start, db.id), 1u);
}

// ---------------------------------------------------------------- reports

TEST_F(RegistryVerbs, RunGenerationsMakeStaleReportsHarmless) {
    Unit web = add(UnitKind::Project, "web");
    // Runs are numbered per unit from 1, and a new run makes the earlier number stale. An unknown
    // unit gets 0, which no begun run of a known unit has here.
    EXPECT_EQ(drive(io, reg->begin_run(web.id))->value(), 1u);
    EXPECT_EQ(drive(io, reg->begin_run(web.id))->value(), 2u);
    EXPECT_EQ(drive(io, reg->begin_run(new_id()))->value(), 0u);
    messages();

    // Run 2 is current, so reports for run 1 come from a run that was replaced. They are answered
    // with success, since the reporter did nothing wrong, but they change no state and log
    // nothing.
    EXPECT_TRUE(drive(io, reg->report_started_inner(web.id, 1))->has_value());
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>());
    EXPECT_TRUE(drive(io, reg->report_failure_for_run(web.id, crash(), 1))->has_value());
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>());
    // Stale even for a unit nobody knows: the generation is checked first.
    EXPECT_TRUE(drive(io, reg->report_failure_for_run(new_id(), crash(), 7))->has_value());
    EXPECT_TRUE(lines().empty());

    // A port conflict is a kind that isn't retried (see NeverRetriedKindsAndUnitsStayFailed), so
    // no timer can move the unit out of Failed while the next report is checked.
    const UnitFailure port = UnitFailure(FailureKind::port_in_use_by("http", 80, new_id()));
    EXPECT_TRUE(drive(io, reg->report_failure_for_run(web.id, port, 2))->has_value());
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Failed>());
    lines();
    // The generation matches this time, but run 2 has already failed. A late start report must not
    // revive it; unlike a report for an old run, this one leaves a debug line.
    EXPECT_TRUE(drive(io, reg->report_started_inner(web.id, 2))->has_value());
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Failed>());
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].message, "Ignored stale start report (run already failed)");
    EXPECT_EQ(l[0].level, logs::LogLevel::Debug);

    // Without a run number there is no staleness check to absorb the report, so an unknown unit is
    // an error here.
    EXPECT_EQ(drive(io, reg->report_failure(new_id(), crash()))->error().kind(), RegistryError::Kind::UnitNotFound);
}

TEST_F(RegistryVerbs, StartReportRecoversAFailedUnit) {
    Unit db = add(UnitKind::Service, "db");
    ASSERT_TRUE(drive(io, reg->report_failure(db.id, UnitFailure(FailureKind::other("x"))))->has_value());
    // Empties both sinks of what the failure itself emitted, so that the expectations below see
    // the recovery alone.
    cascades();
    messages();
    // This report names no run. It therefore counts as news of the unit's present state and clears
    // the failure, where a report for the failed run itself is ignored.
    EXPECT_TRUE(drive(io, reg->report_started(db.id))->has_value());
    Unit u = unit(db.id);
    EXPECT_TRUE(is_phase(u.lifecycle, Phase::Ready));
    EXPECT_FALSE(u.last_failure.has_value());
    EXPECT_THAT(messages(), ElementsAre("Started", "Recovered"));
    EXPECT_THAT(cascades(), ElementsAre("Recovered"));
    // The pending retry of the failure was cancelled.
    clock.advance(io, 10s);
    // Zero, because the unit was never started through the controller: it failed and recovered by
    // reports alone, and a surviving retry would be the first call.
    EXPECT_EQ(ctl->count(V::Start, db.id), 0u);

    // A repeated start report finds the unit Ready and is a silent no-op.
    EXPECT_TRUE(drive(io, reg->report_started(db.id))->has_value());
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(drive(io, reg->report_reloading(db.id))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Reloading));
    EXPECT_TRUE(drive(io, reg->report_reload_completed(db.id))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
    // A stop made outside the registry is only told to it afterwards. The unit goes straight to
    // Idle with a "Stopped" line, without a Stopping phase, a "Stopping" line or a controller
    // call.
    told_stop(db.id);
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Idle>());
    EXPECT_THAT(messages(), ElementsAre("Reloading", "Reload complete", "Stopped"));
    // Nothing is left to stop, so the report is accepted and leaves no second "Stopped" line.
    told_stop(db.id);
    EXPECT_TRUE(lines().empty());
}

TEST_F(RegistryVerbs, FailureReportDuringAStartOnlyReachesTheLedger) {
    Unit db = add(UnitKind::Service, "db");
    ctl->gate(V::Start, db.id);
    auto start = launch(reg->start_unit(db.id));
    // While a start is in flight, its controller's answer decides the state. The reported crash is
    // accepted but doesn't turn the unit Failed, and the success released below still brings it to
    // Ready.
    EXPECT_TRUE(drive(io, reg->report_failure(db.id, crash()))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Starting));
    ctl->release(V::Start, db.id);
    test::settle(io);
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
    EXPECT_TRUE(start->has_value());
}

// ---------------------------------------------------------------- retries

TEST_F(RegistryVerbs, CrashingServiceIsRetriedOnScheduleThenAbandoned) {
    Unit db = add(UnitKind::Service, "db");
    ctl->set_result(V::Start, db.id, Err(crash()));
    EXPECT_FALSE(drive(io, reg->start_unit(db.id))->has_value());
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Failed>());
    // The wait doubles with each failure. The first start is attempt 1, and the retries after 1,
    // 2, 4 and 8 s are attempts 2 to 5.
    const std::vector<rt::Duration> delays = {1s, 2s, 4s, 8s};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        // Stops 1 ms short of the due time and then takes that last step, which pins the delay
        // from both sides. For the first retry the count is still 1 at 999 ms and is 2 at 1000 ms;
        // the next delay is counted from there.
        clock.advance(io, delays[i] - 1ms);
        EXPECT_EQ(ctl->count(V::Start, db.id), i + 1) << "retry " << i + 1 << " came early";
        clock.advance(io, 1ms);
        test::settle(io);
        EXPECT_EQ(ctl->count(V::Start, db.id), i + 2) << "retry " << i + 1 << " did not come";
    }
    // Kept in a local, since get_if returns a pointer into it; the lifecycle() result would
    // otherwise be gone after the statement. Other tests copy a lifecycle or a health for the same
    // reason.
    const Lifecycle last = lifecycle(db.id);
    const auto* abandoned = last.get_if<Lifecycle::Abandoned>();
    ASSERT_NE(abandoned, nullptr);
    // The first start and its four retries. The fifth failure schedules no further timer, so 60 s
    // later the count hasn't moved.
    EXPECT_EQ(abandoned->total_attempts, 5u);
    clock.advance(io, 60s);
    EXPECT_EQ(ctl->count(V::Start, db.id), 5u);

    // Giving up is logged apart from the ordinary failures, with its own event name, at Fatal and
    // with the number of attempts.
    bool fatal = false;
    for (const auto& l : lines()) {
        if (l.event == "abandoned") {
            fatal = l.level == logs::LogLevel::Fatal && l.details["total_attempts"] == 5;
        }
    }
    EXPECT_TRUE(fatal);
}

TEST_F(RegistryVerbs, FailedStopSpendsNoRestartAttempt) {
    // One attempt short of the limit: counting the stop would abandon the
    // unit at once, and the next crash would find no attempt left.
    test::drive_void(io, reg->shutdown());
    Unit db = make_unit(UnitKind::Service, "db");
    RegistrySeed seed;
    seed.units.emplace(db.id, db);
    // Three attempts are already spent when this registry starts, as if read back from disk. The
    // crash reported below is then attempt 4, and the crash of its retry is attempt 5, the limit.
    seed.restart_state[db.id] = AttemptStateOnDisk{3};
    start(std::move(seed));
    // A successful start doesn't wipe the count by itself, nor does the start report further down:
    // the crash that follows still waits 8 s, the delay of attempt 4.
    EXPECT_TRUE(drive(io, reg->start_unit(db.id))->has_value());

    ctl->set_result(V::Stop, db.id, Err(crash()));
    EXPECT_FALSE(drive(io, reg->stop_unit(db.id))->has_value());
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Failed>());

    // Running again by its own report (a start would only answer the
    // failure), then a crash: attempt 4, still retried (after 8 s) ...
    ASSERT_TRUE(drive(io, reg->report_started(db.id))->has_value());
    ASSERT_TRUE(drive(io, reg->report_failure(db.id, crash()))->has_value());
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Failed>());
    // Set only now, because the first start had to succeed. It makes the retry crash as well,
    // which uses up the last attempt.
    ctl->set_result(V::Start, db.id, Err(crash()));
    clock.advance(io, 8s);
    test::settle(io);
    // ... and only attempt 5 gives up.
    const Lifecycle last = lifecycle(db.id);
    const auto* abandoned = last.get_if<Lifecycle::Abandoned>();
    ASSERT_NE(abandoned, nullptr);
    EXPECT_EQ(abandoned->total_attempts, 5u);
}

TEST_F(RegistryVerbs, SecondFailureReplacesThePendingRetryAndStaleFiresAreIgnored) {
    Unit db = add(UnitKind::Service, "db");
    // This success is the one start counted until the retry comes; the two failures below arrive
    // as reports and call no controller.
    EXPECT_TRUE(drive(io, reg->start_unit(db.id))->has_value());
    ctl->set_result(V::Start, db.id, Err(crash()));
    // Attempt 1 is due after 1 s (the registry's first retry timer) ...
    ASSERT_TRUE(drive(io, reg->report_failure(db.id, crash()))->has_value());
    // Half of the first delay. Measured from the first failure, the old timer is due at 1 s and
    // the new one at 0.5 s + 2 s = 2.5 s.
    clock.advance(io, 500ms);
    // ... but a second failure comes first: attempt 2, due 2 s later.
    ASSERT_TRUE(drive(io, reg->report_failure(db.id, crash()))->has_value());
    // The first timer's fire, had it been sent, changes nothing.
    RegistryCommand stale = cmd::ScheduledRetryFire(0, db.id);
    // Put straight into the registry's command queue, past the handle's methods. The unit is
    // Failed and waiting for a retry, so a fire accepted by mistake would start it and raise the
    // count.
    ASSERT_TRUE(reg->commands().try_send(std::move(stale)).has_value());
    test::settle(io);
    // Now at 1.5 s: past the old timer's time and 1 s short of the new one's.
    clock.advance(io, 1s);
    test::settle(io);
    EXPECT_EQ(ctl->count(V::Start, db.id), 1u) << "the replaced timer fired";
    // Reaches 2.5 s, when the retry of the second failure is due.
    clock.advance(io, 1s);
    test::settle(io);
    EXPECT_EQ(ctl->count(V::Start, db.id), 2u) << "the second failure's retry did not come";
    EXPECT_THAT(messages(), ::testing::Contains("Retry attempt 2 after 2000ms"));
}

TEST_F(RegistryVerbs, PendingReportCancelsTheRetryAndRecoversAFailedUnit) {
    Unit db = add(UnitKind::Service, "db");
    ctl->set_result(V::Start, db.id, Err(crash()));
    EXPECT_FALSE(drive(io, reg->start_unit(db.id))->has_value());
    // Makes sure that there is a failure to clear, or the check for an empty last_failure below
    // would prove nothing.
    ASSERT_TRUE(unit(db.id).last_failure.has_value());
    cascades();
    // The unit goes back to waiting: its failure is cleared, the retry due after 1 s is dropped,
    // and the units that depend on it are told with "Recovered", just as after a start report.
    ASSERT_TRUE(drive(io, reg->report_pending(db.id, UnitPending{}))->has_value());
    const Unit after = unit(db.id);
    EXPECT_TRUE(after.lifecycle.is<Lifecycle::Pending>());
    EXPECT_FALSE(after.last_failure.has_value());
    EXPECT_THAT(cascades(), ElementsAre("Recovered"));
    clock.advance(io, 60s);
    test::settle(io);
    EXPECT_EQ(ctl->count(V::Start, db.id), 1u) << "the retry outlived the pending report";
    // Pending again (already pending, same reason): nothing more to announce.
    ASSERT_TRUE(drive(io, reg->report_pending(db.id, UnitPending{}))->has_value());
    EXPECT_TRUE(cascades().empty());
}

// Two separate reasons to stay down. For db it is the failure's kind: a taken port. For helper it
// is the unit's kind: the same crash would be retried for a Service.
TEST_F(RegistryVerbs, NeverRetriedKindsAndUnitsStayFailed) {
    Unit db = add(UnitKind::Service, "db");
    Unit helper = add(UnitKind::HelperBootstrap, "helper");
    ctl->set_result(V::Start, db.id, Err(UnitFailure(FailureKind::port_in_use_by("http", 80, new_id()))));
    ctl->set_result(V::Start, helper.id, Err(crash()));
    EXPECT_FALSE(drive(io, reg->start_unit(db.id))->has_value());
    EXPECT_FALSE(drive(io, reg->start_unit(helper.id))->has_value());
    // Long enough for the whole 1+2+4+8 s schedule of a crashing service, so a retry wrongly
    // scheduled for either unit would show in the counts.
    clock.advance(io, 60s);
    EXPECT_EQ(ctl->count(V::Start, db.id), 1u);
    EXPECT_EQ(ctl->count(V::Start, helper.id), 1u);
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Failed>());
    EXPECT_TRUE(lifecycle(helper.id).is<Lifecycle::Failed>());
    // A failure without retries isn't an abandonment: it is logged at Error, and the attempt
    // count, which belongs to the abandoned line, is left out.
    for (const auto& l : lines()) {
        if (l.event == "failed") {
            EXPECT_EQ(l.level, logs::LogLevel::Error);
            EXPECT_FALSE(l.details.contains("total_attempts"));
        }
    }
}

TEST_F(RegistryVerbs, SuccessfulAutomaticRetryIsAnnouncedAsARecovery) {
    Unit db = add(UnitKind::Service, "db");
    ctl->set_result(V::Start, db.id, Err(crash()));
    EXPECT_FALSE(drive(io, reg->start_unit(db.id))->has_value());
    // Replaces the preset crash before the timer is due, so the first retry finds a controller
    // that succeeds.
    ctl->set_result(V::Start, db.id, ControllerResult{});
    cascades();
    messages();
    clock.advance(io, 1s);
    test::settle(io);
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
    // The retry line was not in the queue emptied above: it is written when the timer fires, not
    // when the retry is scheduled. "Recovered" follows "Ready", since the unit had failed before;
    // a first start ends with "Ready" alone.
    EXPECT_THAT(messages(), ElementsAre("Retry attempt 1 after 1000ms", "Starting", "Ready", "Recovered"));
    EXPECT_THAT(cascades(), ElementsAre("Recovered"));
}

TEST_F(RegistryVerbs, StableProjectIsForgivenAtTheNextTick) {
    Unit web = add(UnitKind::Project, "web");
    // The gate stays in place between calls and each release answers one of them: the first gives
    // the crash to the user's start, the second gives success to the retry.
    ctl->gate(V::Start, web.id);
    auto first = launch(reg->start_unit(web.id));
    ctl->release(V::Start, web.id, Err(crash()));
    test::settle(io); // a project is retried at once
    ctl->release(V::Start, web.id);
    test::settle(io);
    ASSERT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
    EXPECT_EQ(ctl->count(V::Start, web.id), 2u);
    // The caller got the result of its own attempt. That the automatic retry succeeded later
    // doesn't change the answer.
    EXPECT_FALSE((*first)->has_value());
    const Lifecycle ready = lifecycle(web.id);
    EXPECT_EQ(ready.get_if<Lifecycle::Active>()->restarts, 1u);
    // The project has now been Ready for 30 s. The passing of time alone isn't relied on to reset
    // the count: the tick that follows is what makes the registry look.
    clock.advance(30s);
    RegistryCommand tick = cmd::Tick{};
    auto tx = reg->commands();
    // The sender and the command are passed as parameters, so they live in the coroutine's frame
    // for as long as the send waits.
    ASSERT_TRUE(test::drive(io, [](rt::Sender<RegistryCommand> s, RegistryCommand c) -> rt::Awaitable<bool> {
                    auto sent = co_await s.send(std::move(c));
                    co_return static_cast<bool>(sent);
                }(tx, std::move(tick))).value());
    test::settle(io);
    const Lifecycle forgiven = lifecycle(web.id);
    EXPECT_EQ(forgiven.get_if<Lifecycle::Active>()->restarts, 0u);
}

// ---------------------------------------------------------------- user retry, drive, claims

TEST_F(RegistryVerbs, UserRetryClearsTheCountAndStartsAgain) {
    Unit db = add(UnitKind::Service, "db");
    EXPECT_EQ(reason_of(*drive(io, reg->retry_unit(db.id))),
              fmt::format("retry_unit called on {} in state Idle; only Failed/Abandoned units can be retried (use "
                          "start_unit for Pending/Idle, restart_unit for Active)",
                          "db"));
    // A port conflict gets no automatic retry, so the start seen below can come from the user's
    // retry alone.
    ASSERT_TRUE(drive(io, reg->report_failure(db.id, UnitFailure(FailureKind::port_in_use_by("h", 1, new_id()))))
                    ->has_value());
    messages();
    EXPECT_TRUE(drive(io, reg->retry_unit(db.id))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
    // The user's retry first clears the failure and then starts the unit as from Idle. By the time
    // it is Ready there is no failure left to recover from, hence no "Recovered" line as after an
    // automatic retry.
    EXPECT_THAT(messages(), ElementsAre("Failure cleared", "Starting", "Ready"));
}

// Once the daemon's stop has begun, a start that ends short (the controller
// refuses it, as a closed service manager does) was ended by that stop on
// every road that starts a unit: the unit ends stopped, with no failure
// recorded and no retry, and the caller is told the daemon is stopping.
TEST_F(RegistryVerbs, AStartTheDaemonsStopEndsIsAStopOnEveryRoad) {
    struct Road {
        const char* what;
        // The verb whose controller call the stop cuts short.
        V cut;
        std::function<rt::Awaitable<ControllerResult>(const RegistryHandle&, const UnitId&)> verb;
        // Before the verb: the unit runs, or has failed.
        bool running;
        bool failed;
    };
    // The retry road is cut at Start, because the controller has no retry verb: the registry
    // clears the failure and calls start. The flags prepare the state in which each verb is
    // accepted, as the wrong state would be refused before any controller call.
    const std::vector<Road> roads{
        {"start", V::Start, [](const RegistryHandle& r, const UnitId& id) { return r.start_unit(id); }, false, false},
        {"restart", V::Restart, [](const RegistryHandle& r, const UnitId& id) { return r.restart_unit(id); }, true,
         false},
        {"retry", V::Start, [](const RegistryHandle& r, const UnitId& id) { return r.retry_unit(id); }, false, true},
    };
    const UnitFailure refused(FailureKind::other("the daemon is shutting down and starts no services"));
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        // A registry that has begun closing stays so for the rest of its life here, so each road
        // gets a new one. The first pass shuts down the one from SetUp.
        TearDown();
        start({});
        Unit db = add(UnitKind::Service, "db");
        if (road.running) {
            ASSERT_TRUE(drive(io, reg->start_unit(db.id))->has_value());
        }
        if (road.failed) {
            ASSERT_TRUE(drive(io, reg->report_failure(db.id, UnitFailure(FailureKind::other("x"))))->has_value());
        }
        lines();
        // Set after the preparations above: the restart road's own first start must go through at
        // once.
        ctl->gate(road.cut, db.id);
        auto answer = launch(road.verb(*reg, db.id));
        test::settle(io);
        // The order matters: the controller call is already outstanding, the closing begins, and
        // only then does the call fail. The same refusal without begin_closing would count as a
        // failure of the unit.
        ASSERT_TRUE(drive(io, reg->begin_closing())->value());
        ctl->release(road.cut, db.id, Err(refused));
        test::settle(io);
        ctl->ungate(road.cut, db.id);
        ASSERT_TRUE(answer->has_value());
        ASSERT_FALSE(answer->value().has_value());
        EXPECT_TRUE(is_daemon_stopping(answer->value().error())) << reason_of(answer->value());
        EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Idle>()) << lifecycle_state_label(lifecycle(db.id));
        // On the retry road this also shows that the failure reported beforehand doesn't come back
        // when the new start is cut short.
        EXPECT_EQ(unit(db.id).last_failure, std::nullopt);
        for (const auto& line : lines()) {
            EXPECT_NE(line.message, "Failed") << line.details.dump();
        }
        // Taken as the baseline for a comparison, so the check needn't know how many starts the
        // road itself made. The 60 s that follow are far beyond the first retry delay of 1 s.
        const auto starts = ctl->count(V::Start, db.id);
        clock.advance(io, 60s);
        EXPECT_EQ(ctl->count(V::Start, db.id), starts) << "retried after the daemon's stop";
    }
}

// One request, with the verb picked from the state: Idle is started, Active and settled is left
// alone, Failed is retried. The outcome tells the caller which of these it was.
TEST_F(RegistryVerbs, DriveChoosesTheVerbByLifecycle) {
    Unit a = add(UnitKind::Service, "a");
    Unit b = add(UnitKind::Service, "b");
    EXPECT_EQ(drive(io, reg->drive_unit_to_running(a.id))->value(), DriveOutcome::Started);
    EXPECT_EQ(drive(io, reg->drive_unit_to_running(a.id))->value(), DriveOutcome::AlreadyRunning);
    ASSERT_TRUE(drive(io, reg->report_failure(b.id, UnitFailure(FailureKind::other("x"))))->has_value());
    EXPECT_EQ(drive(io, reg->drive_unit_to_running(b.id))->value(), DriveOutcome::Retried);
    ctl->gate(V::Restart, a.id);
    auto restarting = launch(reg->restart_unit(a.id));
    // A restart in progress counts as stopping until the controller answers, so drive refuses
    // instead of reporting the unit as already running.
    EXPECT_EQ(reason_of(*drive(io, reg->drive_unit_to_running(a.id))),
              "unit is currently stopping; retry once it settles");
    ctl->release(V::Restart, a.id);
    test::settle(io);
    (void)restarting;
}

TEST_F(RegistryVerbs, FailedVerbWithdrawsItsClaimUnlessTheUnitIsActive) {
    Unit db = add(UnitKind::Service, "db");
    Unit other = add(UnitKind::Service, "other");
    const UnitId stack = new_id();
    // A failure that isn't retried, so the unit rests in Failed, where the claim of the failed
    // start has no reason to stay.
    ctl->set_result(V::Start, db.id, Err(UnitFailure(FailureKind::port_in_use_by("h", 1, new_id()))));
    EXPECT_FALSE(drive(io, reg->start_unit_as(db.id, Requester::stack(stack)))->has_value());
    // Lets work that the answer may have left queued finish before the claims are read.
    test::settle(io);
    EXPECT_TRUE(drive(io, reg->claims_for(db.id))->value().empty());

    // The opposite case: the start succeeds and the stack's claim on the unit stays.
    EXPECT_TRUE(drive(io, reg->start_unit_as(other.id, Requester::stack(stack)))->has_value());
    EXPECT_EQ(drive(io, reg->claims_for(other.id))->value(), std::set<Requester>{Requester::stack(stack)});
    // A refused start of an Active unit keeps the claim.
    ctl->gate(V::Stop, other.id);
    auto stopping = launch(reg->stop_unit(other.id));
    EXPECT_FALSE(drive(io, reg->start_unit(other.id))->has_value());
    test::settle(io);
    // start_unit without a requester claims for the user. That start was refused, but the unit is
    // still Active::Stopping, so the claim stays. The stack's earlier claim is gone by now: the
    // stop didn't keep it.
    EXPECT_EQ(drive(io, reg->claims_for(other.id))->value(), std::set<Requester>{Requester::user()});
    ctl->release(V::Stop, other.id);
    test::settle(io);
    (void)stopping;
}

// ---------------------------------------------------------------- failures, clearing, health

TEST_F(RegistryVerbs, ClearAcknowledgeDismissAndTriggeredBy) {
    Unit db = add(UnitKind::Service, "db");
    Unit web = add(UnitKind::Project, "web", {db.id});
    UnitFailure upstream = UnitFailure(FailureKind{FailureKind::DependencyDown{db.id}});
    // The id in the trigger is what the *_if_triggered_by calls are tested with here: a random id
    // is answered with false and changes nothing, db's id matches.
    upstream.trigger = FailureTrigger::UpstreamFailure{db.id};
    ASSERT_TRUE(drive(io, reg->report_failure(web.id, upstream))->has_value());
    EXPECT_FALSE(drive(io, reg->clear_failure_if_triggered_by(web.id, new_id()))->value());
    // Dismissing drops the recorded failure but leaves the unit Failed; clearing, further down,
    // takes it back to Idle and still matches the trigger after the dismissal.
    EXPECT_TRUE(drive(io, reg->dismiss_failure_if_triggered_by(web.id, db.id))->value());
    Unit w = unit(web.id);
    EXPECT_TRUE(w.lifecycle.is<Lifecycle::Failed>());
    EXPECT_FALSE(w.last_failure.has_value());
    EXPECT_TRUE(drive(io, reg->clear_failure_if_triggered_by(web.id, db.id))->value());
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>());

    ASSERT_TRUE(drive(io, reg->report_failure(db.id, UnitFailure(FailureKind::other("x"))))->has_value());
    cascades();
    messages();
    // Acknowledging clears the failure without a cascade event, since the unit didn't recover. Its
    // log line names the call it came through.
    EXPECT_TRUE(drive(io, reg->acknowledge_failure(db.id))->has_value());
    EXPECT_TRUE(cascades().empty());
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].details["via"], "acknowledge_failure");
    EXPECT_TRUE(drive(io, reg->clear_failure(db.id))->has_value()); // Idle: nothing to do
    EXPECT_TRUE(lines().empty());
    // An unknown unit is an error and not a plain false, which would mean that the unit's failure
    // has another cause.
    EXPECT_EQ(drive(io, reg->clear_failure_if_triggered_by(new_id(), db.id))->error().kind(),
              RegistryError::Kind::UnitNotFound);
}

TEST_F(RegistryVerbs, HealthChangesOnlyWhenItsFormChanges) {
    Unit web = add(UnitKind::Project, "web");
    // Subscribed after the unit was added, so what its registration emitted is not in the count.
    auto events = reg->subscribe();
    const UnitId a = new_id();
    const UnitId b = new_id();
    // Already nominal, so no event comes of it. Of the five calls, two change the form: the first
    // signal (Nominal to Degraded) and the last removal (Degraded to Nominal).
    EXPECT_TRUE(drive(io, reg->set_health(web.id, Health::nominal()))->has_value());
    EXPECT_TRUE(drive(io, reg->push_signal(web.id, DegradationSignal(DegradationSignal::LinkedServiceDown{a})))
                    ->has_value());
    EXPECT_TRUE(drive(io, reg->push_signal(web.id, DegradationSignal(DegradationSignal::LinkedServiceDown{b})))
                    ->has_value());
    // Removes the signal for b alone. The one for a remains, so the unit is still Degraded and no
    // event is sent.
    EXPECT_TRUE(drive(io, reg->remove_signal_matching(SignalKind::LinkedServiceDown, web.id, b))->has_value());
    Health h = unit(web.id).health;
    ASSERT_TRUE(h.get_if<Health::Degraded>() != nullptr);
    EXPECT_EQ(h.get_if<Health::Degraded>()->signals.size(), 1u);
    // Without an id to match, this removes by kind, which takes the last signal and makes the unit
    // nominal again.
    EXPECT_TRUE(drive(io, reg->remove_signal(SignalKind::LinkedServiceDown, web.id))->has_value());
    EXPECT_TRUE(unit(web.id).health.is<Health::Nominal>());
    std::size_t changes = 0;
    while (auto e = events.try_recv()) {
        changes += std::holds_alternative<UnitEvent::HealthChanged>(e->value) ? 1 : 0;
    }
    EXPECT_EQ(changes, 2u);
}

TEST_F(RegistryVerbs, ReRegisteringResetsOnlyRehydratedActiveUnits) {
    test::drive_void(io, reg->shutdown());
    Unit stored = make_unit(UnitKind::Service, "db");
    // Active, as a daemon that is gone left it in its snapshot. The other unit is stored Idle and
    // becomes Active through this registry, so the two differ in who started them.
    stored.lifecycle = Lifecycle::active(Phase::Ready, UtcTime::now(), 0);
    Unit fresh = make_unit(UnitKind::Service, "cache");
    RegistrySeed seed;
    seed.units.emplace(stored.id, stored);
    seed.units.emplace(fresh.id, fresh);
    start(std::move(seed));
    EXPECT_TRUE(drive(io, reg->start_unit(fresh.id))->has_value());
    messages();

    Unit update = stored;
    update.display_name = "database";
    update.depends_on.push_back({fresh.id, EdgeKind::ServiceDependency});
    // The registration takes the new name and resets the lifecycle, but it doesn't add the edge
    // carried by the update: depends_on stays empty.
    EXPECT_TRUE(drive(io, reg->register_or_update_unit(update))->has_value());
    Unit u = unit(stored.id);
    EXPECT_TRUE(u.lifecycle.is<Lifecycle::Idle>());
    EXPECT_EQ(u.display_name, "database");
    EXPECT_TRUE(u.depends_on.empty());
    EXPECT_THAT(messages(), ElementsAre("Reset to Idle on daemon rehydrate"));
    // The second registration finds the unit Idle and doesn't log the reset again.
    EXPECT_TRUE(drive(io, reg->register_or_update_unit(update))->has_value());
    // `fresh` is the local copy and still says Idle. Registering it must not overwrite the
    // lifecycle of the unit that this registry itself started.
    EXPECT_TRUE(drive(io, reg->register_or_update_unit(fresh))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(fresh.id), Phase::Ready));
    EXPECT_TRUE(lines().empty());
}

// Each state a stored snapshot can hold, as the next daemon's registration
// of the unit finds it: a state of a run (that daemon's, now gone) comes
// back Idle, every other one as it was. One row per state.
TEST_F(RegistryVerbs, ReRegisteringResetsEveryRehydratedStateOfARun) {
    test::drive_void(io, reg->shutdown());
    const UtcTime t = UtcTime::now();
    const UnitFailure failure(FailureKind::other("x"));
    struct Row {
        const char* state;
        Lifecycle stored;
        bool a_run;
    };
    // Of the Pending reasons listed here, NotStarted is the one that belongs to a run: a start was
    // waiting for other units. The others describe a standing that a new daemon finds unchanged.
    std::vector<Row> rows{
        {"Pending NotStarted (waiting for its linked services)",
         Lifecycle::pending(UnitPending{PendingReason::NotStarted, "Waiting for linked services.", {}}), true},
        {"Pending NotInstalled", Lifecycle::pending(UnitPending{PendingReason::NotInstalled, "Not installed yet.", {}}),
         false},
        {"Pending AwaitingHelperApproval",
         Lifecycle::pending(UnitPending{PendingReason::AwaitingHelperApproval, "Approve it.", {}}), false},
        {"Pending Unknown", Lifecycle::pending(UnitPending{PendingReason::Unknown, "?", {}}), false},
        {"Idle", Lifecycle::idle(), false},
        {"Failed", Lifecycle::failed(failure), false},
        {"Abandoned", Lifecycle::abandoned(failure, 3), false},
        {"Unknown", Lifecycle::unknown(), false},
    };
    // Adds a row for each phase in kAllPhases, so a phase added to that list is covered without a
    // change here.
    for (const Phase phase : kAllPhases) {
        rows.push_back({"Active", Lifecycle::active(phase, t, 1), true});
    }
    RegistrySeed seed;
    std::vector<Unit> stored;
    for (const Row& row : rows) {
        Unit u = make_unit(UnitKind::Project, row.state);
        u.lifecycle = row.stored;
        seed.units.emplace(u.id, u);
        // Pushed in step with the rows, so that the same index finds the state and its unit in the
        // loop below.
        stored.push_back(u);
    }
    start(std::move(seed));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].state) + " " + to_json<json::Value>(rows[i].stored).dump());
        // Checks the predicate by itself as well as the registration, so a failure shows whether
        // the classification or its use is wrong.
        EXPECT_EQ(belongs_to_a_run(rows[i].stored), rows[i].a_run);
        EXPECT_TRUE(drive(io, reg->register_or_update_unit(stored[i]))->has_value());
        EXPECT_EQ(lifecycle(stored[i].id), rows[i].a_run ? Lifecycle::idle() : rows[i].stored);
        // messages() drains the queue in each round, so this sees one row's registration: exactly
        // one reset line, or none.
        EXPECT_EQ(messages(), rows[i].a_run ? std::vector<std::string>{"Reset to Idle on daemon rehydrate"}
                                            : std::vector<std::string>{});
    }
}

// A stop takes a unit whose start waits for what it needs whoever began
// that start, also when no start of this daemon's marked it.
TEST_F(RegistryVerbs, AStopTakesAPendingUnitThisDaemonDidNotMark) {
    test::drive_void(io, reg->shutdown());
    Unit waiting = make_unit(UnitKind::Project, "web");
    waiting.lifecycle = Lifecycle::pending(UnitPending{PendingReason::NotStarted, "Waiting.", {}});
    Unit helper = make_unit(UnitKind::Project, "helper");
    helper.lifecycle = Lifecycle::pending(UnitPending{PendingReason::AwaitingHelperApproval, "Approve it.", {}});
    RegistrySeed seed;
    seed.units.emplace(waiting.id, waiting);
    seed.units.emplace(helper.id, helper);
    start(std::move(seed));
    // Run 0, because this registry has begun no run of the unit; begin_run would have given 1. The
    // waiting unit comes from the snapshot, and the stop takes it all the same.
    EXPECT_EQ(drive(io, reg->report_stop_requested(waiting.id, 0))->value(), true);
    EXPECT_TRUE(lifecycle(waiting.id).is<Lifecycle::Idle>());
    // A standing that is no run is not a stop's to end.
    EXPECT_EQ(drive(io, reg->report_stop_requested(helper.id, 0))->value(), false);
    // Compared whole, so the pending reason and its message must have survived too.
    EXPECT_EQ(lifecycle(helper.id), helper.lifecycle);
}

TEST_F(RegistryVerbs, DryRunStartAsksTheController) {
    Unit db = add(UnitKind::Service, "db");
    auto r = drive(io, reg->dry_run_start(db.id));
    ASSERT_TRUE(r->has_value());
    // The scripted controller's dry run finds no problems, and that comes back as an empty list of
    // failures, not as an error.
    EXPECT_EQ(r->value(), DryRunOutcome{DryRunOutcome::Failures{}});
    EXPECT_EQ(drive(io, reg->dry_run_start(new_id()))->error().kind(), RegistryError::Kind::UnitNotFound);
    // Registering a unit needs no controller for its kind; the lack of one shows when the registry
    // has to ask it something.
    Unit dns = add(UnitKind::InfraDns, "dns");
    EXPECT_EQ(drive(io, reg->dry_run_start(dns.id))->error().kind(), RegistryError::Kind::NoControllerFor);
}

// Calls the classification directly, without the fixture, since it needs just a unit and no
// registry. Its result decides whether a chain passes a dependency, starts it, refuses because it
// is busy, or fails on it.
TEST(RegistryChain, ClassificationTable) {
    const auto label = [](const Lifecycle& l) -> std::string {
        Unit u = make_unit(UnitKind::Service, "x");
        u.lifecycle = l;
        auto s = classify_dep_for_chain(u);
        if (std::holds_alternative<ChainUnitState::Running>(s.value)) return "Running";
        if (std::holds_alternative<ChainUnitState::Startable>(s.value)) return "Startable";
        if (const auto* b = std::get_if<ChainUnitState::Busy>(&s.value)) return "Busy " + b->label;
        return "Failed";
    };
    const UtcTime t = UtcTime::now();
    EXPECT_EQ(label(Lifecycle::idle()), "Startable");
    // The two unknowns differ: an Active unit in an unknown phase counts as running, while a unit
    // whose whole lifecycle is unknown is busy and blocks the chain.
    EXPECT_EQ(label(Lifecycle::active(Phase::Unknown, t, 0)), "Running");
    EXPECT_EQ(label(Lifecycle::active(Phase::Ready, t, 0)), "Running");
    // The label after "Busy" has the same form as the state shown in the refusals, as in
    // "currently Active::Stopping".
    EXPECT_EQ(label(Lifecycle::active(Phase::Reloading, t, 0)), "Busy Active::Reloading");
    EXPECT_EQ(label(Lifecycle::unknown()), "Busy Unknown");
    // Abandoned is treated like Failed: a chain doesn't start such a dependency on its own.
    EXPECT_EQ(label(Lifecycle::abandoned(UnitFailure(FailureKind::other("x")), 3)), "Failed");
}

} // namespace
} // namespace tolvex::units
