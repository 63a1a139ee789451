/*
 * Checks RegistryHandle as a client of an actor: operations are queued as commands and answered
 * from the io_context, so a test has to run that context before it can see an effect. The cases
 * follow the handle through its life, from error texts and queries to shared snapshots, progress
 * events and the answers given once the actor has stopped. Handles are copyable and their copies
 * reach the same actor and the same progress channel. Most tests end by driving shutdown.
 */
#include "core/units/registry/handle.hpp"

#include "registry_test_util.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace tolvex::units {
namespace {

using test::drive;
using test::drive_void;
using test::make_unit;
using test::new_id;

// Fills the controller slot where a test needs an object to register; its operations succeed at
// once with empty results.
class NeverController final : public UnitController {
public:
    rt::Awaitable<ControllerResult> start(UnitId) const override { co_return ControllerResult{}; }
    rt::Awaitable<ControllerResult> stop(UnitId) const override { co_return ControllerResult{}; }
    rt::Awaitable<std::vector<UnitFailure>> dry_run_change(UnitId, ConfigChange) const override {
        co_return std::vector<UnitFailure>{};
    }
    rt::Awaitable<ControllerResult> apply_change(UnitId, ConfigChange) const override { co_return ControllerResult{}; }
};

TEST(RegistryHandle, ErrorTexts) {
    const auto id = *UnitId::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(RegistryError::unavailable().display(), "registry actor unavailable (channel closed)");
    EXPECT_EQ(RegistryError::unit_not_found(id).display(),
              "unit not found: 67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(RegistryError::unit_already_registered(id).display(),
              "unit already registered: 67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(RegistryError::no_controller_for(UnitKind::InfraDns).display(),
              "no controller registered for unit kind InfraDns");
    EXPECT_EQ(RegistryError::graph(GraphError::cycle()).display(),
              "graph error: cycle: adding this edge would create a cycle");
    // display is the text for people, debug names the variant and wraps the id.
    EXPECT_EQ(RegistryError::unit_not_found(id).debug(), "UnitNotFound(UnitId(67e55044-10b1-426f-9247-bb680e5fe0c8))");
    EXPECT_EQ(RegistryError::unavailable().debug(), "Unavailable");

    // An interrupted operation is reported as a failure of the general `other` kind, recognisable
    // by its text.
    const UnitFailure f = unavailable_failure();
    EXPECT_EQ(f.kind, FailureKind::other("interrupted: the daemon is stopping"));
}

// After shutdown a caller must get an answer instead of waiting for an actor that will not reply.
TEST(RegistryHandle, EveryOperationAnswersUnavailableAfterShutdown) {
    boost::asio::io_context io;
    auto [registry, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, test::real_clock());
    ASSERT_TRUE(drive_void(io, registry.shutdown()));
    // Lets the actor finish after it has acknowledged the shutdown, which the next line relies on.
    test::settle(io);
    EXPECT_TRUE(joins.actor.is_finished());

    const auto unavailable = RegistryError::unavailable();
    // An unregistered id is enough: the answers below are Unavailable and not UnitNotFound, so the
    // ids are not looked up.
    const auto id = new_id();
    EXPECT_EQ(drive(io, registry.register_unit(make_unit(UnitKind::Project, "web")))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.unregister_unit(id))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.delete_unit(id))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.add_dependency(id, new_id()))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.set_parent(id, new_id()))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.snapshot())->error(), unavailable);
    EXPECT_EQ(drive(io, registry.kinds_of({id}))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.dependents_of(id))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.dependencies_of(id))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.parent_of(id))->error(), unavailable);
    EXPECT_EQ(drive(io, registry.topo_sort_for_start({id}))->error(), unavailable);
    // Also refused: registration succeeds once queued, and a closed queue takes nothing.
    EXPECT_EQ(drive(io, registry.register_controller(UnitKind::Service, std::make_shared<NeverController>()))->error(),
              unavailable);
    // The acknowledged operations return normally.
    EXPECT_TRUE(drive_void(io, registry.remove_dependency(id, new_id())));
    EXPECT_TRUE(drive_void(io, registry.clear_parent(id)));
    // A second shutdown returns normally as well, so callers need not know whether one has already
    // run.
    EXPECT_TRUE(drive_void(io, registry.shutdown()));
}

TEST(RegistryHandle, CommandQueuedBehindShutdownIsDroppedAndAnsweredUnavailable) {
    boost::asio::io_context io;
    auto [registry, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, test::real_clock());
    auto reg = registry;
    // Queue both before the actor runs: the snapshot sits behind the shutdown.
    bool shut = false;
    // The outer optional tells "no answer yet" from an answer that is an error.
    std::optional<RegistryResult<UnitMap>> snap;
    // The handle and the flag are parameters and not captures: the lambda object is gone after
    // this statement, while parameters live in the coroutine frame. The flag itself is a reference
    // and must outlive the task.
    auto a = rt::spawn(io.get_executor(), [](RegistryHandle r, bool& done) -> rt::Awaitable<void> {
        co_await r.shutdown();
        done = true;
    }(reg, shut));
    io.poll_one(); // the shutdown is queued first
    auto b = rt::spawn(io.get_executor(), [](RegistryHandle r, std::optional<RegistryResult<UnitMap>>& out)
                                              -> rt::Awaitable<void> { out.emplace(co_await r.snapshot()); }(reg, snap));
    test::settle(io);
    EXPECT_TRUE(shut);
    ASSERT_TRUE(snap.has_value());
    // The snapshot command was queued behind the shutdown and is dropped unprocessed, yet its
    // caller is woken with an error and does not hang.
    ASSERT_FALSE(snap->has_value());
    EXPECT_EQ(snap->error(), RegistryError::unavailable());
}

TEST(RegistryHandle, RegisterControllerSucceedsOnceQueued) {
    boost::asio::io_context io;
    auto [registry, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, test::real_clock());
    auto first = std::make_shared<NeverController>();
    auto second = std::make_shared<NeverController>();
    EXPECT_TRUE(drive(io, registry.register_controller(UnitKind::Service, first))->has_value());
    EXPECT_TRUE(drive(io, registry.register_controller(UnitKind::Service, second))->has_value());
    // The calls above return when the command is queued. The actor still has to process both
    // before the use counts mean anything.
    test::settle(io);
    // The replaced controller was released by the actor.
    EXPECT_EQ(first.use_count(), 1);
    // More than one owner: besides the local pointer, the registry holds the second controller.
    EXPECT_GT(second.use_count(), 1);
    drive_void(io, registry.shutdown());
}

TEST(RegistryHandle, QueriesOfAnEmptyRegistry) {
    boost::asio::io_context io;
    auto [registry, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, test::real_clock());
    EXPECT_TRUE(drive(io, registry.snapshot())->value().empty());
    // An empty list of ids is a valid question with an empty answer.
    EXPECT_TRUE(drive(io, registry.kinds_of({}))->value().empty());
    // An unregistered id gives an empty list here and not UnitNotFound.
    EXPECT_TRUE(drive(io, registry.dependents_of(new_id()))->value().empty());
    drive_void(io, registry.shutdown());
}

// Answers share the registry's unit records: a change after an answer copies
// only the unit it changes, and the earlier answer keeps what it was given.
TEST(RegistryHandle, SnapshotsShareUnchangedUnitsAndKeepTheirOwnView) {
    boost::asio::io_context io;
    auto [registry, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, test::real_clock());
    const Unit web = make_unit(UnitKind::Project, "web");
    const Unit db = make_unit(UnitKind::Service, "db");
    ASSERT_TRUE(drive(io, registry.register_unit(web))->has_value());
    ASSERT_TRUE(drive(io, registry.register_unit(db))->has_value());

    // Must be taken before the health change, as it is the answer that has to stay as it was.
    const UnitMap before = drive(io, registry.snapshot())->value();
    const Health degraded = Health::degraded({DegradationSignal::LinkedServiceDown{db.id}});
    ASSERT_TRUE(drive(io, registry.set_health(web.id, degraded))->has_value());
    const UnitMap after = drive(io, registry.snapshot())->value();

    EXPECT_EQ(before.at(web.id).health, Health::nominal()) << "an earlier answer saw a later change";
    EXPECT_EQ(after.at(web.id).health, degraded);
    // Compares the shared pointers and not the contents: db was not touched, so both answers must
    // refer to one record.
    EXPECT_EQ(before.find(db.id).shared(), after.find(db.id).shared()) << "an unchanged unit was copied";
    // web did change, so the second answer refers to a new record while the first keeps the old
    // one.
    EXPECT_NE(before.find(web.id).shared(), after.find(web.id).shared());
    drive_void(io, registry.shutdown());
}

TEST(RegistryHandle, ProgressReachesSubscribersOfEveryCloneAndOutlivesTheActor) {
    boost::asio::io_context io;
    auto [registry, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, test::real_clock());
    const auto id = new_id();
    // The copy publishes to and subscribes on the same channel as the original.
    const RegistryHandle copy = registry;
    // Published before anyone subscribed: seen by nobody.
    EXPECT_EQ(registry.progress().send(UnitProgressEvent{id, "catalog_fetch", std::nullopt}), 0u);
    auto first = registry.subscribe_progress();
    auto second = copy.subscribe_progress();
    // The returned count is the number of receivers reached: one subscribed through each handle.
    EXPECT_EQ(copy.progress().send(UnitProgressEvent{id, "download", 0.5f}), 2u);
    for (auto* rx : {&first, &second}) {
        auto got = rx->try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, (UnitProgressEvent{id, "download", 0.5f}));
        // One event for each receiver and no duplicate, although two handles share the channel.
        EXPECT_FALSE(rx->try_recv().has_value());
    }

    // The channel keeps the newest 1024 events for a slow reader.
    for (int i = 0; i < 1030; ++i) {
        registry.progress().send(UnitProgressEvent{id, "extract", static_cast<float>(i) / 1030.0f});
    }
    // 1030 events were sent unread and 1024 are held, so the oldest 6 gave way. Sending did not
    // wait for the reader.
    EXPECT_EQ(first.pending(), kUnitProgressCapacity);

    // The handle owns the channel: subscribing works after the actor ended.
    ASSERT_TRUE(drive_void(io, registry.shutdown()));
    test::settle(io);
    auto late = registry.subscribe_progress();
    // Three receivers now: the two from before the shutdown and the late one.
    EXPECT_EQ(registry.progress().send(UnitProgressEvent{id, "init", std::nullopt}), 3u);
    // The late subscriber starts with this event and sees none of the 1030 sent before it.
    EXPECT_EQ(late.try_recv().value().stage, "init");
}

} // namespace
} // namespace tolvex::units
