// The registry with its files: what one daemon stores, the next one loads;
// and the stack bookkeeping that travels with the units.

#include "core/units/registry/handle.hpp"
#include "core/units/registry/persist.hpp"
#include "support/fake_clock.hpp"
#include "support/tmp_dir.hpp"

#include "core/units/failure_copy.hpp"

#include "registry_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace tolvex::units {
namespace {

using namespace std::chrono_literals;
using test::make_unit;
using test::new_id;

// Runs `io` until `op` has finished, waiting for the blocking pool's file
// work in real time (at most 10 s).
template <class T>
T finish(boost::asio::io_context& io, rt::Awaitable<T> op) {
    // Filled by the coroutine through a reference, so it has to live in this frame for as long as
    // the task runs. It is an optional because T need not be default constructible.
    std::optional<T> out;
    auto body = [](rt::Awaitable<T> t, std::optional<T>& o) -> rt::Awaitable<void> { o.emplace(co_await std::move(t)); };
    auto task = rt::spawn(io.get_executor(), body(std::move(op), out));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
        // poll() marks the context as stopped once it runs out of work, and a stopped context runs
        // nothing more. Without the restart, a completion posted later by the pool thread would
        // never be picked up. The sleep is taken only when no handler was ready.
        io.restart();
        if (io.poll() == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(task.is_finished()) << "never answered";
    return std::move(*out);
}

// std::optional<void> does not exist, so the operation is wrapped in one that yields a bool, which
// finish() can store.
void finish_void(boost::asio::io_context& io, rt::Awaitable<void> op) {
    auto wrap = [](rt::Awaitable<void> t) -> rt::Awaitable<bool> {
        co_await std::move(t);
        co_return true;
    };
    (void)finish(io, wrap(std::move(op)));
}

// For operations that can fail: the result is reduced to success or failure, and a failure is
// recorded without ending the test.
void finish_void(boost::asio::io_context& io, rt::Awaitable<RegistryResult<>> op) {
    auto wrap = [](rt::Awaitable<RegistryResult<>> t) -> rt::Awaitable<bool> { co_return bool(co_await std::move(t)); };
    EXPECT_TRUE(finish(io, wrap(std::move(op))));
}

// Counts the non-empty lines. A file that cannot be opened gives 0, the same as an empty one.
std::size_t line_count(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.empty() ? 0 : 1;
    }
    return n;
}

struct RegistryStore : ::testing::Test {
    ::tolvex::test::TmpDir dir;
    ::tolvex::test::FakeClock clock;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order. Each run() within one test uses this same path, which is what lets a second run read
    // what the first one stored.
    std::filesystem::path units_dir = dir.path() / "units";

    // One daemon's run: spawns the registry over the directory, runs `body`,
    // shuts down and waits for the writer to finish.
    template <class F>
    void run(F body) {
        boost::asio::io_context io;
        rt::BlockingPool pool{1};
        auto [reg, joins] = RegistryHandle::spawn(io.get_executor(), pool, clock, units_dir);
        body(io, reg);
        // The flush is requested while the registry still runs; the shutdown comes after it.
        finish_void(io, reg.flush_persistence());
        finish_void(io, reg.shutdown());
        auto writer = std::move(*joins.persistence);
        {
            // The handle and the actor hold the writer's queue; once both are
            // gone the writer drains and ends.
            RegistryHandle gone = std::move(reg);
        }
        // The writer is joined before the pool, so a test that reads the files after run() returns
        // sees them complete.
        finish_void(io, [](rt::JoinHandle<void> w) -> rt::Awaitable<void> { (void)co_await w.join(); }(std::move(writer)));
        pool.join();
    }
};

TEST_F(RegistryStore, StoredRegistryIsReadOnTheBlockingPoolWhileRequestsWait) {
    const Unit db = make_unit(UnitKind::Service, "db");
    run([&](boost::asio::io_context& io, RegistryHandle& reg) {
        // ASSERT_ returns from this lambda only; run() still goes on to flush and shut down after
        // a failed step.
        ASSERT_TRUE(finish(io, reg.register_unit(db)).has_value());
    });

    boost::asio::io_context io;
    // With a single thread, one blocked job is enough to hold back everything queued after it.
    rt::BlockingPool pool{1};
    // The pool's only thread is busy until the test lets it go.
    std::promise<void> release;
    boost::asio::post(pool, [gate = release.get_future().share()] { gate.wait(); });
    // Spawned after the gate was posted, so the read of the stored registry queues behind it. In
    // the other order the read could finish first and the check for a waiting request would prove
    // nothing.
    auto [reg, joins] = RegistryHandle::spawn(io.get_executor(), pool, clock, units_dir);
    // The outer optional tells whether an answer came, the inner result whether it was a success.
    std::optional<RegistryResult<UnitMap>> snapshot;
    // The closure object dies at the end of this statement while the coroutine is still suspended.
    // It therefore captures nothing: the handle is a parameter kept in the coroutine frame, and
    // the output is a reference to a local that outlives the task.
    auto asked = rt::spawn(io.get_executor(), [](RegistryHandle r, std::optional<RegistryResult<UnitMap>>& out)
                                                  -> rt::Awaitable<void> { out.emplace(co_await r.snapshot()); }(
                                                     reg, snapshot));
    // The io thread is free (this test runs on it) and the request waits
    // for the stored registry.
    test::settle(io);
    EXPECT_FALSE(snapshot.has_value());

    release.set_value();
    finish_void(io, [](rt::JoinHandle<void> a) -> rt::Awaitable<void> { (void)co_await a.join(); }(std::move(asked)));
    ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
    EXPECT_TRUE((*snapshot)->contains(db.id));
    finish_void(io, reg.shutdown());
    pool.join();
}

// Two runs over one directory with separate registries, so whatever the second one knows came from
// the files.
TEST_F(RegistryStore, NextDaemonFindsUnitsFailuresAndStackBookkeeping) {
    const Unit db = make_unit(UnitKind::Service, "db");
    const Unit web = make_unit(UnitKind::Project, "web");
    const UnitId stack = new_id();
    run([&](boost::asio::io_context& io, RegistryHandle& reg) {
        ASSERT_TRUE(finish(io, reg.register_unit(db)).has_value());
        ASSERT_TRUE(finish(io, reg.register_unit(web)).has_value());
        ASSERT_TRUE(finish(io, reg.report_failure(db.id, UnitFailure(FailureKind::other("disk")))).has_value());
        // The stack id is never registered as a unit. Its bookkeeping is kept by id alone, and the
        // second run still counts just two units.
        ASSERT_TRUE(finish(io, reg.record_stack_origin(stack, stacks::StackOrigin::CloudflareDerived)).has_value());
        // The anchor ties the stack to web and gives its base name. It has to be set before the
        // rename, which records nothing for a stack without an anchor. The override is then found
        // under web's id, not the stack's.
        ASSERT_TRUE(finish(io, reg.set_derived_anchor(stack, web.id, "web-stack")).has_value());
        ASSERT_TRUE(finish(io, reg.record_derived_rename(stack, "shop")).has_value());
    });
    EXPECT_EQ(line_count(ledger_path(units_dir)), 1u);

    run([&](boost::asio::io_context& io, RegistryHandle& reg) {
        UnitMap units = finish(io, reg.snapshot()).value();
        ASSERT_EQ(units.size(), 2u);
        ASSERT_TRUE(units.at(db.id).last_failure.has_value());
        // The expected text is built afresh from the same kind, so a match shows that the message
        // survived storing and loading.
        EXPECT_EQ(units.at(db.id).last_failure->user_message, UnitFailure(FailureKind::other("disk")).user_message);
        EXPECT_EQ(finish(io, reg.stack_origins()).at(stack), stacks::StackOrigin::CloudflareDerived);
        EXPECT_EQ(finish(io, reg.derived_name_overrides()).at(web.id), "shop");
        // Back to the base name: the override goes.
        ASSERT_TRUE(finish(io, reg.record_derived_rename(stack, "web-stack")).has_value());
        EXPECT_TRUE(finish(io, reg.derived_name_overrides()).empty());

        // Deleting a unit purges its ledger entries.
        ASSERT_TRUE(finish(io, reg.delete_unit(db.id)).has_value());
        // The purge is a call of its own, and it succeeds for an id whose unit is already deleted.
        ASSERT_TRUE(finish(io, reg.purge_unit_failures(db.id)).has_value());
    });
    EXPECT_EQ(line_count(ledger_path(units_dir)), 0u);
}

TEST_F(RegistryStore, RenameWithoutAnAnchorChangesNothing) {
    run([&](boost::asio::io_context& io, RegistryHandle& reg) {
        // The rename still answers with success; the missing anchor shows only in the empty
        // overrides.
        ASSERT_TRUE(finish(io, reg.record_derived_rename(new_id(), "x")).has_value());
        EXPECT_TRUE(finish(io, reg.derived_name_overrides()).empty());
    });
}

TEST(RegistryDerivedWiring, MutualWorkerReferenceKeepsTheFirstEdgeOnly) {
    boost::asio::io_context io;
    ::tolvex::test::FakeClock clock;
    auto [reg, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, clock);
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(64);
    ASSERT_TRUE(test::drive(io, reg.set_log_sink(log_tx))->has_value());
    const Unit a = make_unit(UnitKind::Project, "a");
    const Unit b = make_unit(UnitKind::Project, "b");
    ASSERT_TRUE(test::drive(io, reg.register_unit(a))->has_value());
    ASSERT_TRUE(test::drive(io, reg.register_unit(b))->has_value());
    // Empties the sink of whatever was logged so far, so that the next entry read comes from the
    // wiring call.
    while (log_rx.try_recv()) {
    }
    // Order decides here: a to b is taken first, so b to a would close a loop and is skipped with
    // a warning. The edge to an unknown unit and the edge from a to itself are dropped too, which
    // leaves a with one dependency and b with none.
    test::drive_void(io, reg.add_derived_wiring({{a.id, b.id, EdgeKind::ServiceBinding},
                                                 {b.id, a.id, EdgeKind::ServiceBinding},
                                                 {a.id, new_id(), EdgeKind::ServiceBinding},
                                                 {a.id, a.id, EdgeKind::ServiceBinding}}));
    UnitMap units = test::drive(io, reg.snapshot())->value();
    ASSERT_EQ(units.at(a.id).depends_on.size(), 1u);
    EXPECT_EQ(units.at(a.id).depends_on[0].kind, EdgeKind::ServiceBinding);
    EXPECT_TRUE(units.at(b.id).depends_on.empty());
    auto warning = log_rx.try_recv();
    ASSERT_TRUE(warning.has_value());
    EXPECT_THAT(warning->message, ::testing::StartsWith("[tolvex-units] skipped derived ServiceBinding edge"));
    EXPECT_THAT(warning->message, ::testing::HasSubstr("both workers remain stack members"));
    EXPECT_FALSE(warning->project_id.has_value());
    test::drive_void(io, reg.shutdown());
}

} // namespace
} // namespace tolvex::units

namespace tolvex::units {
namespace {

// Names the upstream unit in both the kind and the trigger, forming the link that the chain walk
// follows.
UnitFailure blamed_on(const UnitId& upstream) {
    UnitFailure f(FailureKind{FailureKind::DependencyDown{upstream}});
    f.trigger = FailureTrigger::UpstreamFailure{upstream};
    return f;
}

// The seed holds several small blame graphs, one or more for each way a walk can end. Seeding
// allows states to be set directly, such as two units that blame each other.
TEST(RegistryFailureChain, WalksUpstreamToTheRootAndSaysWhyItStopped) {
    // With a failure, the unit gets both last_failure and a failed lifecycle. With nullopt it has
    // neither and keeps the lifecycle make_unit gave it.
    const auto failed = [](std::string name, std::optional<UnitFailure> f, bool still_failed = true) {
        Unit u = make_unit(UnitKind::Service, std::move(name));
        u.last_failure = f;
        if (f && still_failed) {
            u.lifecycle = Lifecycle::failed(*f);
        }
        return u;
    };
    UnitFailure crash(FailureKind::crashed(1, {1, 0}, ""));
    // Gives the root a remediation with a random id, so the later comparison shows that the list
    // is carried over unchanged rather than matching two empty ones.
    crash.remediations = {Remediation(Remediation::Action{"Retry", InternalAction{InternalAction::RetryUnit{new_id()}}, false})};

    RegistrySeed seed;
    const auto put = [&seed](Unit u) {
        // Stores a copy, so changes made to the caller's unit afterwards do not reach the seed.
        // The returned id lets later units blame earlier ones.
        seed.units.emplace(u.id, u);
        return u.id;
    };
    const UnitId db = put(failed("db", crash));
    const UnitId web = put(failed("web", blamed_on(db)));
    const UnitId own = put(failed("own", crash));
    const UnitId quiet = put(failed("quiet", std::nullopt));
    const UnitId dismissed = put(failed("dismissed", std::nullopt));
    // A dismissed failure is a lifecycle that is still failed with no last_failure. The recovered
    // unit below lacks both, and that difference separates the two chain ends.
    seed.units.edit(dismissed)->lifecycle = Lifecycle::failed(crash);
    const UnitId after_dismissed = put(failed("a", blamed_on(dismissed)));
    const UnitId recovered = put(failed("recovered", std::nullopt));
    const UnitId after_recovered = put(failed("b", blamed_on(recovered)));
    const UnitId after_gone = put(failed("c", blamed_on(new_id())));
    Unit x = failed("x", std::nullopt);
    Unit y = failed("y", blamed_on(x.id));
    // x had to exist before y could blame it, so its own blame is added afterwards, and both are
    // stored only once the loop is closed.
    x.last_failure = blamed_on(y.id);
    put(x);
    put(y);
    std::vector<UnitId> line{put(failed("l0", crash))};
    for (int i = 1; i <= 10; ++i) {
        // line.back() is still the previous unit here, so l10 blames l9 and so on down to l0, the
        // only one with a failure of its own.
        line.push_back(put(failed("l" + std::to_string(i), blamed_on(line.back()))));
    }

    boost::asio::io_context io;
    ::tolvex::test::FakeClock clock;
    auto [reg, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), std::move(seed), clock);
    const auto chain = [&](const UnitId& id) { return test::drive(io, reg.failure_chain(id))->value(); };

    auto r = chain(web);
    // The queried unit is not among its own ancestors: web lists only db.
    ASSERT_EQ(r.ancestors.size(), 1u);
    EXPECT_EQ(r.ancestors[0].id, db);
    EXPECT_EQ(r.ancestors[0].failure_kind, crash.kind);
    ASSERT_TRUE(r.root.has_value());
    EXPECT_EQ(r.root->unit_id, db);
    EXPECT_EQ(r.root->user_message_short, render_short(crash.kind));
    EXPECT_EQ(r.root->remediations, crash.remediations);
    EXPECT_EQ(r.chain_end, ChainEnd::Resolved);

    // A dismissed or recovered unit still counts as a node, while a missing one has nothing to
    // list and does not. From y the walk lists x and stops on coming back to y, so 1. From l10
    // there are ten ancestors, but the walk lists eight, l9 to l2, and reports Truncated without
    // reaching l0.
    const struct {
        UnitId id;
        std::size_t nodes;
        ChainEnd end;
    } cases[] = {
        {own, 0, ChainEnd::Resolved},          {quiet, 0, ChainEnd::Resolved},
        {after_dismissed, 1, ChainEnd::DismissedMidWalk}, {after_recovered, 1, ChainEnd::RecoveredMidWalk},
        {after_gone, 0, ChainEnd::UnitGoneMidWalk},       {y.id, 1, ChainEnd::Cycle},
        {line.back(), 8, ChainEnd::Truncated},
    };
    for (const auto& c : cases) {
        auto got = chain(c.id);
        EXPECT_EQ(got.ancestors.size(), c.nodes) << chain_end_name(c.end);
        EXPECT_EQ(got.chain_end, c.end) << chain_end_name(c.end);
        // No root even for the two Resolved cases: nothing lies upstream of them, so there is no
        // other unit to name.
        EXPECT_FALSE(got.root.has_value()) << chain_end_name(c.end);
    }
    EXPECT_TRUE(chain(after_dismissed).ancestors[0].was_dismissed);
    // An unknown id is an error only as the starting point; met during the walk it is a chain end.
    EXPECT_EQ(test::drive(io, reg.failure_chain(new_id()))->error().kind(), RegistryError::Kind::UnitNotFound);

    const json::Value written = to_json<json::Value>(chain(after_gone));
    // An absent root is written as null and an empty list as [], so neither key is left out.
    EXPECT_EQ(written.dump(), R"({"ancestors":[],"chain_end":"unit_gone_mid_walk","root":null})");
    test::drive_void(io, reg.shutdown());
}

} // namespace
} // namespace tolvex::units

namespace tolvex::units {
namespace {

TEST(RegistryDerivedTopology, MembersAndTheirWiringFollowTheDescription) {
    boost::asio::io_context io;
    ::tolvex::test::FakeClock clock;
    auto [reg, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, clock);
    const Unit stack = make_unit(UnitKind::Stack, "shop");
    const Unit a = make_unit(UnitKind::Project, "a");
    const Unit b = make_unit(UnitKind::Project, "b");
    const Unit c = make_unit(UnitKind::Service, "c");
    for (const auto& u : {stack, a, b, c}) {
        ASSERT_TRUE(test::drive(io, reg.register_unit(u))->has_value());
    }
    // The user's own edge, made before any reconciling, so that the later removal has something it
    // must not touch.
    ASSERT_TRUE(test::drive(io, reg.add_dependency(a.id, c.id))->has_value());
    // The third member is not registered and gets no edge, so the stack ends with two
    // dependencies. a also has two: c from the user and b from the wiring.
    test::drive_void(io, reg.reconcile_derived_stack_topology(stack.id, {a.id, b.id, new_id()},
                                                              {{a.id, b.id, EdgeKind::ServiceBinding}}));
    // Added by hand so that a's departure has a claim to release.
    ASSERT_TRUE(test::drive(io, reg.add_claim(a.id, Requester::stack(stack.id)))->has_value());
    UnitMap units = test::drive(io, reg.snapshot())->value();
    EXPECT_EQ(units.at(stack.id).depends_on.size(), 2u);
    EXPECT_EQ(units.at(a.id).depends_on.size(), 2u);

    // a leaves: its membership, the stack's claim and the wiring to b go;
    // the user's own dependency stays.
    test::drive_void(io, reg.reconcile_derived_stack_topology(stack.id, {b.id}, {}));
    units = test::drive(io, reg.snapshot())->value();
    ASSERT_EQ(units.at(stack.id).depends_on.size(), 1u);
    EXPECT_EQ(units.at(stack.id).depends_on[0].target, b.id);
    ASSERT_EQ(units.at(a.id).depends_on.size(), 1u);
    EXPECT_EQ(units.at(a.id).depends_on[0].target, c.id);
    EXPECT_TRUE(test::drive(io, reg.claims_for(a.id))->value().empty());

    // The same description again changes nothing.
    auto events = reg.subscribe();
    // The subscription starts after the earlier changes, so an event here could come only from
    // this repeated call.
    test::drive_void(io, reg.reconcile_derived_stack_topology(stack.id, {b.id}, {}));
    EXPECT_FALSE(events.try_recv().has_value());

    // A stack that is not registered gets no edges.
    const UnitId ghost = new_id();
    test::drive_void(io, reg.reconcile_derived_stack_topology(ghost, {b.id}, {}));
    // The ghost call returns no result to check, so its effect is looked up from the other side:
    // b's whole list of dependents must be the registered stack alone.
    EXPECT_TRUE(test::drive(io, reg.dependents_of(b.id))->value() == std::vector<UnitId>{stack.id});
    test::drive_void(io, reg.shutdown());
}

} // namespace
} // namespace tolvex::units
