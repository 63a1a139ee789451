/*
 * Decides, for one queue producer binding, where its messages go in local development and which
 * consumer settings apply. wire_producer drives it: it collects the managed consumers through
 * consumers_of, adds outside Workers from the dev registry, lets resolve_destination choose, and
 * then reads the settings from one project's configuration. Every step works on its arguments
 * alone, so equal inputs give equal wirings. The to_json templates turn the results into either
 * JSON value type.
 */
#include "core/queues/destination.hpp"

#include "core/base/json.hpp"

#include <algorithm>

namespace tolvex::queues {

// Absent settings stay absent; no defaults are filled in, so a reader can tell "not configured"
// from a configured value.
QueueConsumerSettings QueueConsumerSettings::from_config(const ConsumerConfig& entry) {
    QueueConsumerSettings s;
    s.max_batch_size = entry.max_batch_size;
    s.max_batch_timeout = entry.max_batch_timeout;
    s.max_retries = entry.max_retries;
    s.retry_delay = entry.retry_delay;
    s.dead_letter_queue = entry.dead_letter_queue;
    // Tests presence, not value: a configured 0 is listed too.
    if (entry.max_concurrency) {
        s.ignored_locally.emplace_back("max_concurrency");
    }
    return s;
}

// The order of the tests is the rule itself, since each return hides the cases below it.
// `outside_consumers` must already be in the wanted order, because only its first name is used.
QueueDestination resolve_destination(const ProducerFacts& producer,
                                     const std::vector<LocalConsumer>& local_consumers,
                                     const std::vector<std::string>& outside_consumers) {
    if (producer.remote) {
        return {QueueDestination::Remote{}};
    }
    // Must come before the ranking below: a stopped producer that consumes its own queue is still
    // SelfConsumed, even when another consumer is running.
    for (const auto& c : local_consumers) {
        if (c.project_id == producer.project_id) {
            return {QueueDestination::SelfConsumed{}};
        }
    }
    if (!local_consumers.empty()) {
        // Running before stopped, then the smallest id; min_element keeps
        // the earlier of two equal candidates.
        auto chosen = std::min_element(local_consumers.begin(), local_consumers.end(),
                                       [](const LocalConsumer& a, const LocalConsumer& b) {
                                           // When just one of the two runs, that one sorts first.
                                           // Given stopped id 1, running id 5 and running id 3,
                                           // the running pair beats id 1 and the smaller id makes
                                           // 3 the choice.
                                           if (a.running != b.running) {
                                               return a.running;
                                           }
                                           return a.project_id < b.project_id;
                                       });
        return {QueueDestination::Project{chosen->project_id, chosen->name, chosen->running}};
    }
    if (!outside_consumers.empty()) {
        return {QueueDestination::UnmanagedSession{outside_consumers.front()}};
    }
    return {QueueDestination::NoLocalConsumer{}};
}

// The set removes duplicates and sorts in one go. wire_producer relies on that order when it takes
// the first id as the smallest.
std::vector<Uuid> consumers_of(const std::string& queue, const std::vector<WorkerProject>& projects) {
    std::set<Uuid> ids;
    for (const auto& p : projects) {
        for (const auto& c : p.consumers) {
            if (c.queue == queue) {
                ids.insert(p.id);
                break;
            }
        }
    }
    return {ids.begin(), ids.end()};
}

namespace {

// The returned pointer refers into `projects` and is valid only while that vector is unchanged.
// With a repeated id the first project wins.
const WorkerProject* find_project(const std::vector<WorkerProject>& projects, const Uuid& id) {
    for (const auto& p : projects) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

} // namespace

QueueWiring wire_producer(const ProducerBinding& binding, const Uuid& producer_id, const WiringInputs& inputs) {
    const auto consumer_ids = consumers_of(binding.queue, inputs.projects);
    std::vector<LocalConsumer> local;
    for (const auto& id : consumer_ids) {
        if (const auto* p = find_project(inputs.projects, id)) {
            local.push_back(LocalConsumer{p->name, id, inputs.running.contains(id)});
        }
    }
    // std::map iterates in ascending Worker name.
    std::vector<std::string> outside;
    for (const auto& [worker, queues] : inputs.dev_registry_consumers) {
        // Managed projects are judged by their configuration above, so their registry entries must
        // not make them look like outside sessions. With "a-mail" and "b-api" both consuming the
        // queue and "a-mail" managed, only "b-api" is added.
        if (inputs.managed_worker_names.contains(worker)) {
            continue;
        }
        if (std::find(queues.begin(), queues.end(), binding.queue) != queues.end()) {
            outside.push_back(worker);
        }
    }

    QueueWiring wiring;
    wiring.queue = binding.queue;
    wiring.destination = resolve_destination(ProducerFacts{binding.remote, producer_id}, local, outside);

    // Stays empty when no managed project consumes the queue, so an UnmanagedSession or
    // NoLocalConsumer destination carries no settings.
    std::optional<Uuid> supplier;
    if (const auto* project = std::get_if<QueueDestination::Project>(&wiring.destination.value)) {
        supplier = project->id;
    } else if (std::holds_alternative<QueueDestination::SelfConsumed>(wiring.destination.value)) {
        supplier = producer_id;
    } else if (!consumer_ids.empty()) {
        // Reached only for a remote binding that also has managed consumers. The smallest id
        // supplies the settings then, even if the producer is itself among the consumers.
        supplier = consumer_ids.front();
    }
    if (supplier) {
        if (const auto* p = find_project(inputs.projects, *supplier)) {
            for (const auto& entry : p->consumers) {
                if (entry.queue == binding.queue) {
                    wiring.consumer = QueueConsumerSettings::from_config(entry);
                    // The first matching entry wins when a project lists the queue twice.
                    break;
                }
            }
        }
    }
    return wiring;
}

template <json::JsonType J>
J to_json(const QueueDestination& destination) {
    J out = J::object();
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, QueueDestination::SelfConsumed>) {
                out["kind"] = "self_consumed";
            } else if constexpr (std::is_same_v<V, QueueDestination::Project>) {
                out["kind"] = "project";
                out["id"] = v.id.to_string();
                out["name"] = v.name;
                out["running"] = v.running;
            } else if constexpr (std::is_same_v<V, QueueDestination::UnmanagedSession>) {
                out["kind"] = "unmanaged_session";
                out["worker_name"] = v.worker_name;
            } else if constexpr (std::is_same_v<V, QueueDestination::NoLocalConsumer>) {
                out["kind"] = "no_local_consumer";
            } else {
                // Takes whatever alternative is left, now Remote. A new alternative needs its own
                // branch above, or it would be written as "remote".
                out["kind"] = "remote";
            }
        },
        destination.value);
    return out;
}

template <json::JsonType J>
J to_json(const QueueConsumerSettings& s) {
    J out = J::object();
    out["max_batch_size"] = json::write<J>(s.max_batch_size);
    out["max_batch_timeout"] = json::write<J>(s.max_batch_timeout);
    out["max_retries"] = json::write<J>(s.max_retries);
    out["retry_delay"] = json::write<J>(s.retry_delay);
    out["dead_letter_queue"] = json::write<J>(s.dead_letter_queue);
    out["ignored_locally"] = json::write<J>(s.ignored_locally);
    return out;
}

template <json::JsonType J>
J to_json(const QueueWiring& w) {
    J out = J::object();
    out["queue"] = w.queue;
    out["destination"] = to_json<J>(w.destination);
    out["consumer"] = json::write<J>(w.consumer);
    return out;
}

// The template bodies are visible only in this file, so other files link against these
// instantiations. Another JSON type needs a line here and its extern declaration in the header.
template json::Value to_json<json::Value>(const QueueDestination&);
template json::OrderedValue to_json<json::OrderedValue>(const QueueDestination&);
template json::Value to_json<json::Value>(const QueueConsumerSettings&);
template json::OrderedValue to_json<json::OrderedValue>(const QueueConsumerSettings&);
template json::Value to_json<json::Value>(const QueueWiring&);
template json::OrderedValue to_json<json::OrderedValue>(const QueueWiring&);

} // namespace tolvex::queues
