#include "core/wrangler/dev_registry.hpp"
#include "core/wrangler/registry_watch.hpp"

#include "core/runtime/executor.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::wrangler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dev_registry::RegistrySession;

TEST(DevRegistryTest, RegistryDirectoryFollowsWranglersRule) {
    test::TmpDir home;
    const std::string h = home.path().string();
    using dev_registry::resolve_registry_dir;
    EXPECT_EQ(resolve_registry_dir("/r", std::nullopt, std::nullopt), fs::path("/r"));
    EXPECT_EQ(resolve_registry_dir("", h, std::nullopt), home / ".config/.wrangler/registry");
    EXPECT_EQ(resolve_registry_dir(std::nullopt, h, ""), home / ".config/.wrangler/registry");
    EXPECT_EQ(resolve_registry_dir(std::nullopt, h, "/xdg"), fs::path("/xdg/.wrangler/registry"));
    EXPECT_EQ(resolve_registry_dir(std::nullopt, std::nullopt, "/xdg"), std::nullopt);
    fs::create_directories(home / ".wrangler");
    EXPECT_EQ(resolve_registry_dir(std::nullopt, h, "/xdg"), home / ".wrangler/registry");
}

TEST(DevRegistryTest, ReadsSessionsAndLeavesOutWhatItCannotUse) {
    test::TmpDir dir;
    test::write_text(dir / ".hidden", R"({"queueConsumers":["x"]})");
    test::write_text(dir / "worker-a", R"({"queueConsumers":["jobs"],"port":8787})");
    test::write_text(dir / "worker-b", "{}");
    test::write_text(dir / "trailing-space", "{\"queueConsumers\":[\"a\",\"b\"]} \n\t");
    for (const char* bad : {R"({"queueConsumers":null})", R"({"queueConsumers":[1]})",
                            R"({"queueConsumers":[],"queueConsumers":[]})", "", "{} x", "[1]", "nope"}) {
        test::write_text(dir / ("bad-" + std::to_string(std::hash<std::string_view>{}(bad))), bad);
    }
    fs::create_directories(dir / "a-directory");
    test::write_text(dir / std::string("bad-name-\xff"), "{}");

    const auto sessions = dev_registry::read_sessions(dir.path());
    EXPECT_EQ(sessions, (dev_registry::Sessions{
                            {"trailing-space", RegistrySession{"trailing-space", {"a", "b"}}},
                            {"worker-a", RegistrySession{"worker-a", {"jobs"}}},
                            {"worker-b", RegistrySession{"worker-b", {}}},
                        }));
    EXPECT_TRUE(dev_registry::read_sessions(dir / "missing").empty());
}

TEST(DevRegistryTest, SessionFileSizeCap) {
    test::TmpDir dir;
    std::string text = R"({"pad":")";
    text += std::string(dev_registry::kMaxSessionFileSize - text.size() - 2, 'x');
    text += "\"}";
    ASSERT_EQ(text.size(), 262144U);
    test::write_text(dir / "at-cap", text);
    text.insert(8, "x");
    test::write_text(dir / "over-cap", text);
    const auto sessions = dev_registry::read_sessions(dir.path());
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_TRUE(sessions.contains("at-cap"));
}

// Descriptors of this process that are inotify instances.
std::size_t inotify_descriptors() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == "anon_inode:inotify") {
            ++n;
        }
    }
    return n;
}

// The watcher on one thread, with a clock that never moves: whatever it sees
// comes from the kernel's notice, not from looking again after a while.
struct WatchTest : ::testing::Test {
    test::TmpDir tmp;
    fs::path dir = tmp / "registry";
    test::FakeClock clock;
    boost::asio::io_context io;
    std::optional<rt::WatchReceiver<std::uint64_t>> rx;
    std::optional<rt::JoinHandle<void>> task;

    void start() {
        auto [tx, receiver] = rt::watch<std::uint64_t>(0);
        rx.emplace(std::move(receiver));
        task.emplace(rt::spawn(io.get_executor(), registry_watch::run_registry_watch(dir, std::move(tx), clock)));
        io.poll();
    }
    void TearDown() override {
        rx.reset();
        io.poll();
    }
    // Runs the watcher until `done` holds; a generous bound for a loaded
    // machine, far below any period a poll would use.
    template <class F>
    bool run_until(F done, std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(5ms);
        }
        return done();
    }
    bool counter_reaches(std::uint64_t n) {
        return run_until([&] { return rx->borrow() >= n; });
    }
};

TEST_F(WatchTest, PublishesEachChangeAsTheKernelTellsOfIt) {
    fs::create_directories(dir);
    start();
    test::write_text(dir / "worker-a", R"({"queueConsumers":["q1","q2"]})");
    ASSERT_TRUE(counter_reaches(1));
    EXPECT_EQ(clock.pending_timers(), 0U) << "nothing waits for a time to look again";

    // The same bytes again publish nothing: the next change counts one.
    test::write_text(dir / "worker-a", R"({"queueConsumers":["q1","q2"]})");
    test::write_text(dir / "worker-a", R"({"queueConsumers":["q2","q1"]})");
    ASSERT_TRUE(counter_reaches(2));
    // A file turning bad, a file renamed into place, a file removed.
    test::write_text(dir / "worker-a", "{");
    ASSERT_TRUE(counter_reaches(3));
    test::write_text(tmp / "staged", "{}");
    fs::rename(tmp / "staged", dir / "worker-b");
    ASSERT_TRUE(counter_reaches(4));
    fs::remove(dir / "worker-b");
    ASSERT_TRUE(counter_reaches(5));
    run_until([] { return false; }, 50ms);
    EXPECT_EQ(rx->borrow(), 5U);
}

TEST_F(WatchTest, FollowsTheDirectoryAsItIsMadeRemovedAndMadeAgain) {
    dir = tmp / "config" / ".wrangler" / "registry";
    start();
    // Each part of the path in turn, the last one with a session in it.
    fs::create_directories(tmp / "config");
    fs::create_directories(tmp / "config" / ".wrangler");
    run_until([] { return false; }, 50ms);
    EXPECT_EQ(rx->borrow(), 0U);
    fs::create_directories(dir);
    test::write_text(dir / "worker", "{}");
    ASSERT_TRUE(counter_reaches(1));

    fs::remove_all(tmp / "config");
    ASSERT_TRUE(counter_reaches(2));
    test::write_text(dir / "worker", R"({"queueConsumers":["jobs"]})");
    ASSERT_TRUE(counter_reaches(3));
    EXPECT_EQ(clock.pending_timers(), 0U);
}

TEST_F(WatchTest, EndsWithItsWatchWhenTheLastReceiverGoes) {
    fs::create_directories(dir);
    const std::size_t before = inotify_descriptors();
    start();
    EXPECT_EQ(inotify_descriptors(), before + 1);
    auto copy = *rx;
    rx.reset();
    io.poll();
    EXPECT_FALSE(task->is_finished()) << "a copy still listens";
    { auto gone = std::move(copy); }
    // At once, with no time passing and no further read needed.
    io.poll();
    EXPECT_TRUE(task->is_finished());
    EXPECT_EQ(inotify_descriptors(), before);
    EXPECT_EQ(clock.pending_timers(), 0U);
}

// Where the kernel gives no watch (here a path through a symbolic link that
// leads to itself), the directory is read every period instead, and the task
// still ends as soon as its last receiver goes.
TEST_F(WatchTest, ReadsEveryPeriodWhereNoWatchCanBeHad) {
    fs::create_symlink("loop", tmp / "loop");
    dir = tmp / "loop" / "registry";
    const std::size_t before = inotify_descriptors();
    start();
    EXPECT_EQ(inotify_descriptors(), before);
    fs::remove(tmp / "loop");
    test::write_text(dir / "worker", "{}");
    run_until([] { return false; }, 50ms);
    EXPECT_EQ(rx->borrow(), 0U) << "not before the period is over";
    clock.advance(io, registry_watch::kPollPeriod);
    EXPECT_EQ(rx->borrow(), 1U);
    rx.reset();
    io.poll();
    EXPECT_TRUE(task->is_finished());
    EXPECT_EQ(clock.pending_timers(), 0U);
}

} // namespace
} // namespace tolvex::wrangler
