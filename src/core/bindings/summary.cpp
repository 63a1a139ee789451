#include "core/bindings/summary.hpp"

#include "core/base/json.hpp"
#include "core/bindings/local.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace tolvex::bindings {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> saturated_u32(std::optional<std::uint64_t> count) {
    if (!count) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
}

bool is_remote(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

} // namespace

BindingSummary binding_summary(const fs::path& project, const wrangler::WranglerConfig& config) {
    BindingSummary summary;

    for (const auto& binding : config.d1_databases) {
        D1BindingStatus status;
        status.binding_name = binding.binding;
        status.database_name = binding.database_name;
        status.database_id = binding.database_id;
        status.has_local_data = d1_data_exists(project, binding);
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
            status.has_local_data = do_data_exists(project, binding, config.name);
            if (status.has_local_data) {
                if (auto root = StateRoot::of(project)) {
                    status.instance_count = do_count_instances(*root, binding, config.name);
                    status.last_activity_at = do_last_activity_epoch(*root, binding, config.name);
                    status.active_count = saturated_u32(do_count_active(*root, binding, config.name));
                }
            }
            status.defined_in = binding.script_name;
            summary.durable_objects.push_back(std::move(status));
        }
    }

    // Each store is listed once, however many of its secrets are bound.
    std::map<std::string, std::optional<std::uint32_t>> secret_counts;
    for (const auto& binding : config.secrets_store_secrets) {
        SecretsBindingStatus status;
        status.binding_name = binding.binding;
        status.store_id = binding.store_id;
        status.secret_name = binding.secret_name;
        const auto contains = LocalBindings::secrets_store_contains(project, binding.store_id, binding.secret_name);
        status.has_local_data = contains && *contains;
        auto known = secret_counts.find(binding.store_id);
        if (known == secret_counts.end()) {
            std::optional<std::uint32_t> count;
            if (auto listed = LocalBindings::secrets_store_list(project, binding.store_id, 0, 0)) {
                count = saturated_u32(listed->total_count);
            }
            known = secret_counts.emplace(binding.store_id, count).first;
        }
        status.secret_count = known->second;
        summary.secrets.push_back(std::move(status));
    }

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

    if (config.ai) {
        summary.ai.push_back({config.ai->binding});
    }
    for (const auto& binding : config.vectorize) {
        summary.vectorize.push_back({binding.binding, binding.index_name});
    }
    if (config.queues) {
        for (const auto& producer : config.queues->producers) {
            summary.queues.push_back({producer.binding, producer.queue, is_remote(producer.remote)});
        }
    }
    for (const auto& binding : config.services) {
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

    summary.remote_bindings = config.remote_bindings();
    return summary;
}

// ---------------------------------------------------------------------------
// JSON: every field is written (an absent value as null), except a Durable
// Object binding's `defined_in`, which is left out when absent.

template <json::JsonType J>
J to_json(const D1BindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["database_name"] = status.database_name;
    out["database_id"] = status.database_id;
    out["has_local_data"] = status.has_local_data;
    out["table_count"] = json::write<J>(status.table_count);
    out["size_bytes"] = json::write<J>(status.size_bytes);
    out["remote"] = status.remote;
    return out;
}

template <json::JsonType J>
J to_json(const KvBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["namespace_id"] = status.namespace_id;
    out["has_local_data"] = status.has_local_data;
    out["key_count"] = json::write<J>(status.key_count);
    out["remote"] = status.remote;
    return out;
}

template <json::JsonType J>
J to_json(const R2BindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["bucket_name"] = status.bucket_name;
    out["has_local_data"] = status.has_local_data;
    out["object_count"] = json::write<J>(status.object_count);
    out["size_bytes"] = json::write<J>(status.size_bytes);
    out["remote"] = status.remote;
    return out;
}

template <json::JsonType J>
J to_json(const DoBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["class_name"] = status.class_name;
    out["has_local_data"] = status.has_local_data;
    out["instance_count"] = json::write<J>(status.instance_count);
    out["active_count"] = json::write<J>(status.active_count);
    out["last_activity_at"] = json::write<J>(status.last_activity_at);
    if (status.defined_in) {
        out["defined_in"] = *status.defined_in;
    }
    return out;
}

template <json::JsonType J>
J to_json(const SecretsBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["store_id"] = status.store_id;
    out["secret_name"] = status.secret_name;
    out["has_local_data"] = status.has_local_data;
    out["secret_count"] = json::write<J>(status.secret_count);
    return out;
}

template <json::JsonType J>
J to_json(const WorkflowBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["workflow_name"] = status.workflow_name;
    out["class_name"] = status.class_name;
    out["has_local_data"] = status.has_local_data;
    out["instance_count"] = json::write<J>(status.instance_count);
    out["running_count"] = json::write<J>(status.running_count);
    return out;
}

template <json::JsonType J>
J to_json(const AiBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    return out;
}

template <json::JsonType J>
J to_json(const VectorizeBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["index_name"] = status.index_name;
    return out;
}

template <json::JsonType J>
J to_json(const QueueBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["queue_name"] = status.queue_name;
    out["remote"] = status.remote;
    return out;
}

template <json::JsonType J>
J to_json(const ServiceBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["service_name"] = status.service_name;
    out["entrypoint"] = json::write<J>(status.entrypoint);
    out["target_running"] = status.target_running;
    return out;
}

template <json::JsonType J>
J to_json(const AnalyticsBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["dataset"] = json::write<J>(status.dataset);
    return out;
}

template <json::JsonType J>
J to_json(const VarBindingStatus& status) {
    J out = J::object();
    out["name"] = status.name;
    out["value"] = status.value;
    return out;
}

template <json::JsonType J>
J to_json(const HyperdriveBindingStatus& status) {
    J out = J::object();
    out["binding_name"] = status.binding_name;
    out["hyperdrive_id"] = status.hyperdrive_id;
    out["local_connection_string"] = json::write<J>(status.local_connection_string);
    return out;
}

template <json::JsonType J>
J to_json(const BindingSummary& summary) {
    J out = J::object();
    out["remote_bindings"] = json::write<J>(summary.remote_bindings);
    out["d1"] = json::write<J>(summary.d1);
    out["kv"] = json::write<J>(summary.kv);
    out["r2"] = json::write<J>(summary.r2);
    out["durable_objects"] = json::write<J>(summary.durable_objects);
    out["secrets"] = json::write<J>(summary.secrets);
    out["workflows"] = json::write<J>(summary.workflows);
    out["ai"] = json::write<J>(summary.ai);
    out["vectorize"] = json::write<J>(summary.vectorize);
    out["queues"] = json::write<J>(summary.queues);
    out["services"] = json::write<J>(summary.services);
    out["analytics"] = json::write<J>(summary.analytics);
    out["vars"] = json::write<J>(summary.vars);
    out["hyperdrive"] = json::write<J>(summary.hyperdrive);
    return out;
}

template json::Value to_json<json::Value>(const BindingSummary&);
template json::OrderedValue to_json<json::OrderedValue>(const BindingSummary&);

} // namespace tolvex::bindings
