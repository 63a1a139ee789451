#include "core/queues/destination.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

namespace tolvex::queues {
namespace {

using json::Value;

const Uuid kProducer = Uuid::from_literal("00000000-0000-4000-8000-000000000050");
const Uuid kLow = Uuid::from_literal("00000000-0000-4000-8000-000000000010");
const Uuid kHigh = Uuid::from_literal("00000000-0000-4000-8000-000000000090");

ConsumerConfig consumer(std::string queue, std::optional<std::uint32_t> batch = std::nullopt) {
    ConsumerConfig c;
    c.queue = std::move(queue);
    c.max_batch_size = batch;
    return c;
}

QueueDestination project_dest(Uuid id, std::string name, bool running) {
    return {QueueDestination::Project{id, std::move(name), running}};
}

TEST(QueueWiring, DestinationRules) {
    const LocalConsumer low_stopped{"low", kLow, false};
    const LocalConsumer high_running{"high", kHigh, true};
    const LocalConsumer high_stopped{"high", kHigh, false};
    const LocalConsumer self{"self", kProducer, false};
    struct Case {
        const char* what;
        ProducerFacts producer;
        std::vector<LocalConsumer> local;
        std::vector<std::string> outside;
        QueueDestination expected;
    };
    const std::vector<Case> cases = {
        {"remote wins over local consumers", {true, kProducer}, {self, low_stopped}, {"w"},
         {QueueDestination::Remote{}}},
        {"producer consumes its own queue", {false, kProducer}, {low_stopped, self}, {}, {QueueDestination::SelfConsumed{}}},
        {"running before stopped", {false, kProducer}, {low_stopped, high_running}, {}, project_dest(kHigh, "high", true)},
        {"both stopped: smallest id", {false, kProducer}, {high_stopped, low_stopped}, {}, project_dest(kLow, "low", false)},
        {"complete tie: the earlier", {false, kProducer}, {LocalConsumer{"first", kLow, true}, LocalConsumer{"second", kLow, true}},
         {}, project_dest(kLow, "first", true)},
        {"outside worker", {false, kProducer}, {}, {"a", "b"}, {QueueDestination::UnmanagedSession{"a"}}},
        {"nobody", {false, kProducer}, {}, {}, {QueueDestination::NoLocalConsumer{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_destination(c.producer, c.local, c.outside), c.expected) << c.what;
    }
}

TEST(QueueWiring, ConsumerSettingsFromConfig) {
    ConsumerConfig c = consumer("jobs", 10);
    c.max_retries = 3;
    c.dead_letter_queue = "dlq";
    auto s = QueueConsumerSettings::from_config(c);
    EXPECT_EQ(s.max_batch_size, 10u);
    EXPECT_EQ(s.max_retries, 3u);
    EXPECT_FALSE(s.retry_delay.has_value());
    EXPECT_EQ(s.dead_letter_queue, "dlq");
    EXPECT_TRUE(s.ignored_locally.empty());
    c.max_concurrency = 4;
    EXPECT_EQ(QueueConsumerSettings::from_config(c).ignored_locally, (std::vector<std::string>{"max_concurrency"}));
}

WiringInputs inputs() {
    WiringInputs in;
    in.projects = {
        {kHigh, "high", {consumer("other"), consumer("jobs", 50)}},
        {kProducer, "producer", {}},
        {kLow, "low", {consumer("jobs", 5), consumer("jobs", 6)}},
    };
    return in;
}

TEST(QueueWiring, WiresAProducerBinding) {
    auto in = inputs();
    in.running = {kHigh};
    auto w = wire_producer(ProducerBinding{"jobs", false}, kProducer, in);
    EXPECT_EQ(w.queue, "jobs");
    EXPECT_EQ(w.destination, project_dest(kHigh, "high", true));
    ASSERT_TRUE(w.consumer.has_value());
    EXPECT_EQ(w.consumer->max_batch_size, 50u) << "settings of the chosen consumer";

    // Remote: settings still come from the first consumer project by id.
    auto remote = wire_producer(ProducerBinding{"jobs", true}, kProducer, in);
    EXPECT_EQ(remote.destination, (QueueDestination{QueueDestination::Remote{}}));
    ASSERT_TRUE(remote.consumer.has_value());
    EXPECT_EQ(remote.consumer->max_batch_size, 5u) << "the first matching entry of the smallest id";

    // The producer consuming its own queue supplies the settings itself.
    in.projects[1].consumers = {consumer("jobs", 99)};
    auto self = wire_producer(ProducerBinding{"jobs", false}, kProducer, in);
    EXPECT_EQ(self.destination, (QueueDestination{QueueDestination::SelfConsumed{}}));
    EXPECT_EQ(self.consumer->max_batch_size, 99u);
}

TEST(QueueWiring, OutsideWorkersComeFromTheDevRegistryWithoutManagedOnes) {
    WiringInputs in;
    in.projects = {{kProducer, "producer", {}}};
    in.dev_registry_consumers = {{"b", {"jobs"}}, {"a", {"mail", "jobs"}}, {"c", {"jobs"}}, {"d", {"mail"}}};
    in.managed_worker_names = {"a"};
    auto w = wire_producer(ProducerBinding{"jobs", false}, kProducer, in);
    EXPECT_EQ(w.destination, (QueueDestination{QueueDestination::UnmanagedSession{"b"}}));
    EXPECT_FALSE(w.consumer.has_value());
    auto none = wire_producer(ProducerBinding{"nothing", false}, kProducer, in);
    EXPECT_EQ(none.destination, (QueueDestination{QueueDestination::NoLocalConsumer{}}));
}

TEST(QueueWiring, ConsumersOfListsEachProjectOnceAscending) {
    EXPECT_EQ(consumers_of("jobs", inputs().projects), (std::vector<Uuid>{kLow, kHigh}));
    EXPECT_TRUE(consumers_of("none", inputs().projects).empty());
}

TEST(QueueWiring, JsonForms) {
    QueueWiring w;
    w.queue = "jobs";
    w.destination = project_dest(kLow, "low", false);
    EXPECT_EQ(to_json<json::OrderedValue>(w).dump(),
              R"({"queue":"jobs","destination":{"kind":"project","id":"00000000-0000-4000-8000-000000000010",)"
              R"("name":"low","running":false},"consumer":null})");
    w.destination = {QueueDestination::UnmanagedSession{"wk"}};
    w.consumer = QueueConsumerSettings::from_config(consumer("jobs", 1));
    EXPECT_EQ(to_json<json::OrderedValue>(w).dump(),
              R"({"queue":"jobs","destination":{"kind":"unmanaged_session","worker_name":"wk"},)"
              R"("consumer":{"max_batch_size":1,"max_batch_timeout":null,"max_retries":null,"retry_delay":null,)"
              R"("dead_letter_queue":null,"ignored_locally":[]}})");
    for (auto [dest, kind] : {std::pair{QueueDestination{QueueDestination::SelfConsumed{}}, "self_consumed"},
                              std::pair{QueueDestination{QueueDestination::NoLocalConsumer{}}, "no_local_consumer"},
                              std::pair{QueueDestination{QueueDestination::Remote{}}, "remote"}}) {
        EXPECT_EQ(to_json<Value>(dest), Value::parse(std::string(R"({"kind":")") + kind + "\"}"));
    }
}

} // namespace
} // namespace tolvex::queues
