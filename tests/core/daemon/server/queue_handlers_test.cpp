// The queue rows through a real daemon socket: wiring over Wrangler
// configurations and a dev registry written here, sends through a sidecar
// stand-in, and clearing the delivery history.

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/console_history/event.hpp"
#include "core/console_history/store.hpp"
#include "core/daemon/server/queue_handlers.hpp"
#include "core/projects/registry.hpp"
#include "scripted_sidecar.hpp"
#include "served_app.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::ScriptedSidecar;
using testing::ServedApp;
using testing::rpc_answer_text;
using testing::run_with_sidecar;

// `rest` must be the text of a JSON object, because the project id is then set on it as one more
// key. A case can therefore leave out or misshape its other parameters while the project id stays
// valid.
json::Value queue_params(const Uuid& project, std::string_view rest) {
    auto params = json::parse(rest).value();
    params["project_id"] = project.to_string();
    return params;
}

// No test registers a project under this id. The daemon knows it only once the send test adds a
// running record for it.
const Uuid kQueueSender = Uuid::from_u64_pair(0x9e, 1);

// Registers a Worker project in `dir` (made here) with the Wrangler
// configuration `toml`.
void add_queue_worker(app::Tolvex& tolvex, const Uuid& id, const std::filesystem::path& dir, const std::string& toml) {
    test::write_text(dir / "wrangler.toml", toml);
    projects::Project project;
    project.id = id;
    // The last component of the directory becomes both name and subdomain, so `tmp / "consumer"`
    // registers a project called "consumer".
    project.path = dir;
    project.name = dir.filename().string();
    project.subdomain = project.name;
    project.framework_id = "cloudflare-worker";
    // The project is pushed without taking the application lock. That holds while the callers are
    // `prepare` callbacks, which run before the server opens its socket; a later call would have
    // to go through `with_app`.
    tolvex.projects_mut().projects.push_back(project);
}

TEST(QueueHandlers, SendIsASidecarCall) {
    ScriptedSidecar sidecar("tok-q");
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // No sidecar is running yet, so these rows also fix the order of the checks. The first has a
    // bad `messages` too, yet the answer names the missing binding; the middle ones get -32602 and
    // not -32059, so parameters are judged before the sidecar is looked up. The last is well
    // formed and fails just for want of a sidecar.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"messages":"x"})", "[-32602] missing param: binding"},
        {R"({"binding":"JOBS","messages":[]})", "[-32602] messages must be a non-empty array"},
        {R"({"binding":"JOBS","messages":{"body":1}})", "[-32602] messages must be a non-empty array"},
        {R"({"binding":"JOBS"})", "[-32602] messages must be a non-empty array"},
        {R"({"binding":"JOBS","messages":[{"body":1}]})", "[-32059] the sidecar is not active for this project"},
    };
    for (const auto& [params, expected] : refused) {
        EXPECT_EQ(rpc_answer_text(s.request("queue_send", queue_params(kQueueSender, params))), expected) << params;
    }

    s.with_app([&](app::Tolvex& tolvex) { run_with_sidecar(tolvex, kQueueSender, sidecar.port(), "tok-q"); });
    const auto send = queue_params(
        kQueueSender,
        R"({"binding":"JOBS","messages":[{"body":"a","contentType":"text"},{"body":2,"delaySeconds":5}]})");
    // Replies are keyed by the last segment of the request path and must be in place before the
    // request goes out, since an unscripted route gets a 404.
    sidecar.reply("queue-send", 200, R"({"ok":true,"sent":2})");
    EXPECT_EQ(rpc_answer_text(s.request("queue_send", send)), R"({"ok":true,"sent":2})");
    // This has to be an ASSERT: `back()` on an empty vector is undefined.
    ASSERT_FALSE(sidecar.seen().empty());
    EXPECT_EQ(sidecar.seen().back().target, "/cdn-cgi/tolvex/queue-send");
    EXPECT_EQ(sidecar.seen().back().token, "tok-q");
    // The forwarded body is the request's parameters without `project_id`, which served to find
    // the sidecar. The message fields pass through unchanged, `contentType` and `delaySeconds`
    // included.
    EXPECT_EQ(sidecar.seen().back().body,
              R"({"binding":"JOBS","messages":[{"body":"a","contentType":"text"},{"body":2,"delaySeconds":5}]})");
    // A rejected send is an answer, not an error.
    sidecar.reply("queue-send", 200, R"({"error":"full","ok":true,"threw":true})");
    EXPECT_EQ(rpc_answer_text(s.request("queue_send", send)), R"({"error":"full","ok":true,"threw":true})");
    sidecar.reply("queue-send", 400,
                  R"({"ok":false,"error":"no_binding","detail":"no queue binding \"JOBS\" in this Worker"})");
    // With status 400 the answer becomes an RPC error, and its message is taken from `detail`, not
    // from the short `error` code "no_binding".
    EXPECT_EQ(rpc_answer_text(s.request("queue_send", send)), R"([-32060] no queue binding "JOBS" in this Worker)");
}

TEST(QueueHandlers, WiringReadsTheDevRegistryAndTheConsumers) {
    test::TmpDir tmp;
    // The file name is what comes back as `worker_name` below, and `queueConsumers` lists the
    // queues that worker consumes.
    test::write_text(tmp / "registry" / "outside-worker", R"({"queueConsumers":["outside"]})");
    // Set before the server is built, and declared before it so that the variable is restored
    // after the server has shut down.
    test::ScopedEnv registry("WRANGLER_REGISTRY_PATH", (tmp / "registry").string());
    const Uuid producer = Uuid::from_u64_pair(0x0a, 1);
    const Uuid consumer = Uuid::from_u64_pair(0x0a, 2);
    const Uuid bare = Uuid::from_u64_pair(0x0a, 3);
    ServedApp s([&](app::Tolvex& tolvex) {
        // The producers are meant to end in different destinations: "jobs" is consumed by a
        // registered project, "outside" by the worker in the dev registry, "far" is marked remote,
        // and "nobody" has no consumer. The answer keeps this order, which the indexes below rely
        // on.
        add_queue_worker(tolvex, producer, tmp / "producer",
                         "name = \"producer\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n"
                         "[[queues.producers]]\nbinding = \"JOBS\"\nqueue = \"jobs\"\n"
                         "[[queues.producers]]\nbinding = \"OUT\"\nqueue = \"outside\"\n"
                         "[[queues.producers]]\nbinding = \"FAR\"\nqueue = \"far\"\nremote = true\n"
                         "[[queues.producers]]\nbinding = \"NONE\"\nqueue = \"nobody\"\n");
        // `max_batch_size` should come back as a plain setting, while `max_concurrency` should be
        // listed as ignored locally.
        add_queue_worker(tolvex, consumer, tmp / "consumer",
                         "name = \"consumer\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n"
                         "[[queues.consumers]]\nqueue = \"jobs\"\nmax_batch_size = 5\nmax_concurrency = 2\n");
        std::filesystem::create_directories(tmp / "bare");
        add_queue_worker(tolvex, bare, tmp / "bare",
                         "name = \"bare\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n");
    });
    ASSERT_TRUE(s.ready());
    const auto wiring = s.request("queue_wiring", queue_params(producer, "{}"));
    ASSERT_TRUE(wiring) << rpc_answer_text(wiring);
    const auto& queues = (*wiring)["queues"];
    ASSERT_EQ(queues.size(), 4u) << json::to_compact(*wiring);
    EXPECT_EQ(queues[0]["queue"], "jobs");
    // The stored id is spliced between raw string pieces. `running` is false because the test
    // registers the consumer but gives it no running record.
    EXPECT_EQ(json::to_compact(queues[0]["destination"]),
              R"({"id":")" + consumer.to_string() + R"(","kind":"project","name":"consumer","running":false})");
    EXPECT_EQ(queues[0]["consumer"]["max_batch_size"], 5);
    EXPECT_EQ(json::to_compact(queues[0]["consumer"]["ignored_locally"]), R"(["max_concurrency"])");
    EXPECT_EQ(json::to_compact(queues[1]["destination"]),
              R"({"kind":"unmanaged_session","worker_name":"outside-worker"})");
    EXPECT_EQ(json::to_compact(queues[2]["destination"]), R"({"kind":"remote"})");
    EXPECT_EQ(json::to_compact(queues[3]["destination"]), R"({"kind":"no_local_consumer"})");
    EXPECT_EQ(rpc_answer_text(s.request("queue_wiring", queue_params(bare, "{}"))), R"({"queues":[]})");
    // Id 9 belongs to no registered project, and the answer is the same empty list as for a Worker
    // without queues, not an error.
    EXPECT_EQ(rpc_answer_text(s.request("queue_wiring", queue_params(Uuid::from_u64_pair(0x0a, 9), "{}"))),
              R"({"queues":[]})");
}

TEST(QueueHandlers, ClearingDeliveriesCoversTheQueuesConsumers) {
    test::TmpDir tmp;
    const Uuid producer = Uuid::from_u64_pair(0x0b, 1);
    const Uuid consumer = Uuid::from_u64_pair(0x0b, 2);
    ServedApp s([&](app::Tolvex& tolvex) {
        add_queue_worker(tolvex, producer, tmp / "producer",
                         "name = \"producer\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n"
                         "[[queues.producers]]\nbinding = \"JOBS\"\nqueue = \"jobs\"\n");
        add_queue_worker(tolvex, consumer, tmp / "consumer",
                         "name = \"consumer\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n"
                         "[[queues.consumers]]\nqueue = \"jobs\"\n");
    });
    ASSERT_TRUE(s.ready());
    // Builds `count` delivery events for one queue, numbered from 0 in their payload.
    const auto deliveries = [](const std::string& queue, int count) {
        std::vector<console_history::ConsoleEvent> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(console_history::ConsoleEvent::make(console_history::ConsoleEventKind::QueueDelivery, queue,
                                                              json::Value::object({{"n", i}})));
        }
        return out;
    };
    const auto& history = s.tolvex().console_history();
    // Waiting for each insert means the rows are stored before the clear request is sent, so the
    // counts below are exact.
    ASSERT_TRUE(s.wait(history.insert(producer, deliveries("jobs", 2))));
    ASSERT_TRUE(s.wait(history.insert(producer, deliveries("other", 1))));
    ASSERT_TRUE(s.wait(history.insert(consumer, deliveries("jobs", 3))));

    // The named queue is cleared in the project's own store and in its consumer's: 2 from the
    // producer plus 3 from the consumer make 5. The producer's one "other" delivery stays for the
    // later steps.
    EXPECT_EQ(rpc_answer_text(s.request("clear_queue_deliveries", queue_params(producer, R"({"queue":"jobs"})"))),
              R"({"removed":5})");
    // A queue that is no string is refused, and nothing is cleared: read as
    // no queue named, it would clear every queue of the project.
    ASSERT_TRUE(s.wait(history.insert(consumer, deliveries("jobs", 1))));
    EXPECT_EQ(rpc_answer_text(s.request("clear_queue_deliveries", queue_params(producer, R"({"queue":42})"))),
              "[-32602] clear_queue_deliveries: `queue` must be a string");
    // No queue named (null reads as absent): the project's own store goes,
    // with the stores of the other consumers of the queues it consumes (none
    // here), so the consumer's delivery stays.
    EXPECT_EQ(rpc_answer_text(s.request("clear_queue_deliveries", queue_params(producer, R"({"queue":null})"))),
              R"({"removed":1})");
    // The null request just before removed the "other" delivery, so the producer has nothing left,
    // and clearing an empty store counts as success.
    EXPECT_EQ(rpc_answer_text(s.request("clear_queue_deliveries", queue_params(producer, "{}"))), R"({"removed":0})");
    // This one is the delivery inserted before the refused request. Finding it here shows that
    // neither the refusal nor the producer's own clears touched the consumer's store.
    EXPECT_EQ(rpc_answer_text(s.request("clear_queue_deliveries", queue_params(consumer, "{}"))), R"({"removed":1})");
}

TEST(QueueHandlers, ClearTallySaturatesAndHidesPartialFailures) {
    using handlers::queues::ClearTally;
    // One store failed but 3 rows went elsewhere, so the caller gets the count and the failure is
    // not mentioned.
    ClearTally partial;
    partial.add_removed(3);
    partial.add_failure("console history thread is gone");
    EXPECT_EQ(json::to_compact(*partial.response(4).result), R"({"removed":3})");

    ClearTally failed;
    failed.add_failure("first");
    // Removing zero rows does not turn the answer into a success: with failures recorded and a
    // total of 0 the response is an error, and it carries the last failure, not "first".
    failed.add_removed(0);
    failed.add_failure("console history thread is gone");
    const auto error = failed.response(4);
    ASSERT_TRUE(error.error);
    EXPECT_EQ(error.error->code, -32000);
    EXPECT_EQ(error.error->message, "console history: console history thread is gone");
    EXPECT_FALSE(error.error->data);

    ClearTally full;
    // Plain unsigned addition would wrap: the maximum less 1, plus 5, comes to 3. The tally stops
    // at the maximum instead, and the further 1 leaves it there.
    full.add_removed(std::numeric_limits<std::uint64_t>::max() - 1);
    full.add_removed(5);
    full.add_removed(1);
    EXPECT_EQ(full.removed, std::numeric_limits<std::uint64_t>::max());
    // A tally with neither rows nor failures is a success with 0, which sets it apart from the
    // failed one above.
    EXPECT_EQ(json::to_compact(*ClearTally{}.response(1).result), R"({"removed":0})");
}

} // namespace
} // namespace tolvex::daemon
