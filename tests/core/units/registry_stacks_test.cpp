// Stacks in the registry: starts in dependency order with the stack's
// claims, stops that keep what someone else wants, and a stack's state read
// from its members whatever stopped them.

#include "registry_verbs_fixture.hpp"

#include <functional>

namespace tolvex::units {
namespace {

Unit stack_of(std::string name, std::vector<UnitId> members) {
    Unit s = make_unit(UnitKind::Stack, std::move(name));
    for (const auto& m : members) {
        s.depends_on.push_back({m, EdgeKind::Membership});
    }
    return s;
}

TEST_F(RegistryVerbs, StackStartsItsMembersInOrderAndSharedMembersOutliveOneStop) {
    Unit db = add(UnitKind::Service, "db");
    Unit web = add(UnitKind::Project, "web", {db.id});
    Unit api = add(UnitKind::Project, "api", {db.id});
    Unit shop = stack_of("shop", {web.id, db.id});
    Unit admin = stack_of("admin", {api.id, db.id});
    ASSERT_TRUE(drive(io, reg->register_unit(shop))->has_value());
    ASSERT_TRUE(drive(io, reg->register_unit(admin))->has_value());
    messages();

    ctl->gate(V::Start, db.id);
    auto started = launch(reg->start_unit(shop.id));
    EXPECT_TRUE(is_phase(lifecycle(shop.id), Phase::Starting));
    EXPECT_EQ(ctl->count(V::Start, web.id), 0u); // waits for its dependency
    EXPECT_EQ(reason_of(*drive(io, reg->stop_unit(shop.id))),
              fmt::format("stack {} already has a lifecycle operation in flight; retry once it settles",
                          shop.display_name));
    ctl->release(V::Start, db.id);
    test::settle(io);
    ASSERT_TRUE(started->has_value());
    EXPECT_TRUE((*started)->has_value());
    EXPECT_TRUE(is_phase(lifecycle(shop.id), Phase::Ready));
    EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
    auto shop_lines = messages();
    EXPECT_EQ(shop_lines.front(), "Starting stack");
    EXPECT_EQ(shop_lines.back(), "Stack running");

    ctl->ungate(V::Start, db.id);
    EXPECT_TRUE(drive(io, reg->start_unit(admin.id))->has_value()); // db is running: not started again
    EXPECT_EQ(ctl->count(V::Start, db.id), 1u);

    EXPECT_TRUE(drive(io, reg->stop_unit(shop.id))->has_value());
    EXPECT_TRUE(lifecycle(shop.id).is<Lifecycle::Idle>());
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready)); // admin still needs it
    EXPECT_TRUE(drive(io, reg->stop_unit(admin.id))->has_value());
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Idle>());

    EXPECT_TRUE(drive(io, reg->restart_unit(shop.id))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(shop.id), Phase::Ready));
}

TEST_F(RegistryVerbs, StackStartCompletesWhenAMemberReportsItselfReady) {
    Unit db = add(UnitKind::Service, "db");
    Unit shop = stack_of("shop", {db.id});
    ASSERT_TRUE(drive(io, reg->register_unit(shop))->has_value());
    const auto run = drive(io, reg->begin_run(db.id))->value();
    ASSERT_TRUE(drive(io, reg->report_starting_for_run(db.id, run))->has_value());
    auto started = launch(reg->start_unit(shop.id));
    EXPECT_FALSE(started->has_value()); // db is on its way up: the stack waits
    EXPECT_EQ(ctl->count(V::Start, db.id), 0u);
    ASSERT_TRUE(drive(io, reg->report_started_inner(db.id, run))->has_value());
    test::settle(io);
    ASSERT_TRUE(started->has_value());
    EXPECT_TRUE((*started)->has_value());
    EXPECT_TRUE(is_phase(lifecycle(shop.id), Phase::Ready));
}

TEST_F(RegistryVerbs, StackStartFailsWithTheFirstMemberFailure) {
    Unit db = add(UnitKind::Service, "db");
    Unit web = add(UnitKind::Project, "web", {db.id});
    Unit shop = stack_of("shop", {web.id, db.id});
    ASSERT_TRUE(drive(io, reg->register_unit(shop))->has_value());
    ctl->set_result(V::Start, db.id, Err(UnitFailure(FailureKind::port_in_use_by("h", 1, new_id()))));
    auto r = drive(io, reg->start_unit(shop.id));
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().kind.is<FailureKind::PortInUse>());
    EXPECT_TRUE(lifecycle(shop.id).is<Lifecycle::Failed>());
    EXPECT_EQ(ctl->count(V::Start, web.id), 0u);
}

// A stack's members stopped without it (a told stop as `down` or a project's
// own stop sends it, a daemon that boots with every member stopped): the
// stack reads stopped and its start starts every member again.
TEST_F(RegistryVerbs, StackStateIsWhatItsMembersDoWhateverStoppedThem) {
    Unit db = add(UnitKind::Service, "db");
    Unit web = add(UnitKind::Project, "web", {db.id});
    Unit shop = stack_of("shop", {web.id, db.id});
    ASSERT_TRUE(drive(io, reg->register_unit(shop))->has_value());
    ASSERT_TRUE(drive(io, reg->start_unit(shop.id))->has_value());
    ASSERT_TRUE(is_phase(lifecycle(shop.id), Phase::Ready));

    const std::vector<std::pair<std::string, std::function<void()>>> roads{
        {"told stops of every member", [&] {
             told_stop(web.id);
             told_stop(db.id);
         }},
        {"direct stops of every member", [&] {
             ASSERT_TRUE(drive(io, reg->stop_unit(web.id))->has_value());
             ASSERT_TRUE(drive(io, reg->stop_unit(db.id))->has_value());
         }},
    };
    for (const auto& [what, stop_members] : roads) {
        SCOPED_TRACE(what);
        const auto starts = ctl->count(V::Start, web.id);
        stop_members();
        EXPECT_TRUE(lifecycle(shop.id).is<Lifecycle::Idle>()) << lifecycle_state_label(lifecycle(shop.id));
        EXPECT_EQ(drive(io, reg->drive_unit_to_running(shop.id))->value(), DriveOutcome::Started);
        EXPECT_EQ(ctl->count(V::Start, web.id), starts + 1);
        EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
        EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
        EXPECT_TRUE(is_phase(lifecycle(shop.id), Phase::Ready));
        EXPECT_EQ(drive(io, reg->drive_unit_to_running(shop.id))->value(), DriveOutcome::AlreadyRunning);
    }

    // One member stopped: the stack's start brings it back.
    ASSERT_TRUE(drive(io, reg->stop_unit(web.id))->has_value());
    EXPECT_TRUE(drive(io, reg->start_unit(shop.id))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));

    // A member that failed fails the stack's record; driving it retries.
    ASSERT_TRUE(
        drive(io, reg->report_failure(web.id, UnitFailure(FailureKind::port_in_use_by("h", 1, new_id()))))->has_value());
    ASSERT_TRUE(lifecycle(web.id).is<Lifecycle::Failed>()) << lifecycle_state_label(lifecycle(web.id));
    EXPECT_TRUE(lifecycle(shop.id).is<Lifecycle::Failed>()) << lifecycle_state_label(lifecycle(shop.id));
    EXPECT_EQ(drive(io, reg->drive_unit_to_running(shop.id))->value(), DriveOutcome::Retried);
    EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
    EXPECT_TRUE(is_phase(lifecycle(shop.id), Phase::Ready));
}

// What a daemon boots with: the stored stack still reads running, its
// members were reset to stopped.
TEST_F(RegistryVerbs, StackStoredAsRunningStartsItsStoppedMembersAfterABoot) {
    test::drive_void(io, reg->shutdown());
    Unit db = make_unit(UnitKind::Service, "db");
    Unit shop = stack_of("shop", {db.id});
    shop.lifecycle = Lifecycle::active(Phase::Ready, UtcTime::now(), 0);
    db.lifecycle = Lifecycle::active(Phase::Ready, UtcTime::now(), 0);
    RegistrySeed seed;
    seed.units.emplace(db.id, db);
    seed.units.emplace(shop.id, shop);
    start(std::move(seed));
    ASSERT_TRUE(drive(io, reg->register_or_update_unit(db))->has_value());
    ASSERT_TRUE(lifecycle(db.id).is<Lifecycle::Idle>());
    EXPECT_TRUE(lifecycle(shop.id).is<Lifecycle::Idle>());
    EXPECT_EQ(drive(io, reg->drive_unit_to_running(shop.id))->value(), DriveOutcome::Started);
    EXPECT_EQ(ctl->count(V::Start, db.id), 1u);
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
}

// A stack started while its members run already (another stack or the user
// started them) wants them all the same: the other's stop keeps them.
TEST_F(RegistryVerbs, AStackStartedOverRunningMembersClaimsThemAllTheSame) {
    Unit db = add(UnitKind::Service, "db");
    Unit m = stack_of("m", {db.id});
    Unit n = stack_of("n", {db.id});
    ASSERT_TRUE(drive(io, reg->register_unit(m))->has_value());
    ASSERT_TRUE(drive(io, reg->register_unit(n))->has_value());
    ASSERT_TRUE(drive(io, reg->start_unit(m.id))->has_value());
    EXPECT_EQ(drive(io, reg->drive_unit_to_running(n.id))->value(), DriveOutcome::AlreadyRunning);
    EXPECT_TRUE(is_phase(lifecycle(n.id), Phase::Ready));
    ASSERT_TRUE(drive(io, reg->stop_unit(m.id))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
    ASSERT_TRUE(drive(io, reg->start_unit(m.id))->has_value());
    ASSERT_TRUE(drive(io, reg->stop_unit(n.id))->has_value());
    EXPECT_TRUE(is_phase(lifecycle(db.id), Phase::Ready));
    ASSERT_TRUE(drive(io, reg->stop_unit(m.id))->has_value());
    EXPECT_TRUE(lifecycle(db.id).is<Lifecycle::Idle>());
}

// A stack's restart stops its members and starts them again. The report of
// that stop may arrive once the new start has begun (the dev server's
// monitor telling of the earlier run's end, or the stop road's own word):
// it speaks of what ran before and changes nothing, claims included.
TEST_F(RegistryVerbs, LateStopReportsNeverUndoTheStartOfAStackRestart) {
    struct Case {
        const char* what;
        bool observed;
    };
    for (const Case& c : {Case{"the earlier run's end observed", true}, Case{"the stop told", false}}) {
        SCOPED_TRACE(c.what);
        Unit web = add(UnitKind::Project, std::string("web ") + c.what);
        Unit shop = stack_of(std::string("shop ") + c.what, {web.id});
        ASSERT_TRUE(drive(io, reg->register_unit(shop))->has_value());
        ASSERT_TRUE(drive(io, reg->start_unit(shop.id))->has_value());
        const auto run = drive(io, reg->begin_run(web.id))->value();

        ctl->gate(V::Start, web.id);
        auto restarted = launch(reg->restart_unit(shop.id));
        ASSERT_TRUE(is_phase(lifecycle(web.id), Phase::Starting));
        if (c.observed) {
            ASSERT_TRUE(drive(io, reg->report_stopped_for_run(web.id, run))->has_value());
        } else {
            // Made before the restart began: the stop of the earlier run.
            EXPECT_FALSE(drive(io, reg->report_stop_requested(web.id, run))->value());
        }
        EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Starting)) << lifecycle_state_label(lifecycle(web.id));
        EXPECT_EQ(drive(io, reg->claims_for(web.id))->value(), std::set<Requester>{Requester::stack(shop.id)});
        EXPECT_FALSE(restarted->has_value());

        ctl->release(V::Start, web.id);
        test::settle(io);
        ASSERT_TRUE(restarted->has_value());
        EXPECT_EQ(reason_of(**restarted), "ok");
        EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
        EXPECT_TRUE(is_phase(lifecycle(shop.id), Phase::Ready));
        ctl->ungate(V::Start, web.id);

        // Once the new run is the current one, the earlier run's report is
        // stale by its number; a stop of the current run still counts.
        const auto next = drive(io, reg->begin_run(web.id))->value();
        ASSERT_TRUE(drive(io, reg->report_stopped_for_run(web.id, run))->has_value());
        EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
        ASSERT_TRUE(drive(io, reg->report_stopped_for_run(web.id, next))->has_value());
        EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>());
    }
}

// A member that leaves a running stack is no longer wanted by it: one that
// nobody else claims stops with its leaving, one the user started as well
// keeps running, and a later stop of the stack leaves both as they are.
TEST_F(RegistryVerbs, AMemberLeavingARunningStackTakesTheStacksClaimWithIt) {
    ASSERT_TRUE(drive(io, reg->register_controller(UnitKind::Stack, ctl))->has_value());
    Unit a = add(UnitKind::Service, "a");
    Unit b = add(UnitKind::Service, "b");
    Unit c = add(UnitKind::Service, "c");
    Unit m = stack_of("m", {a.id, b.id, c.id});
    ASSERT_TRUE(drive(io, reg->register_unit(m))->has_value());
    ASSERT_TRUE(drive(io, reg->start_unit(m.id))->has_value());
    ASSERT_TRUE(drive(io, reg->start_unit(c.id))->has_value()); // the user wants c too

    ASSERT_TRUE(drive(io, reg->apply_change(m.id, ConfigChange(ConfigChange::RemoveMember{a.id})))->has_value());
    test::settle(io);
    EXPECT_TRUE(drive(io, reg->claims_for(a.id))->value().empty());
    EXPECT_TRUE(lifecycle(a.id).is<Lifecycle::Idle>()) << lifecycle_state_label(lifecycle(a.id));
    ASSERT_TRUE(drive(io, reg->apply_change(m.id, ConfigChange(ConfigChange::RemoveMember{c.id})))->has_value());
    test::settle(io);
    EXPECT_EQ(drive(io, reg->claims_for(c.id))->value(), std::set<Requester>{Requester::user()});
    EXPECT_TRUE(is_phase(lifecycle(c.id), Phase::Ready));

    ASSERT_TRUE(drive(io, reg->stop_unit(m.id))->has_value());
    EXPECT_TRUE(lifecycle(b.id).is<Lifecycle::Idle>());
    EXPECT_TRUE(lifecycle(a.id).is<Lifecycle::Idle>());
    EXPECT_TRUE(is_phase(lifecycle(c.id), Phase::Ready));
    EXPECT_EQ(ctl->count(V::Start, a.id), 1u);
}

// A stop the user asks for while the registry starts a unit (a stack's
// member, the page's start, the restart policy's) names the run it stops:
// the start ends in it, the unit reads stopped with no failure, nobody
// claims it, and whatever waited on the start hears that it was stopped.
TEST_F(RegistryVerbs, AStopAskedForDuringARegistryStartEndsItStoppedOnEveryRoad) {
    const UnitFailure exited(FailureKind(FailureKind::ExitedBeforeReady{std::nullopt, "SIGTERM", ""}));
    struct Road {
        const char* what;
        // Starts `web` (gated); what the caller waiting on that start heard
        // (none when nobody waits).
        std::function<std::function<std::optional<std::string>()>(const Unit& web)> begin;
    };
    const std::vector<Road> roads{
        {"a stack's start",
         [&](const Unit& web) {
             Unit api = add(UnitKind::Project, "api of " + web.display_name);
             Unit shop = stack_of("shop of " + web.display_name, {api.id, web.id});
             EXPECT_TRUE(drive(io, reg->register_unit(shop))->has_value());
             auto started = launch(reg->start_unit(shop.id));
             return std::function<std::optional<std::string>()>([this, started, shop] {
                 EXPECT_FALSE(lifecycle(shop.id).is<Lifecycle::Failed>()) << lifecycle_state_label(lifecycle(shop.id));
                 return started->has_value() ? reason_of(**started) : std::string("no answer");
             });
         }},
        {"the page's start (drive to running)",
         [&](const Unit& web) {
             auto driven = launch(reg->drive_unit_to_running(web.id));
             return std::function<std::optional<std::string>()>([driven] {
                 return std::optional<std::string>(driven->has_value() ? reason_of(**driven) : "no answer");
             });
         }},
        {"the restart policy's start after a crash",
         [&](const Unit& web) {
             ctl->ungate(V::Start, web.id);
             ctl->set_result(V::Start, web.id, Err(crash()));
             EXPECT_FALSE(drive(io, reg->start_unit(web.id))->has_value());
             ctl->gate(V::Start, web.id);
             clock.advance(io, 1s);
             return std::function<std::optional<std::string>()>([] { return std::nullopt; });
         }},
    };
    for (const Road& road : roads) {
        for (const bool process_ended : {true, false}) {
            SCOPED_TRACE(std::string(road.what) + (process_ended ? ", its process ended by the stop"
                                                                 : ", the stop made before its process was there"));
            Unit web = add(UnitKind::Project, "web");
            ctl->gate(V::Start, web.id);
            const auto answer = road.begin(web);
            ASSERT_TRUE(is_phase(lifecycle(web.id), Phase::Starting)) << lifecycle_state_label(lifecycle(web.id));
            const auto stops = ctl->count(V::Stop, web.id);

            EXPECT_TRUE(told_stop(web.id));
            ctl->release(V::Start, web.id, process_ended ? ControllerResult(Err(exited)) : ControllerResult{});
            test::settle(io);

            if (const auto heard = answer()) {
                EXPECT_EQ(*heard, "web was stopped while starting");
            }
            EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>()) << lifecycle_state_label(lifecycle(web.id));
            // No failure of this start (the policy's road keeps the crash
            // that came before it).
            const auto& failure = unit(web.id).last_failure;
            EXPECT_FALSE(failure && failure->kind.is<FailureKind::ExitedBeforeReady>());
            EXPECT_TRUE(drive(io, reg->claims_for(web.id))->value().empty());
            // A run that came up all the same is ended; one that ended is not
            // stopped twice.
            EXPECT_EQ(ctl->count(V::Stop, web.id), stops + (process_ended ? 0 : 1));
            clock.advance(io, 60s);
            EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>()) << "restarted after the stop";
            ctl->ungate(V::Start, web.id);
            ctl->set_result(V::Start, web.id, ControllerResult{});
        }
    }
}

// A crashed unit waiting for the restart policy's next try would run again:
// a stop takes it (the restart is cancelled, the unit reads stopped), while a
// stop of a unit that neither runs nor would is not taken, and a stop made
// before a start began does not undo that start.
TEST_F(RegistryVerbs, AStopTakesAUnitWaitingForItsRestartAndNothingOlder) {
    Unit web = add(UnitKind::Project, "web");
    EXPECT_FALSE(told_stop(web.id)) << "an idle unit has nothing to stop";

    ctl->set_result(V::Start, web.id, Err(crash()));
    EXPECT_FALSE(drive(io, reg->start_unit(web.id))->has_value());
    ASSERT_TRUE(lifecycle(web.id).is<Lifecycle::Failed>());
    ctl->set_result(V::Start, web.id, ControllerResult{});
    EXPECT_TRUE(told_stop(web.id));
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>()) << lifecycle_state_label(lifecycle(web.id));
    const auto starts = ctl->count(V::Start, web.id);
    clock.advance(io, 60s);
    EXPECT_EQ(ctl->count(V::Start, web.id), starts) << "the scheduled restart ran after the stop";
    EXPECT_FALSE(told_stop(web.id));

    const auto before = drive(io, reg->current_run(web.id))->value();
    ctl->gate(V::Start, web.id);
    auto started = launch(reg->start_unit(web.id));
    EXPECT_FALSE(drive(io, reg->report_stop_requested(web.id, before))->value());
    ctl->release(V::Start, web.id);
    test::settle(io);
    ASSERT_TRUE(started->has_value());
    EXPECT_EQ(reason_of(**started), "ok");
    EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
}

// A start outside the registry that waits while its unit reads pending (for
// the unit's linked services) is taken by a stop that names its run, and so
// is a pending unit whose start no start of this daemon's marked (whoever
// began it); a stop made before that start is not.
TEST_F(RegistryVerbs, AStopTakesAStartThatWaitsWhileItsUnitIsPending) {
    Unit web = add(UnitKind::Project, "web");
    struct Case {
        const char* what;
        bool a_start_waits;
        bool stop_made_before;
        bool taken;
    };
    for (const Case& c : {Case{"a start waits, stopped since it began", true, false, true},
                          Case{"a start waits, the stop made before it began", true, true, false},
                          Case{"pending without a start of this daemon's", false, false, true}}) {
        SCOPED_TRACE(c.what);
        const auto before = drive(io, reg->current_run(web.id))->value();
        const auto run = drive(io, reg->begin_run(web.id))->value();
        const auto marked = c.a_start_waits ? drive(io, reg->report_pending_for_run(web.id, run, UnitPending{}))
                                            : drive(io, reg->report_pending(web.id, UnitPending{}));
        ASSERT_TRUE(marked->has_value());
        ASSERT_TRUE(lifecycle(web.id).is<Lifecycle::Pending>());
        const auto taken = drive(io, reg->report_stop_requested(web.id, c.stop_made_before ? before : run));
        ASSERT_TRUE(taken->has_value());
        EXPECT_EQ(**taken, c.taken);
        EXPECT_EQ(lifecycle(web.id).is<Lifecycle::Idle>(), c.taken) << lifecycle_state_label(lifecycle(web.id));
        if (!c.a_start_waits) {
            continue;
        }
        // The start then hands on to the registry's drive, as the page's
        // start does: one a stop took stays stopped, any other runs.
        const auto starts = ctl->count(V::Start, web.id);
        const auto driven = drive(io, reg->drive_pending_start_to_running(web.id, run));
        ASSERT_TRUE(driven.has_value());
        EXPECT_EQ(reason_of(*driven), c.taken ? "web was stopped while starting" : "ok");
        EXPECT_EQ(ctl->count(V::Start, web.id), starts + (c.taken ? 0 : 1));
        EXPECT_EQ(lifecycle(web.id).is<Lifecycle::Idle>(), c.taken) << lifecycle_state_label(lifecycle(web.id));
        EXPECT_EQ(drive(io, reg->claims_for(web.id))->value().empty(), c.taken);
        if (!c.taken) {
            EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
            ASSERT_TRUE(drive(io, reg->stop_unit(web.id))->has_value());
        }
    }
}

// A stop that took a start waiting while its unit read pending is that
// start's end whatever follows: the start's own failure reported afterwards
// (its linked service could not start) is not recorded, and when a newer
// start marks the unit pending again (a restart's), the older start hands on
// to nothing while the newer one runs.
TEST_F(RegistryVerbs, AStopThatTookAWaitingStartIsItsEndWhateverFollows) {
    Unit web = add(UnitKind::Project, "web");
    const auto older = drive(io, reg->begin_run(web.id))->value();
    ASSERT_TRUE(drive(io, reg->report_pending_for_run(web.id, older, UnitPending{}))->has_value());
    ASSERT_TRUE(drive(io, reg->report_stop_requested(web.id, older))->value());
    ASSERT_TRUE(drive(io, reg->report_failure_for_run(web.id, crash(), older))->has_value());
    EXPECT_TRUE(lifecycle(web.id).is<Lifecycle::Idle>()) << lifecycle_state_label(lifecycle(web.id));

    const auto newer = drive(io, reg->begin_run(web.id))->value();
    ASSERT_TRUE(drive(io, reg->report_pending_for_run(web.id, newer, UnitPending{}))->has_value());
    EXPECT_TRUE(drive(io, reg->pending_start_stopped(web.id, older))->value());
    EXPECT_FALSE(drive(io, reg->pending_start_stopped(web.id, newer))->value());
    const auto starts = ctl->count(V::Start, web.id);
    EXPECT_EQ(reason_of(*drive(io, reg->drive_pending_start_to_running(web.id, older))),
              "web was stopped while starting");
    EXPECT_EQ(ctl->count(V::Start, web.id), starts);
    EXPECT_EQ(reason_of(*drive(io, reg->drive_pending_start_to_running(web.id, newer))), "ok");
    EXPECT_EQ(ctl->count(V::Start, web.id), starts + 1);
    EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Ready));
    EXPECT_FALSE(unit(web.id).last_failure.has_value());
}

// The starts an upgrade hands to the next daemon while their unit reads
// pending: one that waits for the unit's linked services, also once it has
// handed on to the registry's drive and that drive still starts what the
// unit depends on; never a unit marked pending by no start, nor one a stop
// took or that runs by now.
TEST_F(RegistryVerbs, PendingStartsAreTheStartsUnderWayWhileTheirUnitReadsPending) {
    struct Case {
        const char* what;
        bool for_a_run;
        bool dependency_starts;
        bool handed_on;
        bool stopped;
        bool answered;
    };
    for (const Case& c : {Case{"waits for its linked services", true, false, false, false, true},
                          Case{"marked pending by no start", false, false, false, false, false},
                          Case{"stopped while it waits", true, false, false, true, false},
                          Case{"handed on, the drive starts its dependency first", true, true, true, false, true},
                          Case{"handed on and running", true, false, true, false, false}}) {
        SCOPED_TRACE(c.what);
        Unit db = add(UnitKind::Service, "db");
        Unit web = add(UnitKind::Project, "web", {db.id});
        if (!c.dependency_starts) {
            ASSERT_TRUE(drive(io, reg->start_unit(db.id))->has_value());
        }
        const auto run = drive(io, reg->begin_run(web.id))->value();
        ASSERT_TRUE((c.for_a_run ? drive(io, reg->report_pending_for_run(web.id, run, UnitPending{}))
                                 : drive(io, reg->report_pending(web.id, UnitPending{})))
                        ->has_value());
        if (c.stopped) {
            ASSERT_TRUE(told_stop(web.id));
        }
        ctl->gate(V::Start, db.id);
        std::shared_ptr<std::optional<DriveResult>> driven;
        if (c.handed_on) {
            driven = launch(reg->drive_pending_start_to_running(web.id, run));
        }
        const bool pending = lifecycle(web.id).is<Lifecycle::Pending>();
        EXPECT_EQ(pending, !c.stopped && (!c.handed_on || c.dependency_starts))
            << lifecycle_state_label(lifecycle(web.id));
        EXPECT_EQ(drive(io, reg->pending_starts())->value().contains(web.id), c.answered);
        ctl->release(V::Start, db.id);
        ctl->ungate(V::Start, db.id);
        test::settle(io);
        if (driven) {
            ASSERT_TRUE(driven->has_value());
            EXPECT_EQ(reason_of(**driven), "ok");
        }
        ASSERT_TRUE(drive(io, reg->unregister_unit(web.id))->has_value());
        ASSERT_TRUE(drive(io, reg->unregister_unit(db.id))->has_value());
    }
}

// A restart of a member while its stack starts it (the restart's stop, then
// a start of its own): the stack's start follows the newer run, and both
// members run with no failure.
TEST_F(RegistryVerbs, ARestartOfAMemberDuringItsStacksStartLeavesTheNewRunInCharge) {
    Unit api = add(UnitKind::Project, "api");
    Unit web = add(UnitKind::Project, "web");
    Unit shop = stack_of("shop", {api.id, web.id});
    ASSERT_TRUE(drive(io, reg->register_unit(shop))->has_value());
    ctl->gate(V::Start, web.id);
    auto started = launch(reg->start_unit(shop.id));
    ASSERT_TRUE(is_phase(lifecycle(web.id), Phase::Starting));

    const auto run = drive(io, reg->current_run(web.id))->value();
    EXPECT_TRUE(drive(io, reg->report_stop_requested(web.id, run, true))->value());
    const auto next = drive(io, reg->begin_run(web.id))->value();
    ASSERT_TRUE(drive(io, reg->report_starting_for_run(web.id, next))->has_value());
    ctl->release(V::Start, web.id,
                 Err(UnitFailure(FailureKind(FailureKind::ExitedBeforeReady{std::nullopt, "SIGTERM", ""}))));
    test::settle(io);
    EXPECT_FALSE(started->has_value()) << "the stack's start ended before the newer run said how it went";
    EXPECT_TRUE(is_phase(lifecycle(web.id), Phase::Starting)) << lifecycle_state_label(lifecycle(web.id));
    ASSERT_TRUE(drive(io, reg->report_started_inner(web.id, next))->has_value());
    test::settle(io);
    ASSERT_TRUE(started->has_value());
    EXPECT_EQ(reason_of(**started), "ok");
    EXPECT_FALSE(unit(web.id).last_failure.has_value());
    EXPECT_TRUE(is_phase(lifecycle(shop.id), Phase::Ready));
    EXPECT_EQ(drive(io, reg->claims_for(web.id))->value(), std::set<Requester>{Requester::stack(shop.id)});
}

} // namespace
} // namespace tolvex::units
