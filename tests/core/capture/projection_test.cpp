/*
 * Checks how captured browser events become log entries, first through the projection function
 * alone and then through the task that feeds a log queue from the event store. The function is
 * tried on kinds and payloads, with the level and message expected or no entry at all. In the task
 * test the inserts and the projection share one io_context that is driven by hand: insert, settle,
 * then look at the queue. Looking before settling would count entries the projection has not yet
 * had a chance to send.
 */
#include "core/capture/projection.hpp"

#include "core/runtime/test_util.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace tolvex::capture {
namespace {

using json::Value;
using logs::LogLevel;

const Uuid kProjectionProject = Uuid::from_literal("3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b");

// The payload must be valid JSON text, since it is parsed here. The fixed time in 2020 lies well
// before the test runs, so an entry that copied it would fail the timestamp check.
BrowserNetworkEvent event_of(EventOrigin origin, EventKind kind, const char* payload) {
    BrowserNetworkEvent e;
    e.id = Uuid::new_v4();
    e.project_id = kProjectionProject;
    e.origin = origin;
    e.kind = kind;
    e.timestamp = *UtcTime::parse_rfc3339("2020-01-01T00:00:00Z");
    e.payload = Value::parse(payload);
    return e;
}

TEST(CaptureProjection, ConsoleOutputBecomesBrowserEntries) {
    struct Case {
        EventKind kind;
        const char* payload;
        std::optional<LogLevel> level; // none: no entry
        const char* message;
    };
    // Levels match in exact lower case; "Error", "log", the number 3 and a missing level all give
    // Info. A console message without a string message gives no entry, whereas an Error event
    // still gives one, with the text "error" in place of the message.
    const Case cases[] = {
        {EventKind::ConsoleMessage, R"({"level":"warn","message":"careful"})", LogLevel::Warn, "careful"},
        {EventKind::ConsoleMessage, R"({"level":"error","message":"bad"})", LogLevel::Error, "bad"},
        {EventKind::ConsoleMessage, R"({"level":"debug","message":"d"})", LogLevel::Debug, "d"},
        {EventKind::ConsoleMessage, R"({"level":"Error","message":"m"})", LogLevel::Info, "m"},
        {EventKind::ConsoleMessage, R"({"level":"log","message":"m"})", LogLevel::Info, "m"},
        {EventKind::ConsoleMessage, R"({"level":3,"message":"m"})", LogLevel::Info, "m"},
        {EventKind::ConsoleMessage, R"({"message":"m"})", LogLevel::Info, "m"},
        {EventKind::ConsoleMessage, R"({"level":"warn","message":42})", std::nullopt, ""},
        {EventKind::ConsoleMessage, R"({"level":"warn"})", std::nullopt, ""},
        {EventKind::ConsoleMessage, R"("just text")", std::nullopt, ""},
        {EventKind::Error, R"({"message":"TypeError: x"})", LogLevel::Error, "TypeError: x"},
        {EventKind::Error, R"({"stack":"..."})", LogLevel::Error, "error"},
        {EventKind::Error, R"(null)", LogLevel::Error, "error"},
        {EventKind::Request, R"({"message":"m"})", std::nullopt, ""},
        {EventKind::Frame, R"({"message":"m"})", std::nullopt, ""},
    };
    const auto before = UtcTime::now();
    for (const auto& c : cases) {
        auto entry = project(event_of(EventOrigin::BrowserConsole, c.kind, c.payload));
        // Rows without a level expect no entry, so they must leave before the lines that
        // dereference it.
        if (!c.level) {
            EXPECT_FALSE(entry.has_value()) << c.payload;
            continue;
        }
        ASSERT_TRUE(entry.has_value()) << c.payload;
        EXPECT_EQ(entry->level, *c.level) << c.payload;
        EXPECT_EQ(entry->message, c.message);
        EXPECT_EQ(entry->origin, logs::LogOrigin::Browser);
        EXPECT_EQ(entry->stream, logs::LogStream::Stdout);
        EXPECT_EQ(entry->project_id, kProjectionProject);
        EXPECT_FALSE(entry->project_name.has_value());
        EXPECT_FALSE(entry->context.has_value());
        EXPECT_FALSE(entry->framework.has_value());
        // The event carries a version 4 id, so a version 7 id shows that the entry got one of its
        // own.
        EXPECT_EQ(entry->id.version(), 7);
        EXPECT_GE(entry->timestamp, before) << "the time of projection, not of the event";
    }
    // The same payload gives an Info entry when it comes from BrowserConsole, so only the origin
    // can be the reason for refusal here.
    for (auto origin : {EventOrigin::CaddyAccess, EventOrigin::BrowserNetwork, EventOrigin::BrowserInspect,
                        EventOrigin::Unknown}) {
        EXPECT_FALSE(project(event_of(origin, EventKind::ConsoleMessage, R"({"message":"m"})")).has_value());
    }
}

TEST(CaptureProjection, FollowsTheStoreAndDropsWhenTheLogQueueIsFull) {
    // Declared first and so destroyed last, which keeps the directory in place until the store
    // handle is gone.
    test::TmpDir tmp;
    boost::asio::io_context io;
    auto store = EventStoreHandle::spawn(tmp.path(), kDaemonRowCap, kDaemonByteCap);
    ASSERT_TRUE(store.has_value());
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(1);
    auto task = spawn_log_projection(io.get_executor(), *store, log_tx);

    // Each batch pairs a network response, which gives no entry, with one console message, so an
    // insert adds at most one entry. The message is pasted in without escaping and must not
    // contain quotes or backslashes. A failed ASSERT_TRUE in here leaves only the lambda, not the
    // test.
    auto insert = [&](const char* message) {
        std::string payload = std::string(R"({"message":")") + message + "\"}";
        std::vector<BrowserNetworkEvent> batch = {
            event_of(EventOrigin::BrowserNetwork, EventKind::Response, R"({"status":200})"),
            event_of(EventOrigin::BrowserConsole, EventKind::ConsoleMessage, payload.c_str())};
        ASSERT_TRUE(rt::testing::run_to_end(io, store->insert(kProjectionProject, batch)).has_value());
    };
    // The store publishes a batch before it answers the insert, so once the
    // insert has returned the projection's wake-up is already queued on `io`:
    // running `io` until it has nothing ready lets the projection take every
    // event of the batch, however slow the machine.

    insert("first");
    rt::testing::settle(io);
    EXPECT_EQ(log_rx.size(), 1u);
    insert("second"); // the queue (capacity 1) is full: dropped
    rt::testing::settle(io);
    auto got = log_rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message, "first");
    EXPECT_TRUE(log_rx.try_recv().error().is_empty());

    insert("third"); // still running after the drop
    rt::testing::settle(io);
    got = log_rx.try_recv();
    ASSERT_TRUE(got.has_value());
    // Finding "third" next shows that "second" was dropped and not held back until the queue had
    // room.
    EXPECT_EQ(got->message, "third");
    EXPECT_FALSE(task.is_finished());
    task.abort();
    // Runs the context once more after the abort, so the task can wind down while the store and
    // the queue still exist.
    rt::testing::settle(io);
}

} // namespace
} // namespace tolvex::capture
