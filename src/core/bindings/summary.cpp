/*
 * Turns a Worker configuration into one status record per binding, then writes those records as
 * JSON. Each kind of binding is gathered in its own loop, which copies the configured names and,
 * where local state can exist, asks a probe for it before asking for counts. A count that was not
 * or could not be read stays an empty optional, and the writers put it out as null rather than 0.
 * The record writers feed the writer for the whole summary, which is instantiated at the end for
 * the two JSON value types.
 */
#include "core/bindings/summary.hpp"

#include "core/base/json.hpp"
#include "core/bindings/local.hpp"
#include "core/bindings/reading.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace tolvex::bindings {

namespace fs = std::filesystem;

namespace {

// Narrows a 64-bit count for the fields that are 32 bits wide. An unknown count stays unknown, so
// it cannot be taken for zero, and a count too large for the field stops at its maximum:
// 4294967300 gives 4294967295.
std::optional<std::uint32_t> saturated_u32(std::optional<std::uint64_t> count) {
    if (!count) {
        return std::nullopt;
    }
    // The limit has to be applied before the cast, which would otherwise wrap: 4294967297 would
    // come out as 1. The template argument is spelled out because the two operands have different
    // integer types.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
}

// A binding that does not set the flag counts as not remote.
bool is_remote(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

} // namespace

// Each loop fills a fresh record and moves it into the summary, so a probe that finds nothing
// still leaves an entry for its binding. Two bindings that name the same database or bucket give
// two entries, each probed on its own.
BindingSummary binding_summary(const fs::path& project, const wrangler::WranglerConfig& config) {
    BindingSummary summary;

    for (const auto& binding : config.d1_databases) {
        D1BindingStatus status;
        status.binding_name = binding.binding;
        status.database_name = binding.database_name;
        status.database_id = binding.database_id;
        status.has_local_data = d1_data_exists(project, binding);
        // The counts are asked for only when there is data. A database without local state
        // therefore shows table_count as null, while one that exists but has no tables can show 0.
        if (status.has_local_data) {
            status.table_count = d1_table_count(project, binding);
            status.size_bytes = d1_size_bytes(project, binding);
        }
        status.remote = is_remote(binding.remote);
        summary.d1.push_back(std::move(status));
    }

    for (const auto& binding : config.kv_namespaces) {
        KvBindingStatus status;
        status.binding_name = binding.binding;
        status.namespace_id = binding.id;
        status.has_local_data = kv_data_exists(project, binding);
        // Data can exist and still fail to list. has_local_data then stays true with key_count
        // left empty, so readers must not infer one from the other.
        if (status.has_local_data) {
            // A page of no keys still counts them all.
            if (auto listed = LocalBindings::kv_list_keys(project, binding, std::nullopt, 0, 0)) {
                status.key_count = listed->total_count;
            }
        }
        status.remote = is_remote(binding.remote);
        summary.kv.push_back(std::move(status));
    }

    for (const auto& binding : config.r2_buckets) {
        R2BindingStatus status;
        status.binding_name = binding.binding;
        status.bucket_name = binding.bucket_name;
        status.has_local_data = r2_data_exists(project, binding);
        if (status.has_local_data) {
            // Both totals come from one call, so they are either both known or both empty.
            if (const auto totals = r2_summary(project, binding)) {
                status.object_count = totals->object_count;
                status.size_bytes = totals->size_bytes;
            }
        }
        status.remote = is_remote(binding.remote);
        summary.r2.push_back(std::move(status));
    }

    if (config.durable_objects) {
        for (const auto& binding : config.durable_objects->bindings) {
            DoBindingStatus status;
            status.binding_name = binding.name;
            status.class_name = binding.class_name;
            // The configuration's own name goes along with the binding into this and the later
            // Durable Object probes, because the binding alone does not carry it.
            status.has_local_data = do_data_exists(project, binding, config.name);
            if (status.has_local_data) {
                // The counting calls take a state root instead of the project path. If none can be
                // had, the record keeps has_local_data with all three details empty.
                if (auto root = StateRoot::of(project)) {
                    status.instance_count = do_count_instances(*root, binding, config.name);
                    status.last_activity_at = do_last_activity_epoch(*root, binding, config.name);
                    // Only the active count is narrowed. instance_count is a 64-bit field and is
                    // stored as it comes.
                    status.active_count = saturated_u32(do_count_active(*root, binding, config.name));
                }
            }
            // Set outside the data check, since it comes from the configuration and holds whether
            // or not there is local state.
            status.defined_in = binding.script_name;
            summary.durable_objects.push_back(std::move(status));
        }
    }

    // Each store is listed once, however many of its secrets are bound.
    std::map<std::string, std::optional<std::uint32_t>> secret_counts;
    // Here has_local_data is about one secret and secret_count about its store, so they are looked
    // up separately: the first for each binding, the second once per store id.
    for (const auto& binding : config.secrets_store_secrets) {
        SecretsBindingStatus status;
        status.binding_name = binding.binding;
        status.store_id = binding.store_id;
        status.secret_name = binding.secret_name;
        // The answer has three states: yes, no, or no answer. The last is folded into false, and
        // testing contains first keeps an empty result from being dereferenced.
        const auto contains = LocalBindings::secrets_store_contains(project, binding.store_id, binding.secret_name);
        status.has_local_data = contains && *contains;
        // Three bindings on one store cost three lookups of a secret but a single listing. Later
        // bindings find the first one's result here.
        auto known = secret_counts.find(binding.store_id);
        if (known == secret_counts.end()) {
            std::optional<std::uint32_t> count;
            // Only total_count is used, so no entries are requested, as with the KV keys.
            if (auto listed = LocalBindings::secrets_store_list(project, binding.store_id, 0, 0)) {
                count = saturated_u32(listed->total_count);
            }
            // A failed listing is stored too, as an empty count, so it is not tried again for the
            // store's next binding and all of them report the same value. emplace returns the
            // iterator to the new entry, which leaves known valid on both paths.
            known = secret_counts.emplace(binding.store_id, count).first;
        }
        // Unlike the counts of other kinds, this one is filled even when has_local_data is false:
        // a store with 4 secrets, none of them the bound one, gives false and 4.
        status.secret_count = known->second;
        summary.secrets.push_back(std::move(status));
    }

    // Workflow records have no remote flag, so none is read here. As with Durable Objects, the
    // total keeps 64 bits and the narrower running count is capped.
    for (const auto& binding : config.workflows) {
        WorkflowBindingStatus status;
        status.binding_name = binding.binding;
        status.workflow_name = binding.name;
        status.class_name = binding.class_name;
        status.has_local_data = workflow_data_exists(project, binding);
        if (status.has_local_data) {
            status.instance_count = workflow_count_total(project, binding);
            status.running_count = saturated_u32(workflow_count_running(project, binding));
        }
        summary.workflows.push_back(std::move(status));
    }

    // The configuration holds at most one AI binding, so this list has no entries or one. From
    // here on the entries are copied from the configuration alone, with no probe of local state.
    if (config.ai) {
        summary.ai.push_back({config.ai->binding});
    }
    for (const auto& binding : config.vectorize) {
        // These records are filled by position. Reordering the members of a status struct would
        // still compile where the neighbours are both strings, and would silently swap their
        // values.
        summary.vectorize.push_back({binding.binding, binding.index_name});
    }
    if (config.queues) {
        for (const auto& producer : config.queues->producers) {
            summary.queues.push_back({producer.binding, producer.queue, is_remote(producer.remote)});
        }
    }
    for (const auto& binding : config.services) {
        // The last value is target_running, which is not looked up.
        summary.services.push_back({binding.binding, binding.service, binding.entrypoint, false});
    }
    for (const auto& binding : config.analytics_engine_datasets) {
        summary.analytics.push_back({binding.binding, binding.dataset});
    }
    // std::map already orders the names byte-wise.
    if (config.vars) {
        for (const auto& [name, value] : *config.vars) {
            summary.vars.push_back({name, value});
        }
    }
    for (const auto& binding : config.hyperdrive) {
        summary.hyperdrive.push_back({binding.binding, binding.id, binding.localConnectionString});
    }

    // Worked out by the configuration itself, not collected from the remote flags set above.
    summary.remote_bindings = config.remote_bindings();
    return summary;
}

// ---------------------------------------------------------------------------
// JSON: every field is written (an absent value as null), except a Durable
// Object binding's `defined_in`, which is left out when absent.

using reading::field;
using reading::fields_json;

// The order of the field calls is the key order in the ordered JSON type, so moving one changes
// that output. The same holds for the writers below.
template <json::JsonType J>
J to_json(const D1BindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("database_name", s.database_name),
                          field("database_id", s.database_id), field("has_local_data", s.has_local_data),
                          field("table_count", s.table_count), field("size_bytes", s.size_bytes),
                          field("remote", s.remote));
}

template <json::JsonType J>
J to_json(const KvBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("namespace_id", s.namespace_id),
                          field("has_local_data", s.has_local_data), field("key_count", s.key_count),
                          field("remote", s.remote));
}

template <json::JsonType J>
J to_json(const R2BindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("bucket_name", s.bucket_name),
                          field("has_local_data", s.has_local_data), field("object_count", s.object_count),
                          field("size_bytes", s.size_bytes), field("remote", s.remote));
}

template <json::JsonType J>
J to_json(const DoBindingStatus& s) {
    // Built as a named object, not returned at once, so that the conditional key can be added. In
    // ordered output defined_in therefore comes last.
    J out = fields_json<J>(field("binding_name", s.binding_name), field("class_name", s.class_name),
                           field("has_local_data", s.has_local_data), field("instance_count", s.instance_count),
                           field("active_count", s.active_count), field("last_activity_at", s.last_activity_at));
    if (s.defined_in) {
        out["defined_in"] = *s.defined_in;
    }
    return out;
}

template <json::JsonType J>
J to_json(const SecretsBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("store_id", s.store_id),
                          field("secret_name", s.secret_name), field("has_local_data", s.has_local_data),
                          field("secret_count", s.secret_count));
}

template <json::JsonType J>
J to_json(const WorkflowBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("workflow_name", s.workflow_name),
                          field("class_name", s.class_name), field("has_local_data", s.has_local_data),
                          field("instance_count", s.instance_count), field("running_count", s.running_count));
}

template <json::JsonType J>
J to_json(const AiBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name));
}

template <json::JsonType J>
J to_json(const VectorizeBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("index_name", s.index_name));
}

template <json::JsonType J>
J to_json(const QueueBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("queue_name", s.queue_name),
                          field("remote", s.remote));
}

template <json::JsonType J>
J to_json(const ServiceBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("service_name", s.service_name),
                          field("entrypoint", s.entrypoint), field("target_running", s.target_running));
}

template <json::JsonType J>
J to_json(const AnalyticsBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("dataset", s.dataset));
}

template <json::JsonType J>
J to_json(const VarBindingStatus& s) {
    return fields_json<J>(field("name", s.name), field("value", s.value));
}

template <json::JsonType J>
J to_json(const HyperdriveBindingStatus& s) {
    return fields_json<J>(field("binding_name", s.binding_name), field("hyperdrive_id", s.hyperdrive_id),
                          field("local_connection_string", s.local_connection_string));
}

// Kinds without bindings still get their key, so a reader can rely on all of them being present.
// The vectors are written through the record writers above.
template <json::JsonType J>
J to_json(const BindingSummary& s) {
    return fields_json<J>(field("remote_bindings", s.remote_bindings), field("d1", s.d1), field("kv", s.kv),
                          field("r2", s.r2), field("durable_objects", s.durable_objects), field("secrets", s.secrets),
                          field("workflows", s.workflows), field("ai", s.ai), field("vectorize", s.vectorize),
                          field("queues", s.queues), field("services", s.services), field("analytics", s.analytics),
                          field("vars", s.vars), field("hyperdrive", s.hyperdrive));
}

// The template's body is visible only in this source file, so callers elsewhere link against these
// two instantiations. Using another JSON type there needs a further line here.
template json::Value to_json<json::Value>(const BindingSummary&);
template json::OrderedValue to_json<json::OrderedValue>(const BindingSummary&);

} // namespace tolvex::bindings
