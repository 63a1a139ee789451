#pragma once

// A Workers project's Wrangler configuration: the records read from
// wrangler.toml, wrangler.json or wrangler.jsonc, the reader that finds,
// reads and checks the file, and the judgements other parts of the system
// make on it (keys Wrangler 4 removed, remote bindings, the project type).
//
// The records are input only: nothing writes them back. Both formats are read
// by one set of rules: keys match exactly, unknown keys are skipped at every
// level, a known key of the wrong type fails the whole file, required keys
// fail with "missing field `x`", a key given twice in one record (or with its
// alias: `experimental_remote` is read as `remote`) fails with "duplicate
// field `x`", and a record may also be written as an array of its values in
// declared order. Optional values are none when absent (or JSON null); lists
// are empty when absent, and null for them is a type error. Environment
// tables hold exactly what they say: every key optional, nothing inherited.

#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::wrangler {

// ---------------------------------------------------------------------------
// Bindings

struct D1Binding {
    std::string binding;
    std::string database_name;
    std::string database_id;
    // When set, names the database whose local data is inspected.
    std::optional<std::string> preview_database_id;
    std::optional<std::string> migrations_dir;
    // Only true marks the binding remote; none and false mean local.
    std::optional<bool> remote;
    friend bool operator==(const D1Binding&, const D1Binding&) = default;
};

struct KvBinding {
    std::string binding;
    std::string id;
    std::optional<std::string> preview_id;
    std::optional<bool> remote;
    friend bool operator==(const KvBinding&, const KvBinding&) = default;
};

struct R2Binding {
    std::string binding;
    std::string bucket_name;
    std::optional<std::string> preview_bucket_name;
    std::optional<std::string> jurisdiction;
    std::optional<bool> remote;
    friend bool operator==(const R2Binding&, const R2Binding&) = default;
};

struct AiBinding {
    std::string binding;
    std::optional<bool> remote;
    friend bool operator==(const AiBinding&, const AiBinding&) = default;
};

struct VectorizeBinding {
    std::string binding;
    std::string index_name;
    std::optional<bool> remote;
    friend bool operator==(const VectorizeBinding&, const VectorizeBinding&) = default;
};

struct HyperdriveBinding {
    std::string binding;
    std::string id;
    // Read only under this camel-case key.
    std::optional<std::string> localConnectionString;
    std::optional<bool> remote;
    friend bool operator==(const HyperdriveBinding&, const HyperdriveBinding&) = default;
};

struct AnalyticsEngineBinding {
    std::string binding;
    std::optional<std::string> dataset;
    std::optional<bool> remote;
    friend bool operator==(const AnalyticsEngineBinding&, const AnalyticsEngineBinding&) = default;
};

struct SecretsStoreBinding {
    std::string binding;
    std::string store_id;
    std::string secret_name;
    std::optional<bool> remote;
    friend bool operator==(const SecretsStoreBinding&, const SecretsStoreBinding&) = default;
};

struct ServiceBinding {
    std::string binding;
    // The target Worker's name.
    std::string service;
    std::optional<std::string> entrypoint;
    std::optional<bool> remote;
    friend bool operator==(const ServiceBinding&, const ServiceBinding&) = default;
};

struct QueueProducer {
    std::string binding;
    std::string queue;
    std::optional<std::uint32_t> delivery_delay;
    std::optional<bool> remote;
    friend bool operator==(const QueueProducer&, const QueueProducer&) = default;
};

struct QueueConsumer {
    std::string queue;
    std::optional<std::uint32_t> max_batch_size;
    std::optional<std::uint32_t> max_batch_timeout;
    std::optional<std::uint32_t> max_retries;
    std::optional<std::string> dead_letter_queue;
    std::optional<std::uint32_t> max_concurrency;
    std::optional<std::uint32_t> retry_delay;
    friend bool operator==(const QueueConsumer&, const QueueConsumer&) = default;
};

struct QueuesConfig {
    std::vector<QueueProducer> producers;
    std::vector<QueueConsumer> consumers;
    friend bool operator==(const QueuesConfig&, const QueuesConfig&) = default;
};

struct DurableObjectBinding {
    std::string name;
    std::string class_name;
    // None: the class is defined by this project's own Worker.
    std::optional<std::string> script_name;
    std::optional<std::string> environment;
    friend bool operator==(const DurableObjectBinding&, const DurableObjectBinding&) = default;
};

struct DurableObjectsConfig {
    std::vector<DurableObjectBinding> bindings;
    friend bool operator==(const DurableObjectsConfig&, const DurableObjectsConfig&) = default;
};

struct WorkflowBinding {
    std::string name;
    std::string binding;
    std::string class_name;
    std::optional<std::string> script_name;
    friend bool operator==(const WorkflowBinding&, const WorkflowBinding&) = default;
};

// ---------------------------------------------------------------------------
// Sections

struct BuildConfig {
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> watch_dir;
    friend bool operator==(const BuildConfig&, const BuildConfig&) = default;
};

struct DevConfig {
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    // As written; "https" in any letter case means the dev server serves TLS.
    std::optional<std::string> local_protocol;
    std::optional<std::string> upstream_protocol;
    friend bool operator==(const DevConfig&, const DevConfig&) = default;
};

struct ObservabilityConfig {
    std::optional<bool> enabled;
    std::optional<double> head_sampling_rate;
    // Free-form values, held as compact JSON text (a TOML table becomes an
    // object, a TOML date or time its text, a non-finite float null).
    std::optional<std::string> logs;
    std::optional<std::string> traces;
    friend bool operator==(const ObservabilityConfig&, const ObservabilityConfig&) = default;
};

struct TriggersConfig {
    std::vector<std::string> crons;
    friend bool operator==(const TriggersConfig&, const TriggersConfig&) = default;
};

struct LimitsConfig {
    std::optional<std::uint32_t> cpu_ms;
    friend bool operator==(const LimitsConfig&, const LimitsConfig&) = default;
};

// A route: a bare pattern string, or a table with `pattern` and its zone.
struct Route {
    struct Pattern {
        std::string pattern;
        friend bool operator==(const Pattern&, const Pattern&) = default;
    };
    struct Detailed {
        std::string pattern;
        std::optional<std::string> zone_name;
        std::optional<std::string> zone_id;
        friend bool operator==(const Detailed&, const Detailed&) = default;
    };
    std::variant<Pattern, Detailed> value;
    friend bool operator==(const Route&, const Route&) = default;
};

// ---------------------------------------------------------------------------
// Configuration

// One table under `env`: every key optional, a list absent (none) told apart
// from an empty one.
struct EnvironmentConfig {
    std::optional<std::string> name;
    std::optional<std::string> main;
    std::optional<std::string> compatibility_date;
    std::optional<std::vector<std::string>> compatibility_flags;
    std::optional<std::string> account_id;
    std::optional<bool> workers_dev;
    std::optional<std::string> pages_build_output_dir;
    std::optional<std::vector<D1Binding>> d1_databases;
    std::optional<std::vector<KvBinding>> kv_namespaces;
    std::optional<std::vector<R2Binding>> r2_buckets;
    std::optional<DurableObjectsConfig> durable_objects;
    std::optional<QueuesConfig> queues;
    std::optional<std::vector<ServiceBinding>> services;
    std::optional<AiBinding> ai;
    std::optional<std::vector<VectorizeBinding>> vectorize;
    std::optional<std::vector<HyperdriveBinding>> hyperdrive;
    std::optional<std::vector<AnalyticsEngineBinding>> analytics_engine_datasets;
    std::optional<std::vector<SecretsStoreBinding>> secrets_store_secrets;
    std::optional<std::vector<WorkflowBinding>> workflows;
    std::optional<std::map<std::string, std::string>> vars;
    std::optional<Route> route;
    std::optional<std::vector<Route>> routes;
    std::optional<TriggersConfig> triggers;
    std::optional<BuildConfig> build;
    std::optional<DevConfig> dev;
    std::optional<ObservabilityConfig> observability;
    std::optional<LimitsConfig> limits;
    friend bool operator==(const EnvironmentConfig&, const EnvironmentConfig&) = default;
};

// The kind of project a configuration describes; text form is the name.
enum class ProjectType { Worker, Pages, DurableObject };
std::string_view to_string(ProjectType type);

// A binding marked to use the deployed resource. JSON: {"kind", "binding"}.
struct RemoteBinding {
    // The configuration key of the list it came from ("d1_databases", ...).
    std::string kind;
    std::string binding;
    friend bool operator==(const RemoteBinding&, const RemoteBinding&) = default;
};
template <json::JsonType J>
J to_json(const RemoteBinding& binding);

struct WranglerConfig {
    std::string name;
    std::optional<std::string> main;
    // As written; the reader checks it is a YYYY-MM-DD calendar date.
    std::string compatibility_date;
    std::vector<std::string> compatibility_flags;
    std::optional<std::string> account_id;
    std::optional<bool> workers_dev;
    std::optional<std::string> pages_build_output_dir;
    std::vector<D1Binding> d1_databases;
    std::vector<KvBinding> kv_namespaces;
    std::vector<R2Binding> r2_buckets;
    std::optional<DurableObjectsConfig> durable_objects;
    std::optional<QueuesConfig> queues;
    std::vector<ServiceBinding> services;
    std::optional<AiBinding> ai;
    std::vector<VectorizeBinding> vectorize;
    std::vector<HyperdriveBinding> hyperdrive;
    std::vector<AnalyticsEngineBinding> analytics_engine_datasets;
    std::vector<SecretsStoreBinding> secrets_store_secrets;
    std::vector<WorkflowBinding> workflows;
    std::optional<std::map<std::string, std::string>> vars;
    std::optional<TriggersConfig> triggers;
    std::optional<BuildConfig> build;
    std::optional<DevConfig> dev;
    std::optional<ObservabilityConfig> observability;
    std::optional<LimitsConfig> limits;
    std::optional<Route> route;
    std::vector<Route> routes;
    std::map<std::string, EnvironmentConfig> env;

    // Every top-level binding whose remote flag is true: D1, KV, R2, queue
    // producers, services, AI, Vectorize, Hyperdrive, Analytics Engine,
    // Secrets Store, in that order of kinds and in file order within a kind.
    // Environment tables are not examined.
    std::vector<RemoteBinding> remote_bindings() const;
    // Pages when `pages_build_output_dir` is set; DurableObject when some
    // Durable Object binding has no `script_name`; otherwise Worker.
    ProjectType project_type() const;

    friend bool operator==(const WranglerConfig&, const WranglerConfig&) = default;
};

// ---------------------------------------------------------------------------
// Reading the file

enum class ConfigFormat { Toml, Json };

// "toml" -> Toml; "json" and "jsonc" -> Json (comments allowed in both); any
// other extension, compared exactly, or none -> none.
std::optional<ConfigFormat> config_format_from_path(const std::filesystem::path& path);

class ConfigError {
public:
    enum class Kind {
        FileNotFound,
        ReadError,
        TomlParseError,
        JsonParseError,
        UnsupportedFormat,
        FileTooLarge,
        ValidationError,
    };

    // "config file not found: {path}"
    static ConfigError file_not_found(std::filesystem::path path);
    // "failed to read config file: {source}"; the cause is the I/O error.
    static ConfigError read_error(IoError source);
    // "failed to parse TOML: {source}" / "failed to parse JSON: {source}";
    // the cause is the reader's message (with its position where known).
    static ConfigError toml_parse_error(std::string source);
    static ConfigError json_parse_error(std::string source);
    // "unsupported config file format: {extension}"
    static ConfigError unsupported_format(std::string extension);
    // "config file too large: {path} is {size} bytes (max {max})"
    static ConfigError file_too_large(std::filesystem::path path, std::uint64_t size,
                                      std::uint64_t max);
    // "validation error: {message}"
    static ConfigError validation_error(std::string message);

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t max() const { return max_; }
    // The extension (UnsupportedFormat), the reader's message (the parse
    // errors) or the validation message.
    const std::string& text() const { return text_; }

    std::string display() const;
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    explicit ConfigError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    std::uint64_t max_ = 0;
    std::string text_;
    std::optional<AnyError> cause_;
};

// Larger configuration files are refused.
inline constexpr std::uint64_t kMaxConfigFileSize = 1048576;

// A configuration file read into memory; the path is not kept.
struct WranglerConfigFile {
    std::string content;
    ConfigFormat format = ConfigFormat::Toml;

    // Reads the file (links followed). FileNotFound when its metadata cannot
    // be read; ReadError for a directory, a FIFO or another non-regular file
    // (never blocking on one), an I/O failure or text that is not UTF-8;
    // FileTooLarge above kMaxConfigFileSize; UnsupportedFormat for an
    // extension other than toml, json and jsonc. Blocking file I/O.
    static Result<WranglerConfigFile, ConfigError> read(const std::filesystem::path& path);

    // Reads the record (JSON after stripping comments and trailing commas),
    // then refuses an empty `name` ("name must not be empty") and a
    // `compatibility_date` that is not a YYYY-MM-DD calendar date
    // ("compatibility_date '{}' must be a valid YYYY-MM-DD date"), in that
    // order. A reading failure is TomlParseError or JsonParseError.
    Result<WranglerConfig, ConfigError> parse() const;
};

// The first of wrangler.toml, wrangler.json, wrangler.jsonc in `project_dir`
// whose metadata can be read (links followed; a directory counts), or none.
std::optional<std::filesystem::path> find_config_file(const std::filesystem::path& project_dir);

// read, then parse; read's error is returned unchanged.
Result<WranglerConfig, ConfigError> parse_wrangler_config(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Keys Wrangler 4 removed

struct RemovedConfigKey {
    // None at the top level, else the environment's name.
    std::optional<std::string> env;
    // "node_compat", "legacy_assets" or "usage_model".
    std::string key;
    // The fixed advice for that key.
    std::string hint;
    friend bool operator==(const RemovedConfigKey&, const RemovedConfigKey&) = default;
};

// The removed keys present (whatever their value) at the top level and in
// each table under `env`, read from the raw text because the record skips
// them: top level first, then environments in ascending name order; within a
// table node_compat, legacy_assets, usage_model. Text that does not read, or
// whose top level is not a table, gives none. Never fails.
std::vector<RemovedConfigKey> removed_wrangler_4_keys(std::string_view text, bool is_json);

} // namespace tolvex::wrangler
