/*
 * Turns the text of a Wrangler configuration, JSON with comments or TOML, into a WranglerConfig,
 * or into an error that names the failing key. Both formats first become one generic JSON value,
 * which is then read through per-record tables of keys, members and reader functions. A
 * ReadContext made for one parse holds what that value cannot carry, and the readers reach it
 * through a thread-local pointer that is set only while the tables run. When a reader fails, each
 * level it returns through adds its key, and the message is put together at the end. A separate
 * scan works on the same generic value without the tables and lists top-level and per-environment
 * keys that have a removal hint.
 */
#include "core/wrangler/config.hpp"

#include "core/base/json.hpp"
#include "core/base/jsonc.hpp"
#include "core/wrangler/health.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <sstream>
#include <unordered_map>

namespace tolvex::wrangler {

namespace {

using json::DecodeError;
using json::Value;

// ---------------------------------------------------------------------------
// Reading context
//
// Both formats are read from one generic value: JSON as parsed, TOML
// converted. What the generic value cannot say travels beside it for the
// length of one read: which JSON objects repeated a key (a record refuses
// that, a map of free names keeps the later entry), whether the document was
// TOML (surplus positional elements are ignored there), the TOML line of
// every value, and the key path and line of a failure as it unwinds.

struct ReadContext {
    // The keys each JSON object repeated; none for TOML.
    const json::RepeatedKeys* repeated = nullptr;
    // Set before the TOML text is converted. It stays false for JSON, so an array with too many
    // elements reaches the strict record reader whole there.
    bool toml = false;
    // Keyed by the address of the value, so between conversion and reading the document may be
    // moved as a whole, which leaves nested values in place, but not copied: a copied value is not
    // found here. Empty for JSON.
    std::unordered_map<const Value*, std::size_t> lines;
    // Innermost first.
    std::vector<std::string> failure_path;
    // Set by the innermost failing value whose line is known; values further out leave it alone.
    std::optional<std::size_t> failure_line;
};

// The readers are plain function objects with no parameter for the context, so they find it here.
// One pointer per thread keeps parses on different threads apart. While it is null the readers
// still work, but they record no position, do not look for repeated keys and do not cut surplus
// elements.
thread_local ReadContext* t_context = nullptr;

// Installs a context for the length of a block and puts the earlier one back on every way out, an
// exception included. Without that the pointer would go on naming a local variable of parse_config
// after it had returned.
class ContextScope {
public:
    explicit ContextScope(ReadContext& context) : previous_(t_context) { t_context = &context; }
    ~ContextScope() { t_context = previous_; }
    // A copy would restore the pointer a second time, at the end of its own life.
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    ReadContext* previous_;
};

// Called at each level while a failure travels outwards, innermost first. The first value with a
// noted line wins; a value without one changes nothing, so the next enclosing value supplies its
// line instead.
void note_failure_at(const Value& value) {
    if (t_context == nullptr || t_context->failure_line) {
        return;
    }
    if (auto it = t_context->lines.find(&value); it != t_context->lines.end()) {
        t_context->failure_line = it->second;
    }
}

// Called from the inside out, so the segments gather in reverse: a bad database_id in the second
// database leaves "database_id", "[1]", "d1_databases".
void note_failure_key(std::string segment) {
    if (t_context != nullptr) {
        t_context->failure_path.push_back(std::move(segment));
    }
}

// TOML dates and times have no JSON counterpart: they travel as binary values
// carrying their TOML text, so that every reader refuses them by type.
constexpr std::uint8_t kTomlDateTime = 0x54;

// Testing for binary alone is enough, without the subtype: JSON text cannot produce a binary
// value, and from_toml makes one only for a date or time.
bool is_toml_datetime(const Value& v) { return v.is_binary(); }

std::string toml_datetime_text(const Value& v) {
    const auto& bytes = v.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

// Gives a TOML date its own wording, because the generic error would speak of binary data the user
// never wrote. An unquoted compatibility_date = 2025-01-08 becomes "invalid type: datetime
// `2025-01-08`, expected a string".
DecodeError type_error(const Value& v, std::string_view expected) {
    if (is_toml_datetime(v)) {
        return DecodeError::custom(
            fmt::format("invalid type: datetime `{}`, expected {}", toml_datetime_text(v), expected));
    }
    return DecodeError::invalid_type(v, expected);
}

// ---------------------------------------------------------------------------
// Value readers

Result<std::string, DecodeError> read_text(const Value& v) {
    if (!v.is_string()) {
        return Err(type_error(v, "a string"));
    }
    return v.get<std::string>();
}

Result<bool, DecodeError> read_flag(const Value& v) {
    if (!v.is_boolean()) {
        return Err(type_error(v, "a boolean"));
    }
    return v.get<bool>();
}

template <class I>
Result<I, DecodeError> read_uint(const Value& v) {
    // Dates are caught before the shared integer reader sees them, so that the message shows their
    // TOML text.
    if (is_toml_datetime(v)) {
        return Err(type_error(v, json::integer_name<I>()));
    }
    return json::read_integer<I>(v);
}

Result<double, DecodeError> read_float(const Value& v) {
    // Integers count as numbers too, so a sampling rate written as 1 is read as 1.0.
    if (!v.is_number()) {
        return Err(type_error(v, "f64"));
    }
    return v.get<double>();
}

// Rebuilds a value so that it can be written as JSON text, going down through arrays and objects.
// Dates become strings with their TOML text, and the infinities and NaN that TOML allows become
// null, since JSON can write neither. Everything else is copied as it is.
Value plain_json(const Value& v) {
    if (is_toml_datetime(v)) {
        return Value(toml_datetime_text(v));
    }
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
        return Value(nullptr);
    }
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& item : v) {
            out.push_back(plain_json(item));
        }
        return out;
    }
    if (v.is_object()) {
        Value out = Value::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            out[it.key()] = plain_json(it.value());
        }
        return out;
    }
    return v;
}

// A free-form value, kept as compact JSON text.
Result<std::string, DecodeError> read_free_form(const Value& v) {
    // Accepts any shape, so it has no failure of its own. A TOML table logs = { enabled = true }
    // is kept as {"enabled":true}.
    return json::to_compact(plain_json(v));
}

// Builds a reader for a list from a reader for one element. A single value is not taken as a list
// of one, and the first element that fails ends the read, so no partial list comes back.
template <class R>
auto list_of(R element) {
    using X = json::read_value_t<R>;
    return [element = std::move(element)](const Value& v) -> Result<std::vector<X>, DecodeError> {
        if (!v.is_array()) {
            return Err(type_error(v, "a sequence"));
        }
        std::vector<X> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto r = element(v[i]);
            if (!r) {
                // The line and index are noted after the element's own reader has returned.
                // Anything deeper has therefore been recorded already, and its line is kept.
                note_failure_at(v[i]);
                note_failure_key(fmt::format("[{}]", i));
                return Err(std::move(r).error());
            }
            out.push_back(std::move(*r));
        }
        return out;
    };
}

// A map of free names: a repeated name keeps the later value.
template <class R>
auto names_to(R element) {
    using X = json::read_value_t<R>;
    // The keys are data here and not field names, so they are neither checked against a table nor
    // looked up among the repeated keys. The name itself becomes the path segment, as in
    // "vars.API_HOST".
    return [element = std::move(element)](
               const Value& v) -> Result<std::map<std::string, X>, DecodeError> {
        if (!v.is_object()) {
            return Err(type_error(v, "a map"));
        }
        std::map<std::string, X> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = element(it.value());
            if (!r) {
                note_failure_at(it.value());
                note_failure_key(it.key());
                return Err(std::move(r).error());
            }
            out.insert_or_assign(it.key(), std::move(*r));
        }
        return out;
    };
}

// ---------------------------------------------------------------------------
// Records

// A record of the configuration: the strict layer's field table, plus the
// refusal of a key a JSON object repeated, TOML's tolerance of surplus
// positional elements and the failure's key path.
template <class T>
class ConfigRecord {
public:
    explicit ConfigRecord(std::string_view name) : record_(name) {}

    template <class U, class R>
    ConfigRecord& required(std::string_view key, U T::*member, R reader) {
        // Differs from defaulted only in the Presence handed to the record. In both, a null goes
        // to the reader like any other value, where optional stops it first.
        return add(key, json::Presence::Required, member, std::move(reader));
    }

    // A list or map that is empty when absent; null is refused by `reader`.
    template <class U, class R>
    ConfigRecord& defaulted(std::string_view key, U T::*member, R reader) {
        return add(key, json::Presence::Defaulted, member, std::move(reader));
    }

    // None when absent or null.
    template <class U, class R>
    ConfigRecord& optional(std::string_view key, std::optional<U> T::*member, R reader) {
        auto read = [member, reader = std::move(reader)](T& out,
                                                         const Value& v) -> Result<void, DecodeError> {
            // Null is dealt with before the reader runs, because read_text and its like would
            // refuse it. The member keeps the empty state it was constructed with.
            if (v.is_null()) {
                return {};
            }
            auto r = reader(v);
            if (!r) {
                return Err(std::move(r).error());
            }
            out.*member = std::move(*r);
            return {};
        };
        // A key is listed with the field it fills; for the main key the two are equal, and alias
        // adds further pairs for the same field.
        keys_.push_back({std::string(key), std::string(key)});
        ++fields_;
        record_.field(key, json::Presence::Optional, traced(key, std::move(read)));
        return *this;
    }

    // Another key for the field declared last.
    ConfigRecord& alias(std::string_view key) {
        // Takes the field name from the last entry, so alias must directly follow the field it
        // belongs to, and calling it before any field is declared would read from an empty vector.
        // After another alias it still finds the same field. The field count stays as it is, since
        // an alias adds a spelling and not a position.
        keys_.push_back({std::string(key), keys_.back().second});
        record_.alias(key);
        return *this;
    }

    // Does the checks the strict record cannot do itself, then hands over to it. They run from the
    // type of the value, through repeated keys, to surplus elements, and the first that fails
    // decides the error.
    Result<T, DecodeError> read(const Value& v) const {
        // Without this the record would report a date as a binary value.
        if (is_toml_datetime(v)) {
            return Err(type_error(v, record_.expecting()));
        }
        if (t_context != nullptr && t_context->repeated != nullptr) {
            // Only repeats of keys this record knows are refused here. The error carries the
            // field's main key: an object with "experimental_remote" twice is reported as a
            // duplicate "remote". One "remote" beside one "experimental_remote" is no repeat of a
            // key, so this loop passes it on to the record.
            for (const auto& repeated : t_context->repeated->of(v)) {
                for (const auto& [key, field] : keys_) {
                    if (key == repeated) {
                        return Err(DecodeError::duplicate_field(field));
                    }
                }
            }
        }
        // A record may come as an array of its fields in order. For TOML the part beyond the
        // declared fields is dropped: KvBinding declares 4 fields, so an array of 6 is read as its
        // first 4.
        if (v.is_array() && t_context != nullptr && t_context->toml && v.size() > fields_) {
            // This is a copy, so its elements have addresses that no line was noted for. A failure
            // inside it is reported with the line of the nearest enclosing value that still
            // belongs to the document.
            const Value head(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(fields_));
            return record_.read(head);
        }
        return record_.read(v);
    }

private:
    using FieldReader = typename json::Record<T>::FieldReader;

    // Shared by required and defaulted. The lambda writes the member only after its reader has
    // succeeded, and passes an error on unchanged for traced to add the position.
    template <class U, class R>
    ConfigRecord& add(std::string_view key, json::Presence presence, U T::*member, R reader) {
        auto read = [member, reader = std::move(reader)](T& out,
                                                         const Value& v) -> Result<void, DecodeError> {
            auto r = reader(v);
            if (!r) {
                return Err(std::move(r).error());
            }
            out.*member = std::move(*r);
            return {};
        };
        keys_.push_back({std::string(key), std::string(key)});
        ++fields_;
        record_.field(key, presence, traced(key, std::move(read)));
        return *this;
    }

    // Wraps a field's reader so that a failure leaves its line and key in the context. The segment
    // is the key the field was declared with, even when the file used an alias.
    static FieldReader traced(std::string_view key, FieldReader read) {
        return [key = std::string(key), read = std::move(read)](T& out, const Value& v)
                   -> Result<void, DecodeError> {
            auto r = read(out, v);
            if (!r) {
                note_failure_at(v);
                note_failure_key(key);
            }
            return r;
        };
    }

    // Holds the actual field table; the members below repeat the part of it that the extra checks
    // in read need.
    json::Record<T> record_;
    // Every accepted key with the field it fills.
    std::vector<std::pair<std::string, std::string>> keys_;
    // Counts fields and not keys, because it is compared with the length of a positional array.
    std::size_t fields_ = 0;
};

// Ties a record type to its reader. Only the declaration is general, so each type needs its own
// specialization of the call operator, and one left out shows up as a link error. A specialization
// has to stand before the tables that use it, which is why the small records come first and
// WranglerConfig last.
template <class T>
struct ReadAs {
    Result<T, DecodeError> operator()(const Value& v) const;
};

// An object and not a function call, so that as<T> can be put into a field table as a reader and
// also be called directly, as parse_config does.
template <class T>
constexpr ReadAs<T> as{};

// The ready-made list reader for a record type; lists of plain texts use list_of(read_text)
// instead.
template <class T>
const auto list_as = list_of(ReadAs<T>{});

template <>
Result<D1Binding, DecodeError> ReadAs<D1Binding>::operator()(const Value& v) const {
    // The table is built on the first call and then shared by all threads, which works because
    // reading does not change it. The other readers below follow the same pattern. The alias
    // belongs to "remote" because it comes right after it.
    static const auto record = ConfigRecord<D1Binding>("D1Binding")
                                   .required("binding", &D1Binding::binding, read_text)
                                   .required("database_name", &D1Binding::database_name, read_text)
                                   .required("database_id", &D1Binding::database_id, read_text)
                                   .optional("preview_database_id", &D1Binding::preview_database_id, read_text)
                                   .optional("migrations_dir", &D1Binding::migrations_dir, read_text)
                                   .optional("remote", &D1Binding::remote, read_flag)
                                   .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<KvBinding, DecodeError> ReadAs<KvBinding>::operator()(const Value& v) const {
    static const auto record = ConfigRecord<KvBinding>("KvBinding")
                                   .required("binding", &KvBinding::binding, read_text)
                                   .required("id", &KvBinding::id, read_text)
                                   .optional("preview_id", &KvBinding::preview_id, read_text)
                                   .optional("remote", &KvBinding::remote, read_flag)
                                   .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<R2Binding, DecodeError> ReadAs<R2Binding>::operator()(const Value& v) const {
    static const auto record =
        ConfigRecord<R2Binding>("R2Binding")
            .required("binding", &R2Binding::binding, read_text)
            .required("bucket_name", &R2Binding::bucket_name, read_text)
            .optional("preview_bucket_name", &R2Binding::preview_bucket_name, read_text)
            .optional("jurisdiction", &R2Binding::jurisdiction, read_text)
            .optional("remote", &R2Binding::remote, read_flag)
            .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<AiBinding, DecodeError> ReadAs<AiBinding>::operator()(const Value& v) const {
    static const auto record = ConfigRecord<AiBinding>("AiBinding")
                                   .required("binding", &AiBinding::binding, read_text)
                                   .optional("remote", &AiBinding::remote, read_flag)
                                   .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<VectorizeBinding, DecodeError> ReadAs<VectorizeBinding>::operator()(const Value& v) const {
    static const auto record = ConfigRecord<VectorizeBinding>("VectorizeBinding")
                                   .required("binding", &VectorizeBinding::binding, read_text)
                                   .required("index_name", &VectorizeBinding::index_name, read_text)
                                   .optional("remote", &VectorizeBinding::remote, read_flag)
                                   .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<HyperdriveBinding, DecodeError> ReadAs<HyperdriveBinding>::operator()(const Value& v) const {
    // The key localConnectionString is in camel case, unlike its neighbours, and must match the
    // file's spelling exactly.
    static const auto record =
        ConfigRecord<HyperdriveBinding>("HyperdriveBinding")
            .required("binding", &HyperdriveBinding::binding, read_text)
            .required("id", &HyperdriveBinding::id, read_text)
            .optional("localConnectionString", &HyperdriveBinding::localConnectionString, read_text)
            .optional("remote", &HyperdriveBinding::remote, read_flag)
            .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<AnalyticsEngineBinding, DecodeError>
ReadAs<AnalyticsEngineBinding>::operator()(const Value& v) const {
    static const auto record = ConfigRecord<AnalyticsEngineBinding>("AnalyticsEngineBinding")
                                   .required("binding", &AnalyticsEngineBinding::binding, read_text)
                                   .optional("dataset", &AnalyticsEngineBinding::dataset, read_text)
                                   .optional("remote", &AnalyticsEngineBinding::remote, read_flag)
                                   .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<SecretsStoreBinding, DecodeError>
ReadAs<SecretsStoreBinding>::operator()(const Value& v) const {
    static const auto record =
        ConfigRecord<SecretsStoreBinding>("SecretsStoreBinding")
            .required("binding", &SecretsStoreBinding::binding, read_text)
            .required("store_id", &SecretsStoreBinding::store_id, read_text)
            .required("secret_name", &SecretsStoreBinding::secret_name, read_text)
            .optional("remote", &SecretsStoreBinding::remote, read_flag)
            .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<ServiceBinding, DecodeError> ReadAs<ServiceBinding>::operator()(const Value& v) const {
    static const auto record = ConfigRecord<ServiceBinding>("ServiceBinding")
                                   .required("binding", &ServiceBinding::binding, read_text)
                                   .required("service", &ServiceBinding::service, read_text)
                                   .optional("entrypoint", &ServiceBinding::entrypoint, read_text)
                                   .optional("remote", &ServiceBinding::remote, read_flag)
                                   .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<QueueProducer, DecodeError> ReadAs<QueueProducer>::operator()(const Value& v) const {
    static const auto record =
        ConfigRecord<QueueProducer>("QueueProducer")
            .required("binding", &QueueProducer::binding, read_text)
            .required("queue", &QueueProducer::queue, read_text)
            .optional("delivery_delay", &QueueProducer::delivery_delay, read_uint<std::uint32_t>)
            .optional("remote", &QueueProducer::remote, read_flag)
            .alias("experimental_remote");
    return record.read(v);
}

template <>
Result<QueueConsumer, DecodeError> ReadAs<QueueConsumer>::operator()(const Value& v) const {
    // Only the queue name is required. The numbers stay empty when left out, so code that uses
    // them can tell "not set" from 0.
    static const auto record =
        ConfigRecord<QueueConsumer>("QueueConsumer")
            .required("queue", &QueueConsumer::queue, read_text)
            .optional("max_batch_size", &QueueConsumer::max_batch_size, read_uint<std::uint32_t>)
            .optional("max_batch_timeout", &QueueConsumer::max_batch_timeout, read_uint<std::uint32_t>)
            .optional("max_retries", &QueueConsumer::max_retries, read_uint<std::uint32_t>)
            .optional("dead_letter_queue", &QueueConsumer::dead_letter_queue, read_text)
            .optional("max_concurrency", &QueueConsumer::max_concurrency, read_uint<std::uint32_t>)
            .optional("retry_delay", &QueueConsumer::retry_delay, read_uint<std::uint32_t>);
    return record.read(v);
}

template <>
Result<QueuesConfig, DecodeError> ReadAs<QueuesConfig>::operator()(const Value& v) const {
    // Either list may be missing and is then empty, so a file with only consumers is accepted.
    static const auto record =
        ConfigRecord<QueuesConfig>("QueuesConfig")
            .defaulted("producers", &QueuesConfig::producers, list_as<QueueProducer>)
            .defaulted("consumers", &QueuesConfig::consumers, list_as<QueueConsumer>);
    return record.read(v);
}

template <>
Result<DurableObjectBinding, DecodeError>
ReadAs<DurableObjectBinding>::operator()(const Value& v) const {
    static const auto record =
        ConfigRecord<DurableObjectBinding>("DurableObjectBinding")
            .required("name", &DurableObjectBinding::name, read_text)
            .required("class_name", &DurableObjectBinding::class_name, read_text)
            .optional("script_name", &DurableObjectBinding::script_name, read_text)
            .optional("environment", &DurableObjectBinding::environment, read_text);
    return record.read(v);
}

template <>
Result<DurableObjectsConfig, DecodeError>
ReadAs<DurableObjectsConfig>::operator()(const Value& v) const {
    static const auto record =
        ConfigRecord<DurableObjectsConfig>("DurableObjectsConfig")
            .defaulted("bindings", &DurableObjectsConfig::bindings, list_as<DurableObjectBinding>);
    return record.read(v);
}

template <>
Result<WorkflowBinding, DecodeError> ReadAs<WorkflowBinding>::operator()(const Value& v) const {
    static const auto record = ConfigRecord<WorkflowBinding>("WorkflowBinding")
                                   .required("name", &WorkflowBinding::name, read_text)
                                   .required("binding", &WorkflowBinding::binding, read_text)
                                   .required("class_name", &WorkflowBinding::class_name, read_text)
                                   .optional("script_name", &WorkflowBinding::script_name, read_text);
    return record.read(v);
}

template <>
Result<BuildConfig, DecodeError> ReadAs<BuildConfig>::operator()(const Value& v) const {
    static const auto record = ConfigRecord<BuildConfig>("BuildConfig")
                                   .optional("command", &BuildConfig::command, read_text)
                                   .optional("cwd", &BuildConfig::cwd, read_text)
                                   .optional("watch_dir", &BuildConfig::watch_dir, read_text);
    return record.read(v);
}

template <>
Result<DevConfig, DecodeError> ReadAs<DevConfig>::operator()(const Value& v) const {
    static const auto record =
        ConfigRecord<DevConfig>("DevConfig")
            .optional("ip", &DevConfig::ip, read_text)
            .optional("port", &DevConfig::port, read_uint<std::uint16_t>)
            .optional("local_protocol", &DevConfig::local_protocol, read_text)
            .optional("upstream_protocol", &DevConfig::upstream_protocol, read_text);
    return record.read(v);
}

template <>
Result<ObservabilityConfig, DecodeError> ReadAs<ObservabilityConfig>::operator()(const Value& v) const {
    // The contents of logs and traces are not modelled: they are kept as JSON text, so new
    // settings inside them need no change here.
    static const auto record =
        ConfigRecord<ObservabilityConfig>("ObservabilityConfig")
            .optional("enabled", &ObservabilityConfig::enabled, read_flag)
            .optional("head_sampling_rate", &ObservabilityConfig::head_sampling_rate, read_float)
            .optional("logs", &ObservabilityConfig::logs, read_free_form)
            .optional("traces", &ObservabilityConfig::traces, read_free_form);
    return record.read(v);
}

template <>
Result<TriggersConfig, DecodeError> ReadAs<TriggersConfig>::operator()(const Value& v) const {
    // The schedules are taken as text; their cron syntax is not examined here.
    static const auto record = ConfigRecord<TriggersConfig>("TriggersConfig")
                                   .defaulted("crons", &TriggersConfig::crons, list_of(read_text));
    return record.read(v);
}

template <>
Result<LimitsConfig, DecodeError> ReadAs<LimitsConfig>::operator()(const Value& v) const {
    static const auto record = ConfigRecord<LimitsConfig>("LimitsConfig")
                                   .optional("cpu_ms", &LimitsConfig::cpu_ms, read_uint<std::uint32_t>);
    return record.read(v);
}

template <>
Result<Route, DecodeError> ReadAs<Route>::operator()(const Value& v) const {
    // The table for the object form of a route. Its messages do not reach the user, because any
    // failure in it is replaced below.
    static const auto detailed = ConfigRecord<Route::Detailed>("Detailed")
                                     .required("pattern", &Route::Detailed::pattern, read_text)
                                     .optional("zone_name", &Route::Detailed::zone_name, read_text)
                                     .optional("zone_id", &Route::Detailed::zone_id, read_text);
    // A string is taken as a pattern at once. Every other type, dates included, goes to the object
    // form and gets the common message if it does not fit.
    if (v.is_string()) {
        return Route{Route::Pattern{v.get<std::string>()}};
    }
    // The reason inside the record form is not kept, nor where it lay.
    std::vector<std::string> path;
    // Kept so that the segments added while trying the object form can be taken back.
    if (t_context != nullptr) {
        path = t_context->failure_path;
    }
    auto r = detailed.read(v);
    if (!r) {
        if (t_context != nullptr) {
            t_context->failure_path = std::move(path);
            // Clearing the line lets the caller note that of the route itself. A second route
            // without a pattern is then reported for the key "routes[1]", with the line of that
            // element and not of something inside it.
            t_context->failure_line.reset();
        }
        return Err(DecodeError::custom("data did not match any variant of untagged enum Route"));
    }
    return Route{std::move(*r)};
}

template <>
Result<EnvironmentConfig, DecodeError> ReadAs<EnvironmentConfig>::operator()(const Value& v) const {
    using E = EnvironmentConfig;
    // Unlike the top-level table, every field here is optional, lists included. Code that combines
    // the two can therefore tell an environment that does not mention a list (no value) from one
    // that sets it to [] (an empty list). There is no "env" key, so this table takes no nested
    // environments.
    static const auto record =
        ConfigRecord<E>("EnvironmentConfig")
            .optional("name", &E::name, read_text)
            .optional("main", &E::main, read_text)
            .optional("compatibility_date", &E::compatibility_date, read_text)
            .optional("compatibility_flags", &E::compatibility_flags, list_of(read_text))
            .optional("account_id", &E::account_id, read_text)
            .optional("workers_dev", &E::workers_dev, read_flag)
            .optional("pages_build_output_dir", &E::pages_build_output_dir, read_text)
            .optional("d1_databases", &E::d1_databases, list_as<D1Binding>)
            .optional("kv_namespaces", &E::kv_namespaces, list_as<KvBinding>)
            .optional("r2_buckets", &E::r2_buckets, list_as<R2Binding>)
            .optional("durable_objects", &E::durable_objects, as<DurableObjectsConfig>)
            .optional("queues", &E::queues, as<QueuesConfig>)
            .optional("services", &E::services, list_as<ServiceBinding>)
            .optional("ai", &E::ai, as<AiBinding>)
            .optional("vectorize", &E::vectorize, list_as<VectorizeBinding>)
            .optional("hyperdrive", &E::hyperdrive, list_as<HyperdriveBinding>)
            .optional("analytics_engine_datasets", &E::analytics_engine_datasets,
                      list_as<AnalyticsEngineBinding>)
            .optional("secrets_store_secrets", &E::secrets_store_secrets, list_as<SecretsStoreBinding>)
            .optional("workflows", &E::workflows, list_as<WorkflowBinding>)
            .optional("vars", &E::vars, names_to(read_text))
            .optional("route", &E::route, as<Route>)
            .optional("routes", &E::routes, list_as<Route>)
            .optional("triggers", &E::triggers, as<TriggersConfig>)
            .optional("build", &E::build, as<BuildConfig>)
            .optional("dev", &E::dev, as<DevConfig>)
            .optional("observability", &E::observability, as<ObservabilityConfig>)
            .optional("limits", &E::limits, as<LimitsConfig>);
    return record.read(v);
}

template <>
Result<WranglerConfig, DecodeError> ReadAs<WranglerConfig>::operator()(const Value& v) const {
    using W = WranglerConfig;
    // Only name and compatibility_date are required. Lists are defaulted here, so a missing one is
    // empty while an explicit null is refused by the list reader; the optional fields take null as
    // absent. A field added for both levels must also go into the EnvironmentConfig table above.
    static const auto record =
        ConfigRecord<W>("WranglerConfig")
            .required("name", &W::name, read_text)
            .optional("main", &W::main, read_text)
            .required("compatibility_date", &W::compatibility_date, read_text)
            .defaulted("compatibility_flags", &W::compatibility_flags, list_of(read_text))
            .optional("account_id", &W::account_id, read_text)
            .optional("workers_dev", &W::workers_dev, read_flag)
            .optional("pages_build_output_dir", &W::pages_build_output_dir, read_text)
            .defaulted("d1_databases", &W::d1_databases, list_as<D1Binding>)
            .defaulted("kv_namespaces", &W::kv_namespaces, list_as<KvBinding>)
            .defaulted("r2_buckets", &W::r2_buckets, list_as<R2Binding>)
            .optional("durable_objects", &W::durable_objects, as<DurableObjectsConfig>)
            .optional("queues", &W::queues, as<QueuesConfig>)
            .defaulted("services", &W::services, list_as<ServiceBinding>)
            .optional("ai", &W::ai, as<AiBinding>)
            .defaulted("vectorize", &W::vectorize, list_as<VectorizeBinding>)
            .defaulted("hyperdrive", &W::hyperdrive, list_as<HyperdriveBinding>)
            .defaulted("analytics_engine_datasets", &W::analytics_engine_datasets,
                       list_as<AnalyticsEngineBinding>)
            .defaulted("secrets_store_secrets", &W::secrets_store_secrets, list_as<SecretsStoreBinding>)
            .defaulted("workflows", &W::workflows, list_as<WorkflowBinding>)
            .optional("vars", &W::vars, names_to(read_text))
            .optional("triggers", &W::triggers, as<TriggersConfig>)
            .optional("build", &W::build, as<BuildConfig>)
            .optional("dev", &W::dev, as<DevConfig>)
            .optional("observability", &W::observability, as<ObservabilityConfig>)
            .optional("limits", &W::limits, as<LimitsConfig>)
            .optional("route", &W::route, as<Route>)
            .defaulted("routes", &W::routes, list_as<Route>)
            .defaulted("env", &W::env, names_to(as<EnvironmentConfig>));
    return record.read(v);
}

// ---------------------------------------------------------------------------
// TOML to the generic value

std::string datetime_text(const toml::node& node) {
    // Uses the TOML library's own stream output, so the text is in its normal form and may differ
    // in detail from what the file had. Any other kind of node gives an empty text.
    std::ostringstream out;
    if (const auto* d = node.as_date()) {
        out << d->get();
    } else if (const auto* t = node.as_time()) {
        out << t->get();
    } else if (const auto* dt = node.as_date_time()) {
        out << dt->get();
    }
    return out.str();
}

Value from_toml(const toml::node& node, ReadContext* context);

// Must be called once the value is at its final address, since that address is the key. Without a
// context nothing is recorded, which is how the removed-key scan calls the conversion.
void note_line(Value& value, const toml::node& node, ReadContext* context) {
    if (context != nullptr) {
        context->lines[&value] = node.source().begin.line;
    }
}

Value from_toml(const toml::node& node, ReadContext* context) {
    switch (node.type()) {
    case toml::node_type::table: {
        Value out = Value::object();
        for (const auto& [key, child] : *node.as_table()) {
            // The reference stays good while further keys are added, because the object is a
            // sorted map whose entries do not move. The line noted for it below depends on that.
            auto& slot = out[std::string(key.str())];
            slot = from_toml(child, context);
            note_line(slot, child, context);
        }
        return out;
    }
    case toml::node_type::array: {
        Value out = Value::array();
        const auto& array = *node.as_array();
        for (const auto& child : array) {
            // Growing the array moves its elements, but not what lies inside a nested table or
            // array. Lines noted by the deeper calls therefore stay valid, and only the direct
            // elements have to wait.
            out.push_back(from_toml(child, context));
        }
        // Elements are noted once the array no longer moves them.
        for (std::size_t i = 0; i < array.size(); ++i) {
            note_line(out[i], array[i], context);
        }
        return out;
    }
    case toml::node_type::string:
        return Value(std::string(node.as_string()->get()));
    case toml::node_type::integer:
        return Value(node.as_integer()->get());
    case toml::node_type::floating_point:
        return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
        return Value(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
        const std::string text = datetime_text(node);
        // The text travels as bytes so that no reader for strings, numbers or flags accepts it;
        // only plain_json turns it back into a string.
        return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kTomlDateTime);
    }
    case toml::node_type::none:
        break;
    }
    return Value(nullptr);
}

// The TOML reader's message with its position.
Result<Value, std::string> parse_toml(std::string_view text, ReadContext* context) {
    try {
        // The table is needed only for the conversion: the generic value owns copies of all texts
        // and the lines are plain numbers, so nothing refers to it afterwards.
        toml::table table = toml::parse(text);
        return from_toml(table, context);
    } catch (const toml::parse_error& e) {
        return Err(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                               e.source().begin.column));
    }
}

// The record reader's message, with the key path to the failing value and,
// in TOML, its line.
std::string describe(const DecodeError& error, const ReadContext& context) {
    // Puts together up to three parts: the reader's message, the key path if one was gathered, and
    // the line if one is known. A failure at the top of the document has no path, and a JSON
    // failure has no line.
    std::string out = error.display();
    if (!context.failure_path.empty()) {
        std::string path;
        // Walks from the outermost segment inwards. The segments "database_id", "[1]",
        // "d1_databases" become "d1_databases[1].database_id": a dot goes before a name that is
        // not the first, and none before an index.
        for (auto it = context.failure_path.rbegin(); it != context.failure_path.rend(); ++it) {
            if (!path.empty() && !it->starts_with("[")) {
                path += '.';
            }
            path += *it;
        }
        out += fmt::format(" for key `{}`", path);
    }
    if (context.failure_line) {
        out += fmt::format(" at line {}", *context.failure_line);
    }
    return out;
}

} // namespace

namespace {

// One removed key with the advice shown for it.
struct RemovedKeyHint {
    std::string_view key;
    std::string_view hint;
};

// Within one table, findings are reported in this order, whatever their order in the file.
constexpr RemovedKeyHint kRemovedKeys[] = {
    {"node_compat", "use `compatibility_flags = [\"nodejs_compat\"]`"},
    {"legacy_assets", "use `assets`"},
    {"usage_model", "remove it \u2014 usage model is account-level now"},
};

// Looks only at direct members of the table, and at their presence and not their value, so a key
// set to null or false is reported as well. An empty env stands for the top level.
void collect_removed_keys(const Value& table, const std::optional<std::string>& env,
                          std::vector<RemovedConfigKey>& out) {
    for (const auto& removed : kRemovedKeys) {
        if (table.contains(removed.key)) {
            out.push_back(RemovedConfigKey{env, std::string(removed.key), std::string(removed.hint)});
        }
    }
}

} // namespace

// Works on the generic value and not on a parsed WranglerConfig, so it also gives its hints for a
// file that the record tables refuse. The top level is reported first, then the environments.
std::vector<RemovedConfigKey> removed_wrangler_4_keys(std::string_view text, bool is_json) {
    Value document;
    if (is_json) {
        auto parsed = json::parse(jsonc::strip_json_comments(text));
        // A text that cannot be parsed gives no findings and no error, so an empty result does not
        // mean that the file is valid.
        if (!parsed) {
            return {};
        }
        document = std::move(*parsed);
    } else {
        // No context is passed, because the findings carry no line numbers.
        auto parsed = parse_toml(text, nullptr);
        if (!parsed) {
            return {};
        }
        document = std::move(*parsed);
    }
    if (!document.is_object()) {
        return {};
    }
    std::vector<RemovedConfigKey> out;
    collect_removed_keys(document, std::nullopt, out);
    // Objects keep their keys in ascending byte order, the order environments
    // are reported in.
    if (auto env = document.find("env"); env != document.end() && env->is_object()) {
        for (auto it = env->begin(); it != env->end(); ++it) {
            // An environment that is not an object is skipped here; refusing it is the work of the
            // record tables.
            if (it.value().is_object()) {
                collect_removed_keys(it.value(), it.key(), out);
            }
        }
    }
    return out;
}

namespace {

// Runs in three steps, each of which needs the one before: text to generic value, generic value to
// record, then the checks on the contents. The first failure ends it. Errors of the first two
// steps carry the format, those of the last are validation errors.
Result<WranglerConfig, ConfigError> parse_config(const std::string& content, ConfigFormat format) {
    ReadContext context;
    Value document;
    // Lives beside the context because the context only points to it; it must last until the
    // tables have been read.
    json::RepeatedKeys repeated;
    if (format == ConfigFormat::Json) {
        auto parsed = json::parse_noting_repeats(jsonc::strip_json_comments(content));
        if (!parsed) {
            return Err(ConfigError::json_parse_error(parsed.error().display()));
        }
        // Moving the value keeps its objects where the notes found them.
        document = std::move(parsed->value);
        repeated = std::move(parsed->repeated);
        context.repeated = &repeated;
    } else {
        // Has to be set before the read below, where ConfigRecord uses it to decide about surplus
        // elements.
        context.toml = true;
        auto parsed = parse_toml(content, &context);
        if (!parsed) {
            return Err(ConfigError::toml_parse_error(std::move(parsed).error()));
        }
        document = std::move(*parsed);
    }
    // The lambda limits the scope to the read itself. The thread's pointer is put back before the
    // error is described, and the context, still alive here, is handed to describe directly.
    auto config = [&] {
        const ContextScope scope(context);
        return as<WranglerConfig>(document);
    }();
    if (!config) {
        // Must come after the read has fully returned, as the outer levels add their keys last.
        auto message = describe(config.error(), context);
        return Err(format == ConfigFormat::Json ? ConfigError::json_parse_error(std::move(message))
                                                : ConfigError::toml_parse_error(std::move(message)));
    }
    // A missing name has already failed as a required field, so this catches only one that is
    // present but empty.
    if (config->name.empty()) {
        return Err(ConfigError::validation_error("name must not be empty"));
    }
    // The reader took the date as any text, so its form is checked here. Only the top-level date
    // is looked at; the date of an environment stays the text that was read.
    if (!parse_calendar_date(config->compatibility_date)) {
        return Err(ConfigError::validation_error(fmt::format(
            "compatibility_date '{}' must be a valid YYYY-MM-DD date", config->compatibility_date)));
    }
    return std::move(*config);
}

} // namespace

Result<WranglerConfig, ConfigError> WranglerConfigFile::parse() const {
    // The file is the user's, and any shape of it must come back as its
    // error: an exception from the libraries underneath would end whichever
    // task was reading it (the daemon's boot among them).
    try {
        return parse_config(content, format);
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so this handler must stay before the next one;
        // otherwise running out of memory would be reported as a mistake in the file.
        throw;
    } catch (const std::exception& e) {
        // Keeps the error kind that fits the format, so callers treat it like an ordinary parse
        // failure. The text is the exception's own, without key path or line.
        return Err(format == ConfigFormat::Json ? ConfigError::json_parse_error(e.what())
                                                : ConfigError::toml_parse_error(e.what()));
    }
}

} // namespace tolvex::wrangler
