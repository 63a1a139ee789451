#pragma once

// Which bindings a Worker project declares and which of them hold local
// data: one status record per binding, grouped by kind in the
// configuration's order, with counts and sizes for the kinds whose state the
// Workers dev server keeps in the project directory. Synchronous and never
// failing: a probe that cannot read shows as no data or an unknown count.

#include "core/base/json_fwd.hpp"
#include "core/wrangler/config.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::bindings {

struct D1BindingStatus {
    std::string binding_name;
    std::string database_name;
    // The configured `database_id`, also when the preview database is the
    // one inspected.
    std::string database_id;
    bool has_local_data = false;
    std::optional<std::uint64_t> table_count;
    std::optional<std::uint64_t> size_bytes;
    bool remote = false;
    friend bool operator==(const D1BindingStatus&, const D1BindingStatus&) = default;
};

struct KvBindingStatus {
    std::string binding_name;
    std::string namespace_id;
    bool has_local_data = false;
    // Every stored key, expired ones included.
    std::optional<std::uint64_t> key_count;
    bool remote = false;
    friend bool operator==(const KvBindingStatus&, const KvBindingStatus&) = default;
};

struct R2BindingStatus {
    std::string binding_name;
    std::string bucket_name;
    bool has_local_data = false;
    std::optional<std::uint64_t> object_count;
    std::optional<std::uint64_t> size_bytes;
    bool remote = false;
    friend bool operator==(const R2BindingStatus&, const R2BindingStatus&) = default;
};

struct DoBindingStatus {
    std::string binding_name;
    std::string class_name;
    bool has_local_data = false;
    std::optional<std::uint64_t> instance_count;
    // Instances active within the last minute.
    std::optional<std::uint32_t> active_count;
    // Seconds since the epoch.
    std::optional<std::int64_t> last_activity_at;
    // The Worker that defines the class (left out of the JSON when none).
    std::optional<std::string> defined_in;
    friend bool operator==(const DoBindingStatus&, const DoBindingStatus&) = default;
};

struct SecretsBindingStatus {
    std::string binding_name;
    std::string store_id;
    std::string secret_name;
    // The store holds this secret.
    bool has_local_data = false;
    // Secrets in the whole store.
    std::optional<std::uint32_t> secret_count;
    friend bool operator==(const SecretsBindingStatus&, const SecretsBindingStatus&) = default;
};

struct WorkflowBindingStatus {
    std::string binding_name;
    std::string workflow_name;
    std::string class_name;
    bool has_local_data = false;
    std::optional<std::uint64_t> instance_count;
    std::optional<std::uint32_t> running_count;
    friend bool operator==(const WorkflowBindingStatus&, const WorkflowBindingStatus&) = default;
};

struct AiBindingStatus {
    std::string binding_name;
    friend bool operator==(const AiBindingStatus&, const AiBindingStatus&) = default;
};

struct VectorizeBindingStatus {
    std::string binding_name;
    std::string index_name;
    friend bool operator==(const VectorizeBindingStatus&, const VectorizeBindingStatus&) = default;
};

struct QueueBindingStatus {
    std::string binding_name;
    std::string queue_name;
    bool remote = false;
    friend bool operator==(const QueueBindingStatus&, const QueueBindingStatus&) = default;
};

struct ServiceBindingStatus {
    std::string binding_name;
    std::string service_name;
    std::optional<std::string> entrypoint;
    // Not probed: always false.
    bool target_running = false;
    friend bool operator==(const ServiceBindingStatus&, const ServiceBindingStatus&) = default;
};

struct AnalyticsBindingStatus {
    std::string binding_name;
    std::optional<std::string> dataset;
    friend bool operator==(const AnalyticsBindingStatus&, const AnalyticsBindingStatus&) = default;
};

struct VarBindingStatus {
    std::string name;
    std::string value;
    friend bool operator==(const VarBindingStatus&, const VarBindingStatus&) = default;
};

struct HyperdriveBindingStatus {
    std::string binding_name;
    std::string hyperdrive_id;
    std::optional<std::string> local_connection_string;
    friend bool operator==(const HyperdriveBindingStatus&, const HyperdriveBindingStatus&) = default;
};

struct BindingSummary {
    std::vector<wrangler::RemoteBinding> remote_bindings;
    std::vector<D1BindingStatus> d1;
    std::vector<KvBindingStatus> kv;
    std::vector<R2BindingStatus> r2;
    std::vector<DoBindingStatus> durable_objects;
    std::vector<SecretsBindingStatus> secrets;
    std::vector<WorkflowBindingStatus> workflows;
    std::vector<AiBindingStatus> ai;
    std::vector<VectorizeBindingStatus> vectorize;
    // Queue producers only.
    std::vector<QueueBindingStatus> queues;
    std::vector<ServiceBindingStatus> services;
    std::vector<AnalyticsBindingStatus> analytics;
    // Sorted by name, byte-wise.
    std::vector<VarBindingStatus> vars;
    std::vector<HyperdriveBindingStatus> hyperdrive;
    friend bool operator==(const BindingSummary&, const BindingSummary&) = default;
};

// Probes every binding of `config` independently in `project`'s local
// state; each probe opens and closes its own files. Several bindings of one
// Secrets Store share one count of its secrets.
BindingSummary binding_summary(const std::filesystem::path& project, const wrangler::WranglerConfig& config);

template <json::JsonType J>
J to_json(const BindingSummary& summary);

} // namespace tolvex::bindings
