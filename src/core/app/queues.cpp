/*
 * Works out how queues connect the registered Workers: where a producer's messages go, which
 * projects' stores hold a queue's history, and which running consumers have a sidecar to drain.
 * The answers join the Workers' Wrangler configurations with the running records. One index from
 * queue name to consuming projects serves both the history lookup and the binding feeds. The feeds
 * keep configuration and index as they were at subscription, while their view of what runs stays
 * live through a watch.
 */
#include "core/app/queues.hpp"

#include "core/app/derived_stacks.hpp"
#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/app/sidecar.hpp"
#include "core/wrangler/config.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

namespace tolvex::app {

namespace {

// The project's Wrangler configuration; none when the project is unknown or
// its configuration cannot be found, read or parsed.
std::optional<wrangler::WranglerConfig> registered_worker_config(const Tolvex& tolvex, const Uuid& id) {
    const projects::Project* project = tolvex.projects().get(id);
    if (project == nullptr) {
        return std::nullopt;
    }
    const auto file = wrangler::find_config_file(project->path);
    if (!file) {
        return std::nullopt;
    }
    auto config = wrangler::parse_wrangler_config(*file);
    if (!config) {
        return std::nullopt;
    }
    return std::move(*config);
}

// Copies field by field between two separate types, so a consumer setting added to them reaches
// the wiring only once it is added here too.
queues::ConsumerConfig wiring_consumer(const wrangler::QueueConsumer& entry) {
    queues::ConsumerConfig out;
    out.queue = entry.queue;
    out.max_batch_size = entry.max_batch_size;
    out.max_batch_timeout = entry.max_batch_timeout;
    out.max_retries = entry.max_retries;
    out.retry_delay = entry.retry_delay;
    out.max_concurrency = entry.max_concurrency;
    out.dead_letter_queue = entry.dead_letter_queue;
    return out;
}

QueueConsumerIndex index_consumers(const std::vector<WorkerConfig>& workers) {
    QueueConsumerIndex index;
    for (const auto& [id, config] : workers) {
        if (!config.queues) {
            continue;
        }
        for (const auto& consumer : config.queues->consumers) {
            // A project is listed under each queue it consumes, and a queue's projects keep the
            // order of `workers`. If A consumes "mail" and "jobs" and B consumes "jobs", the index
            // holds mail: A and jobs: A, B. An id repeats if its configuration names the queue
            // twice.
            index[consumer.queue].push_back(id);
        }
    }
    return index;
}

// What a feed keeps of its project: read once, when it subscribes.
struct FeedProjectSnapshot {
    std::string project_id;
    std::filesystem::path directory;
    std::shared_ptr<const wrangler::WranglerConfig> config;
};

// Text that does not parse as an id answers false, the same as a project that does not run.
// `sidecar` picks which of the snapshot's two sets is searched.
bool running_in(const rt::WatchReceiver<RunningProjectsSnapshot>& running, std::string_view id_text, bool sidecar) {
    auto id = Uuid::parse(id_text);
    if (!id) {
        return false;
    }
    const auto snapshot = running.borrow();
    return sidecar ? snapshot.with_sidecar.contains(*id) : snapshot.running.contains(*id);
}

} // namespace

std::vector<queues::QueueWiring> queue_wiring(const Tolvex& tolvex, const Uuid& project,
                                              const std::optional<wrangler::dev_registry::Sessions>& sessions) {
    std::vector<queues::QueueWiring> out;
    const auto own = registered_worker_config(tolvex, project);
    // Leaves before the other Workers are gathered, since without a producer there is nothing to
    // wire.
    if (!own || !own->queues || own->queues->producers.empty()) {
        return out;
    }
    queues::WiringInputs inputs;
    for (const auto& [id, config] : cloudflare_workers(tolvex)) {
        queues::WorkerProject worker{id, config.name, {}};
        if (config.queues) {
            for (const auto& consumer : config.queues->consumers) {
                worker.consumers.push_back(wiring_consumer(consumer));
            }
        }
        // Workers without queues are added as well, so that wire_producer sees the name of every
        // Worker listed, not just the consumers.
        inputs.managed_worker_names.insert(config.name);
        inputs.projects.push_back(std::move(worker));
    }
    for (const auto& [id, record] : tolvex.parts().running) {
        inputs.running.insert(id);
    }
    if (sessions) {
        for (const auto& [file, session] : *sessions) {
            // Keyed by the session's name, so a later session with the same name replaces an
            // earlier one. Without `sessions` the map stays empty.
            inputs.dev_registry_consumers[session.name] = session.queue_consumers;
        }
    }
    for (const auto& producer : own->queues->producers) {
        // One wiring per producer, in configuration order. A producer that does not say whether it
        // is remote counts as local.
        out.push_back(queues::wire_producer(queues::ProducerBinding{producer.queue, producer.remote.value_or(false)},
                                            project, inputs));
    }
    return out;
}

QueueConsumerIndex queue_consumer_index(const Tolvex& tolvex) {
    return index_consumers(cloudflare_workers(tolvex));
}

std::vector<Uuid> queue_history_stores(const Tolvex& tolvex, const Uuid& project,
                                       std::optional<std::string_view> queue) {
    // The project's own store comes first and is present even when no queue is named and its
    // configuration cannot be read.
    std::vector<Uuid> out{project};
    std::vector<std::string> considered;
    // A named queue is the only one considered, whether or not the project consumes it; otherwise
    // the project's own consumers name the queues.
    if (queue) {
        considered.emplace_back(*queue);
    } else if (const auto config = registered_worker_config(tolvex, project); config && config->queues) {
        for (const auto& consumer : config->queues->consumers) {
            considered.push_back(consumer.queue);
        }
    }
    if (considered.empty()) {
        return out;
    }
    const auto index = queue_consumer_index(tolvex);
    for (const auto& name : considered) {
        const auto found = index.find(name);
        if (found == index.end()) {
            continue;
        }
        for (const auto& id : found->second) {
            // The project usually appears in the index itself, and two queues can share a
            // consumer, so repeats are skipped. If A and B both consume "orders", asking for A
            // gives A, B.
            if (std::find(out.begin(), out.end(), id) == out.end()) {
                out.push_back(id);
            }
        }
    }
    return out;
}

void log_queue_drain_gap(const Tolvex& tolvex, std::uint64_t evicted, std::chrono::milliseconds interval) {
    try_log_infra_via(tolvex.log_sender(), logs::LogLevel::Warn,
                      "[queues] " + std::to_string(evicted) +
                          " deliveries were evicted before Tolvex recorded them (the consumer is firing faster "
                          "than the " +
                          std::to_string(interval.count()) + "ms drain)");
}

std::vector<SidecarQueueConsumer> sidecar_queue_consumers(const Tolvex& tolvex) {
    const auto& running = tolvex.parts().running;
    // Called every drain tick: no configuration is read while no Worker
    // runs with its sidecar.
    if (std::none_of(running.begin(), running.end(),
                     [](const auto& entry) { return entry.second.sidecar_token.has_value(); })) {
        return {};
    }
    // Collected first as a set of ids so that the loop over the running projects, which sets the
    // order of the result, needs only a lookup for each.
    std::set<Uuid> consuming;
    for (const auto& [id, config] : cloudflare_workers(tolvex)) {
        if (config.queues && !config.queues->consumers.empty()) {
            consuming.insert(id);
        }
    }
    std::vector<SidecarQueueConsumer> out;
    for (const auto& [id, record] : running) {
        if (!consuming.contains(id)) {
            continue;
        }
        // A running consumer without a sidecar endpoint is skipped, not reported.
        if (auto endpoint = sidecar_endpoint(tolvex, id)) {
            out.push_back(SidecarQueueConsumer{id, endpoint->port, std::move(endpoint->token)});
        }
    }
    return out;
}

bindings::SubscriptionDeps binding_subscription_deps(const Tolvex& tolvex, std::string_view project_id) {
    // Only the exact lower-case text names a project.
    std::shared_ptr<const FeedProjectSnapshot> kept;
    for (const auto& project : tolvex.projects().projects) {
        if (project.id.to_string() != project_id) {
            continue;
        }
        // If the configuration cannot be read, `kept` stays null, and then the feed's path lookup
        // answers none as well as its configuration lookup.
        if (auto config = registered_worker_config(tolvex, project.id)) {
            kept = std::make_shared<const FeedProjectSnapshot>(FeedProjectSnapshot{
                std::string(project_id), project.path,
                std::make_shared<const wrangler::WranglerConfig>(std::move(*config))});
        }
        break;
    }
    auto index = std::make_shared<const QueueConsumerIndex>(queue_consumer_index(tolvex));
    auto running = tolvex.parts().running_watch.subscribe();

    bindings::SubscriptionDeps deps;
    // The callbacks capture shared pointers and the watch receiver by value and never touch
    // `tolvex`, so they can be called after this function has returned. They answer only for the
    // project the feed was made for.
    deps.project_path = [kept](std::string_view id) -> std::optional<std::filesystem::path> {
        if (kept && id == kept->project_id) {
            return kept->directory;
        }
        return std::nullopt;
    };
    deps.wrangler_config = [kept](std::string_view id) -> std::shared_ptr<const wrangler::WranglerConfig> {
        if (kept && id == kept->project_id) {
            return kept->config;
        }
        return nullptr;
    };
    // Reads the watch at each call, so starts and stops after the subscription are seen, unlike
    // configuration changes.
    deps.is_running = [running](std::string_view id) { return running_in(running, id, false); };
    deps.is_recording = [running](std::string_view id) { return running_in(running, id, true); };
    deps.queue_consumers = [index](std::string_view queue) -> std::vector<Uuid> {
        const auto found = index->find(queue);
        return found == index->end() ? std::vector<Uuid>{} : found->second;
    };
    // Left unset when the application keeps no console history, so a user of the dependencies must
    // test for it.
    if (const auto& history = tolvex.parts().console_history) {
        deps.console_history.emplace(*history);
    }
    deps.registry_changes = tolvex.parts().registry_changes;
    return deps;
}

} // namespace tolvex::app
