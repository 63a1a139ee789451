/*
 * Checks how queue consumers and producers declared in wrangler.toml files are matched up across
 * projects, running processes and outside sessions. A test boots an app, usually writes one
 * configuration per project and appends the project to the registry, then compares what the queue
 * functions return with exact lists. Registration order matters, because the expected lists follow
 * it. A run is simulated by placing a record straight into the running table, and each test stops
 * its own app.
 */
#include "core/app/queues.hpp"

#include "app_test_util.hpp"
#include "core/app/parts.hpp"
#include "core/app/running_projects.hpp"
#include "core/wrangler/config.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using queues::QueueDestination;

// Changes ASCII letters only, so digits and hyphens pass through: "b-only" becomes "B-ONLY". It
// makes binding names as well as the upper-case spelling of a project id.
std::string shouted_text(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Fixture that builds Worker projects from TOML fragments. Its helpers take the app as an
// argument, since the instance returned by boot_ok is a local variable of the test.
class AppQueueWiring : public test::BootedApp {
protected:
    // Registers a Worker project whose wrangler.toml is `name` plus `queues`.
    Uuid add_worker(Tolvex& tolvex, const std::string& name, const std::string& queues_toml,
                    std::uint64_t low = 0) {
        // Zero means a random id. Any other `low` is paired with one constant high half, so such
        // ids differ only in `low` and the one made with 1 is the smaller of 1 and 2. Tests of the
        // choice between two consumers need that.
        const Uuid id = low != 0 ? Uuid::from_u64_pair(0x1000, low) : Uuid::new_v4();
        const fs::path dir = tmp_ / ("w-" + name);
        // The top-level keys must come before the queue fragments: in TOML a key written after a
        // [[...]] header belongs to that table. Fragments can be joined freely, because each one
        // opens a table of its own.
        test::write_text(dir / "wrangler.toml", "name = \"" + name +
                                                    "\"\nmain = \"src/index.ts\"\ncompatibility_date = "
                                                    "\"2025-01-01\"\n" +
                                                    queues_toml);
        // The record carries no queue data, so whatever a test expects about queues has to come
        // from the file in `dir`.
        projects::Project project;
        project.id = id;
        project.path = dir;
        project.framework_id = "cloudflare-worker";
        project.name = name;
        project.subdomain = name;
        tolvex.projects_mut().projects.push_back(std::move(project));
        return id;
    }

    // `settings` lands inside the consumer table just opened, so it must consist of whole lines
    // such as "max_batch_size = 3\n".
    static std::string consumes(const std::string& queue, const std::string& settings = {}) {
        return "[[queues.consumers]]\nqueue = \"" + queue + "\"\n" + settings;
    }
    // The binding is the upper-cased queue name, so "jobs" is bound as JOBS and producers of
    // different queues in one project don't share a binding.
    static std::string produces(const std::string& queue, bool remote = false) {
        return "[[queues.producers]]\nbinding = \"" + shouted_text(queue) + "\"\nqueue = \"" + queue + "\"\n" +
               (remote ? "remote = true\n" : "");
    }

    // Makes a project count as running without starting anything: /bin/true is configured but not
    // launched here. The entry is added with `emplace`, so a second call for the same id would
    // keep the first record.
    void run(Tolvex& tolvex, const Uuid& id, std::optional<std::string> token) {
        process::ProcessConfig config(process::ResolvedProgram("/bin/true"), {});
        RunningProject record{
            .subdomain = "r",
            .process = process::ManagedProcess(std::move(config), units::UnitId(id), "idle", tolvex.log_sender(),
                                               logs::LogOrigin::Process),
            .framework_id = "cloudflare-worker",
            .sidecar_token = std::move(token),
            .project_id = id,
            .dev_port = 41999,
        };
        tolvex.parts().running.emplace(id, std::move(record));
        // The table was changed directly, so the published set has to be brought up to date by
        // hand; its readers would otherwise still see the earlier one.
        publish_running_projects(tolvex);
    }
};

TEST_F(AppQueueWiring, HistoryStoresStartWithTheProjectThenEachConsumerOnce) {
    auto tolvex = boot_ok();
    // The order of these calls gives the order of the lists below: own, twice, other for "a" and
    // own, b-only for "b".
    const Uuid own = add_worker(tolvex, "own", consumes("a") + consumes("b"));
    // Listed twice by its configuration, and twice in the index.
    const Uuid twice = add_worker(tolvex, "twice", consumes("a") + consumes("a"));
    const Uuid other = add_worker(tolvex, "other", consumes("a"));
    const Uuid b_only = add_worker(tolvex, "b-only", consumes("b"));
    const Uuid producer = add_worker(tolvex, "producer", produces("a"));

    const auto index = queue_consumer_index(tolvex);
    // The index keeps one entry per declaration, so `twice` is listed two times here. Dropping
    // repeats is the work of queue_history_stores.
    EXPECT_EQ(index.at("a"), (std::vector<Uuid>{own, twice, twice, other}));
    EXPECT_EQ(index.at("b"), (std::vector<Uuid>{own, b_only}));

    // The project asked about leads the list and isn't repeated, although it consumes "a" itself:
    // own, twice, twice, other shrinks to own, twice, other.
    EXPECT_EQ(queue_history_stores(tolvex, own, std::string_view("a")), (std::vector<Uuid>{own, twice, other}));
    // Without a queue name, the queues the project consumes are taken in turn. "a" gives own,
    // twice, other; "b" then adds only b-only, because own is already in the list.
    EXPECT_EQ(queue_history_stores(tolvex, own, std::nullopt), (std::vector<Uuid>{own, twice, other, b_only}));
    // A producer's own configuration consumes nothing; a named queue still
    // reaches its consumers.
    EXPECT_EQ(queue_history_stores(tolvex, producer, std::nullopt), (std::vector<Uuid>{producer}));
    EXPECT_EQ(queue_history_stores(tolvex, producer, std::string_view("b")),
              (std::vector<Uuid>{producer, own, b_only}));
    const Uuid unknown = Uuid::new_v4();
    // An id that isn't registered still yields itself, and so does a known project asked about a
    // queue nobody consumes.
    EXPECT_EQ(queue_history_stores(tolvex, unknown, std::nullopt), (std::vector<Uuid>{unknown}));
    EXPECT_EQ(queue_history_stores(tolvex, own, std::string_view("nobody")), (std::vector<Uuid>{own}));
    stop(tolvex);
}

TEST_F(AppQueueWiring, OneWiringPerProducerByTheDestinationRules) {
    auto tolvex = boot_ok();
    // Each queue name stands for one destination rule, and its place is its index in the result:
    // jobs 0, mail 1, own 2, outside 3, nowhere 4. Reordering these calls would break the indexed
    // checks below.
    const Uuid producer = add_worker(tolvex, "producer",
                                     produces("jobs") + produces("mail", true) + produces("own") +
                                         produces("outside") + produces("nowhere") + consumes("own"));
    // Two consumers of "jobs": the running one is chosen although its id is larger.
    const Uuid stopped = add_worker(tolvex, "stopped", consumes("jobs", "max_batch_size = 3\n"), 1);
    // The batch sizes differ, 3 against 7, so the value in the result shows whose settings were
    // taken.
    const Uuid running =
        add_worker(tolvex, "running", consumes("jobs", "max_batch_size = 7\nmax_concurrency = 2\n"), 2);
    run(tolvex, running, std::nullopt);

    wrangler::dev_registry::Sessions sessions;
    // Two sessions consume "outside" and the expected pick is "ext", the name that sorts first.
    // "ext" also lists "jobs", which must not displace the managed consumer of that queue.
    sessions["zed"] = {"zed", {"outside"}};
    sessions["ext"] = {"ext", {"outside", "jobs"}};
    // A managed Worker's own session is not an outside consumer.
    sessions["stopped"] = {"stopped", {"nowhere"}};

    const auto wiring = queue_wiring(tolvex, producer, sessions);
    ASSERT_EQ(wiring.size(), 5U);
    EXPECT_EQ(wiring[0].queue, "jobs");
    EXPECT_EQ(wiring[0].destination, (QueueDestination{QueueDestination::Project{running, "running", true}}));
    ASSERT_TRUE(wiring[0].consumer);
    EXPECT_EQ(wiring[0].consumer->max_batch_size, 7U);
    // A setting without local effect is reported by name, while max_batch_size is carried over
    // with its value.
    EXPECT_EQ(wiring[0].consumer->ignored_locally, (std::vector<std::string>{"max_concurrency"}));
    EXPECT_EQ(wiring[1].destination, (QueueDestination{QueueDestination::Remote{}}));
    // The remote flag settles the destination, so no local consumer settings come with it.
    EXPECT_FALSE(wiring[1].consumer);
    EXPECT_EQ(wiring[2].destination, (QueueDestination{QueueDestination::SelfConsumed{}}));
    // Here the consumer settings come from the producer's own file.
    EXPECT_TRUE(wiring[2].consumer);
    EXPECT_EQ(wiring[3].destination, (QueueDestination{QueueDestination::UnmanagedSession{"ext"}}));
    EXPECT_EQ(wiring[4].destination, (QueueDestination{QueueDestination::NoLocalConsumer{}}));

    // Without sessions nothing outside consumes.
    EXPECT_EQ(queue_wiring(tolvex, producer, std::nullopt)[3].destination,
              (QueueDestination{QueueDestination::NoLocalConsumer{}}));
    // Once stopped, the smaller id wins.
    tolvex.parts().running.clear();
    // The table was emptied without publishing, so this answer depends on the table itself and not
    // on the published set.
    EXPECT_EQ(queue_wiring(tolvex, producer, sessions)[0].destination,
              (QueueDestination{QueueDestination::Project{stopped, "stopped", false}}));

    // An unknown project, a consumer without producers and a broken file have none.
    EXPECT_TRUE(queue_wiring(tolvex, Uuid::new_v4(), sessions).empty());
    EXPECT_TRUE(queue_wiring(tolvex, stopped, sessions).empty());
    // A key without a value isn't valid TOML. The project stays registered, and the result is an
    // empty list rather than an error.
    test::write_text(tmp_ / "w-producer" / "wrangler.toml", "name = \n");
    EXPECT_TRUE(queue_wiring(tolvex, producer, sessions).empty());
    stop(tolvex);
}

// A project is listed only if it consumes a queue and its run has a sidecar token. c2 runs without
// a token, the producer has one but consumes nothing, and idle doesn't run, which leaves c1.
TEST_F(AppQueueWiring, SidecarConsumersAreRunningConsumersWithASidecar) {
    auto tolvex = boot_ok();
    const Uuid with_sidecar = add_worker(tolvex, "c1", consumes("a"));
    const Uuid without_sidecar = add_worker(tolvex, "c2", consumes("a"));
    const Uuid producer = add_worker(tolvex, "p", produces("a"));
    add_worker(tolvex, "idle", consumes("a"));
    EXPECT_TRUE(sidecar_queue_consumers(tolvex).empty());

    run(tolvex, with_sidecar, "tok-1");
    run(tolvex, without_sidecar, std::nullopt);
    run(tolvex, producer, "tok-2");
    EXPECT_EQ(sidecar_queue_consumers(tolvex), (std::vector<SidecarQueueConsumer>{{with_sidecar, 41999, "tok-1"}}));
    stop(tolvex);
}

TEST_F(AppQueueWiring, BindingFeedKeepsItsProjectAndFollowsTheRunningSet) {
    auto tolvex = boot_ok();
    const Uuid id = add_worker(tolvex, "feed", consumes("a"));
    const Uuid other = add_worker(tolvex, "other", consumes("a"));
    const std::string lower = id.to_string();
    const std::string upper = shouted_text(lower);

    // The result is tied to the project named here: path and configuration are given for that id
    // alone. Questions about running, recording and consumers can be asked about other projects
    // too.
    auto deps = binding_subscription_deps(tolvex, lower);
    ASSERT_TRUE(deps.project_path(lower));
    EXPECT_EQ(*deps.project_path(lower), tmp_ / "w-feed");
    ASSERT_NE(deps.wrangler_config(lower), nullptr);
    EXPECT_EQ(deps.wrangler_config(lower)->name, "feed");
    EXPECT_FALSE(deps.project_path(other.to_string()));
    EXPECT_EQ(deps.wrangler_config(other.to_string()), nullptr);
    EXPECT_EQ(deps.queue_consumers("a"), (std::vector<Uuid>{id, other}));
    EXPECT_TRUE(deps.queue_consumers("b").empty());
    EXPECT_TRUE(deps.console_history.has_value());

    // An upper-case id names no project, but its running test still answers.
    auto shouted = binding_subscription_deps(tolvex, upper);
    EXPECT_FALSE(shouted.project_path(upper));
    EXPECT_EQ(shouted.wrangler_config(upper), nullptr);
    EXPECT_FALSE(shouted.is_running(upper));

    // The running and sidecar answers are read at each call.
    run(tolvex, id, "tok");
    run(tolvex, other, std::nullopt);
    // Both objects were made before the runs began, so a true answer can't come from a copy taken
    // at creation. Recording needs a sidecar token, which `other` lacks, and text that is no id
    // gives false rather than an error.
    for (const auto* d : {&deps, &shouted}) {
        EXPECT_TRUE(d->is_running(upper));
        EXPECT_TRUE(d->is_running(lower));
        EXPECT_TRUE(d->is_recording(lower));
        EXPECT_TRUE(d->is_running(other.to_string()));
        EXPECT_FALSE(d->is_recording(other.to_string()));
        EXPECT_FALSE(d->is_running("not-a-uuid"));
    }

    // The configuration is a snapshot of the subscription's moment.
    test::write_text(tmp_ / "w-feed" / "wrangler.toml", "name = \"renamed\"\ncompatibility_date = \"2025-01-01\"\n");
    // The file now has another name and declares no consumer, yet the old name and `id` in the
    // consumer list both remain.
    EXPECT_EQ(deps.wrangler_config(lower)->name, "feed");
    EXPECT_EQ(deps.queue_consumers("a"), (std::vector<Uuid>{id, other}));
    stop(tolvex);
}

TEST_F(AppQueueWiring, DrainGapIsOneWarning) {
    auto tolvex = boot_ok();
    // The count and the interval both end up in one line: 3 deliveries and 750ms.
    log_queue_drain_gap(tolvex, 3, std::chrono::milliseconds(750));
    stop(tolvex);
    EXPECT_TRUE(logged(logs::LogLevel::Warn, "[queues] 3 deliveries were evicted before Tolvex recorded them (the "
                                             "consumer is firing faster than the 750ms drain)"));
}

} // namespace
} // namespace tolvex::app
