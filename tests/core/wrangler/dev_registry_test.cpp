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

// The watcher driven by a fake clock on one thread.
struct WatchTest : ::testing::Test {
    test::TmpDir dir;
    test::FakeClock clock;
    boost::asio::io_context io;
    std::optional<rt::WatchReceiver<std::uint64_t>> rx;
    std::optional<rt::JoinHandle<void>> task;

    void SetUp() override {
        auto [tx, receiver] = rt::watch<std::uint64_t>(0);
        rx.emplace(std::move(receiver));
        task.emplace(rt::spawn(io.get_executor(),
                               registry_watch::run_registry_watch(dir.path(), std::move(tx), clock)));
        io.poll();
    }
    void TearDown() override {
        rx.reset();
        io.poll();
    }
    // One period passes.
    std::uint64_t tick() {
        clock.advance(io, registry_watch::kPollPeriod);
        return rx->borrow();
    }
};

TEST_F(WatchTest, PublishesEachChangeWithinOnePeriod) {
    EXPECT_EQ(tick(), 0U);
    test::write_text(dir / "worker-a", R"({"queueConsumers":["q1","q2"]})");
    EXPECT_EQ(tick(), 1U);
    EXPECT_TRUE(*rx->has_changed());
    rx->mark_unchanged();

    // The same bytes again: nothing.
    test::write_text(dir / "worker-a", R"({"queueConsumers":["q1","q2"]})");
    EXPECT_EQ(tick(), 1U);
    EXPECT_FALSE(*rx->has_changed());

    // Reordered queues are a change; so is a file turning bad.
    test::write_text(dir / "worker-a", R"({"queueConsumers":["q2","q1"]})");
    EXPECT_EQ(tick(), 2U);
    test::write_text(dir / "worker-a", "{");
    EXPECT_EQ(tick(), 3U);

    // Several changes between two reads count once.
    test::write_text(dir / "worker-b", "{}");
    test::write_text(dir / "worker-c", "{}");
    EXPECT_EQ(tick(), 4U);
}

TEST_F(WatchTest, AMissingDirectoryIsPolledUntilItAppears) {
    fs::remove_all(dir.path());
    EXPECT_EQ(tick(), 0U);
    test::write_text(dir / "worker", "{}");
    EXPECT_EQ(tick(), 1U);
}

TEST_F(WatchTest, EndsSoonAfterEveryReceiverIsGoneWithoutAnotherRead) {
    auto copy = *rx;
    rx.reset();
    clock.advance(io, registry_watch::kReceiverCheck);
    EXPECT_FALSE(task->is_finished()) << "a copy still listens";
    { auto gone = std::move(copy); }
    // The task ends well before the period is over.
    clock.advance(io, registry_watch::kReceiverCheck);
    EXPECT_TRUE(task->is_finished());
    EXPECT_EQ(clock.pending_timers(), 0U);
}

} // namespace
} // namespace tolvex::wrangler
