// The registry with its files: what one daemon stores, the next one loads;
// and the stack bookkeeping that travels with the units.

#include "core/units/registry/handle.hpp"
#include "core/units/registry/persist.hpp"
#include "support/fake_clock.hpp"
#include "support/tmp_dir.hpp"

#include "registry_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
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
    std::optional<T> out;
    auto body = [](rt::Awaitable<T> t, std::optional<T>& o) -> rt::Awaitable<void> { o.emplace(co_await std::move(t)); };
    auto task = rt::spawn(io.get_executor(), body(std::move(op), out));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        if (io.poll() == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(task.is_finished()) << "never answered";
    return std::move(*out);
}

void finish_void(boost::asio::io_context& io, rt::Awaitable<void> op) {
    auto wrap = [](rt::Awaitable<void> t) -> rt::Awaitable<bool> {
        co_await std::move(t);
        co_return true;
    };
    (void)finish(io, wrap(std::move(op)));
}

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
    std::filesystem::path units_dir = dir.path() / "units";

    // One daemon's run: spawns the registry over the directory, runs `body`,
    // shuts down and waits for the writer to finish.
    template <class F>
    void run(F body) {
        boost::asio::io_context io;
        rt::BlockingPool pool{1};
        auto [reg, joins] = RegistryHandle::spawn(io.get_executor(), pool, clock, units_dir);
        body(io, reg);
        finish_void(io, reg.flush_persistence());
        finish_void(io, reg.shutdown());
        auto writer = std::move(*joins.persistence);
        {
            // The handle and the actor hold the writer's queue; once both are
            // gone the writer drains and ends.
            RegistryHandle gone = std::move(reg);
        }
        finish_void(io, [](rt::JoinHandle<void> w) -> rt::Awaitable<void> { (void)co_await w.join(); }(std::move(writer)));
        pool.join();
    }
};

TEST_F(RegistryStore, NextDaemonFindsUnitsFailuresAndStackBookkeeping) {
    const Unit db = make_unit(UnitKind::Service, "db");
    const Unit web = make_unit(UnitKind::Project, "web");
    const UnitId stack = new_id();
    run([&](boost::asio::io_context& io, RegistryHandle& reg) {
        ASSERT_TRUE(finish(io, reg.register_unit(db)).has_value());
        ASSERT_TRUE(finish(io, reg.register_unit(web)).has_value());
        ASSERT_TRUE(finish(io, reg.report_failure(db.id, UnitFailure(FailureKind::other("disk")))).has_value());
        ASSERT_TRUE(finish(io, reg.record_stack_origin(stack, stacks::StackOrigin::CloudflareDerived)).has_value());
        ASSERT_TRUE(finish(io, reg.set_derived_anchor(stack, web.id, "web-stack")).has_value());
        ASSERT_TRUE(finish(io, reg.record_derived_rename(stack, "shop")).has_value());
    });
    EXPECT_EQ(line_count(ledger_path(units_dir)), 1u);

    run([&](boost::asio::io_context& io, RegistryHandle& reg) {
        UnitMap units = finish(io, reg.snapshot()).value();
        ASSERT_EQ(units.size(), 2u);
        ASSERT_TRUE(units.at(db.id).last_failure.has_value());
        EXPECT_EQ(units.at(db.id).last_failure->user_message, UnitFailure(FailureKind::other("disk")).user_message);
        EXPECT_EQ(finish(io, reg.stack_origins()).at(stack), stacks::StackOrigin::CloudflareDerived);
        EXPECT_EQ(finish(io, reg.derived_name_overrides()).at(web.id), "shop");
        // Back to the base name: the override goes.
        ASSERT_TRUE(finish(io, reg.record_derived_rename(stack, "web-stack")).has_value());
        EXPECT_TRUE(finish(io, reg.derived_name_overrides()).empty());

        // Deleting a unit purges its ledger entries.
        ASSERT_TRUE(finish(io, reg.delete_unit(db.id)).has_value());
        ASSERT_TRUE(finish(io, reg.purge_unit_failures(db.id)).has_value());
    });
    EXPECT_EQ(line_count(ledger_path(units_dir)), 0u);
}

TEST_F(RegistryStore, RenameWithoutAnAnchorChangesNothing) {
    run([&](boost::asio::io_context& io, RegistryHandle& reg) {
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
    while (log_rx.try_recv()) {
    }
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
