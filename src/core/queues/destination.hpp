#pragma once

// Queue wiring: for each queue producer binding of a Worker project, where
// its messages go when the project runs locally (another managed project,
// the project itself, a Worker the user runs outside this system, nobody,
// or the real remote queue) and which consumer settings apply.
//
// Pure computations over facts the caller gathers (the Worker projects with
// their queue consumer entries, the running projects, Wrangler's dev
// registry); nothing here reads files or fails.

#include "core/base/json_fwd.hpp"
#include "core/base/uuid.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::queues {

// Written as an object tagged by "kind": {"kind": "self_consumed"},
// {"kind": "project", "id", "name", "running"},
// {"kind": "unmanaged_session", "worker_name"}, {"kind": "no_local_consumer"},
// {"kind": "remote"}.
struct QueueDestination {
    // The producing project also consumes the queue.
    struct SelfConsumed {
        friend bool operator==(const SelfConsumed&, const SelfConsumed&) = default;
    };
    // The managed project that consumes the queue.
    struct Project {
        Uuid id;
        std::string name;
        bool running = false;
        friend bool operator==(const Project&, const Project&) = default;
    };
    // A Worker that the user runs outside this system consumes the queue.
    struct UnmanagedSession {
        std::string worker_name;
        friend bool operator==(const UnmanagedSession&, const UnmanagedSession&) = default;
    };
    // Nothing local consumes the queue.
    struct NoLocalConsumer {
        friend bool operator==(const NoLocalConsumer&, const NoLocalConsumer&) = default;
    };
    // The binding targets the real remote queue.
    struct Remote {
        friend bool operator==(const Remote&, const Remote&) = default;
    };

    std::variant<SelfConsumed, Project, UnmanagedSession, NoLocalConsumer, Remote> value;

    friend bool operator==(const QueueDestination&, const QueueDestination&) = default;
};

// One managed project that consumes a queue.
struct LocalConsumer {
    std::string name;
    Uuid project_id;
    bool running = false;
};

// A queue consumer entry of a Wrangler configuration, as far as the wiring
// reads it (the configuration reader fills it from its own record).
struct ConsumerConfig {
    std::string queue;
    std::optional<std::uint32_t> max_batch_size;
    std::optional<std::uint32_t> max_batch_timeout;
    std::optional<std::uint32_t> max_retries;
    std::optional<std::uint32_t> retry_delay;
    std::optional<std::uint32_t> max_concurrency;
    std::optional<std::string> dead_letter_queue;
};

// A queue producer binding, as far as the wiring reads it.
struct ProducerBinding {
    std::string queue;
    // The binding targets the real remote queue.
    bool remote = false;
};

// Consumer settings as local development applies them. JSON keys in field
// order; absent numbers and texts are null.
struct QueueConsumerSettings {
    std::optional<std::uint32_t> max_batch_size;
    std::optional<std::uint32_t> max_batch_timeout;
    std::optional<std::uint32_t> max_retries;
    std::optional<std::uint32_t> retry_delay;
    std::optional<std::string> dead_letter_queue;
    // Names of configured settings that local development does not honour.
    std::vector<std::string> ignored_locally;

    // Copies the five settings; `ignored_locally` is ["max_concurrency"]
    // when the entry sets it, else empty.
    static QueueConsumerSettings from_config(const ConsumerConfig& entry);

    friend bool operator==(const QueueConsumerSettings&, const QueueConsumerSettings&) = default;
};

// The wiring of one producer binding. JSON keys in field order; `consumer`
// null when absent.
struct QueueWiring {
    std::string queue;
    QueueDestination destination;
    std::optional<QueueConsumerSettings> consumer;

    friend bool operator==(const QueueWiring&, const QueueWiring&) = default;
};

// What resolve_destination needs to know about the producer.
struct ProducerFacts {
    bool remote = false;
    Uuid project_id;
};

// The first rule that applies: a remote binding -> Remote; the producer
// among the local consumers -> SelfConsumed; any local consumer -> Project
// with the running consumers before stopped ones, then the smallest project
// id (byte order), then the earlier in the list; any outside Worker ->
// UnmanagedSession with the first name; otherwise NoLocalConsumer.
QueueDestination resolve_destination(const ProducerFacts& producer,
                                     const std::vector<LocalConsumer>& local_consumers,
                                     const std::vector<std::string>& outside_consumers);

// One managed Cloudflare Worker project as the wiring sees it.
struct WorkerProject {
    Uuid id;
    std::string name;
    // Its configuration's queue consumer entries, in configuration order.
    std::vector<ConsumerConfig> consumers;
};

// The facts shared by every binding of one wiring request.
struct WiringInputs {
    std::vector<WorkerProject> projects;
    std::set<Uuid> running;
    // Wrangler's dev registry: Worker name -> the queues it consumes.
    std::map<std::string, std::vector<std::string>> dev_registry_consumers;
    // Worker names of the managed projects (left out of the outside
    // consumers).
    std::set<std::string> managed_worker_names;
};

// The ids of the projects with a consumer entry for `queue`, each once,
// ascending.
std::vector<Uuid> consumers_of(const std::string& queue, const std::vector<WorkerProject>& projects);

// The wiring of one producer binding of `producer_id`: local consumers from
// the projects, outside consumers from the dev registry (ascending Worker
// name, managed Workers left out), the destination by resolve_destination,
// and the settings of the first matching consumer entry of the project that
// supplies them (the chosen consumer, the producer itself when it consumes,
// otherwise the first local consumer id, if any).
QueueWiring wire_producer(const ProducerBinding& binding, const Uuid& producer_id, const WiringInputs& inputs);

template <json::JsonType J>
J to_json(const QueueDestination& destination);
template <json::JsonType J>
J to_json(const QueueConsumerSettings& settings);
template <json::JsonType J>
J to_json(const QueueWiring& wiring);

extern template json::Value to_json<json::Value>(const QueueDestination&);
extern template json::OrderedValue to_json<json::OrderedValue>(const QueueDestination&);
extern template json::Value to_json<json::Value>(const QueueConsumerSettings&);
extern template json::OrderedValue to_json<json::OrderedValue>(const QueueConsumerSettings&);
extern template json::Value to_json<json::Value>(const QueueWiring&);
extern template json::OrderedValue to_json<json::OrderedValue>(const QueueWiring&);

} // namespace tolvex::queues
