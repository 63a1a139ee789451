#pragma once

// The log entry: one line of output the system collected (a child program's
// stdout or stderr, the daemon's own messages, the helper's log, a browser
// page), with its origin, level and any structured meaning recognised in it.
//
// JSON forms (all carry the same values):
//   to_json_line()    one compact object, the eleven keys in declaration
//                     order, absent optional values as null: the form of
//                     every line of a unit log file and snapshot file.
//   to_json_pretty()  the same object, two-space layout.
//   to_json_value()   a generic value (keys sorted by bytes): the form inside
//                     daemon responses and live "logs.entry" notifications.
//   json::write<J>(entry) / to_json<J>(entry) for either JSON type.
// Reading (from_json_line / from_json_value / json::read<LogEntry>) accepts
// the keys in any order, skips unknown keys, refuses a repeated known key,
// and defaults a missing `id` (fresh v4), `origin` (Process) and `level`
// (Info). Only LogOrigin tolerates unknown names (as Unknown); every other
// unknown enumeration name fails the whole entry.
//
// Entries are plain values: copying one copies all of its text, context and
// rows. Nothing in this header blocks or needs a runtime.

#include "core/base/error.hpp"
#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::json {
// Defined in core/base/json.hpp; declared here so that this header stays light.
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::logs {

// ---------------------------------------------------------------------------
// Enumerations (declaration order is significant: LogLevel compares by it)

// Lowest to highest severity.
enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Fatal };

enum class LogStream : std::uint8_t { Stdout, Stderr };

// Who produced a line. Reading maps any name but the first seven to Unknown.
enum class LogOrigin : std::uint8_t { Tolvex, Process, Caddy, Dns, Service, Helper, Browser, Unknown };

enum class Framework : std::uint8_t { Wrangler, Vite, NextJs, Astro, SvelteKit, Remix, Nuxt };

enum class HttpMethod : std::uint8_t { Get, Post, Put, Patch, Delete, Head, Options };

// The written names ("Trace", "Stdout", "NextJs", "Get", ...).
std::string_view variant_name(LogLevel v) noexcept;
std::string_view variant_name(LogStream v) noexcept;
std::string_view variant_name(LogOrigin v) noexcept;
std::string_view variant_name(Framework v) noexcept;
std::string_view variant_name(HttpMethod v) noexcept;

// Exact, case-sensitive name lookups; nullopt for a name that is not one of
// the variants (for LogOrigin: nullopt only for a name outside the eight).
std::optional<LogLevel> parse_log_level(std::string_view name) noexcept;
std::optional<LogStream> parse_log_stream(std::string_view name) noexcept;
std::optional<Framework> parse_framework(std::string_view name) noexcept;
std::optional<HttpMethod> parse_http_method(std::string_view name) noexcept;

// ---------------------------------------------------------------------------
// An owned JSON value that keeps nlohmann out of this header: `details` and
// `fields` of a context may hold any JSON. Copies are deep; a default one is
// JSON null.
class JsonPayload {
public:
    JsonPayload();
    explicit JsonPayload(json::Value value);
    JsonPayload(const JsonPayload& other);
    JsonPayload(JsonPayload&& other) noexcept;
    JsonPayload& operator=(const JsonPayload& other);
    JsonPayload& operator=(JsonPayload&& other) noexcept;
    ~JsonPayload();

    const json::Value& value() const;

    friend bool operator==(const JsonPayload& a, const JsonPayload& b);

private:
    std::unique_ptr<json::Value> value_; // never null
};

// ---------------------------------------------------------------------------
// Worker bindings table rows

// How a dev server provides a binding. Written "Local", "NotConnected" or
// {"NotSupported": {"reason": text|null}}.
struct BindingMode {
    enum class Kind : std::uint8_t { Local, NotSupported, NotConnected };

    Kind kind = Kind::Local;
    // Only for NotSupported: the dev server's explanation, when it gave one.
    std::optional<std::string> reason;

    static BindingMode local() { return {Kind::Local, std::nullopt}; }
    static BindingMode not_supported(std::optional<std::string> reason) {
        return {Kind::NotSupported, std::move(reason)};
    }
    static BindingMode not_connected() { return {Kind::NotConnected, std::nullopt}; }

    friend bool operator==(const BindingMode&, const BindingMode&) = default;
};

// What kind of binding a row is. The thirteen named kinds are written as
// their names; Other as {"Other": text}.
struct BindingTypeTag {
    enum class Kind : std::uint8_t {
        DurableObject,
        Workflow,
        KvNamespace,
        Queue,
        D1Database,
        VectorizeIndex,
        R2Bucket,
        SecretsStoreSecret,
        ServiceBinding,
        AnalyticsEngineDataset,
        EnvironmentVariable,
        Ai,
        Hyperdrive,
        Other,
    };

    Kind kind = Kind::Other;
    // Only for Other: the binding type as the dev server printed it.
    std::string other;

    static BindingTypeTag named(Kind kind) { return {kind, {}}; }
    static BindingTypeTag other_type(std::string text) { return {Kind::Other, std::move(text)}; }

    // The name of a named kind ("KvNamespace"); "Other" for Other.
    static std::string_view kind_name(Kind kind) noexcept;

    friend bool operator==(const BindingTypeTag&, const BindingTypeTag&) = default;
};

struct BindingRow {
    std::string env_var;
    std::string resource;
    BindingMode mode;
    BindingTypeTag binding_type;

    friend bool operator==(const BindingRow&, const BindingRow&) = default;
};

// ---------------------------------------------------------------------------
// Structured context: written as {"<Variant>": {fields in order}}.
struct LogContext {
    struct LifecycleEvent {
        std::string event;
        JsonPayload details;
        friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
    };
    struct StructuredError {
        std::string kind;
        JsonPayload fields;
        friend bool operator==(const StructuredError&, const StructuredError&) = default;
    };
    struct Progress {
        std::string phase;
        // A non-finite percent is written as null (which no reader accepts).
        float percent = 0.0F;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    struct WranglerBindings {
        std::vector<BindingRow> rows;
        friend bool operator==(const WranglerBindings&, const WranglerBindings&) = default;
    };
    struct HttpRequest {
        HttpMethod method = HttpMethod::Get;
        std::string path;
        std::uint16_t status = 0;
        std::optional<std::uint32_t> duration_ms;
        friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
    };
    struct QueueDelivery {
        std::string queue;
        std::uint32_t acked = 0;
        std::uint32_t total = 0;
        std::optional<std::uint32_t> duration_ms;
        friend bool operator==(const QueueDelivery&, const QueueDelivery&) = default;
    };

    using Variant = std::variant<LifecycleEvent, StructuredError, Progress, WranglerBindings,
                                 HttpRequest, QueueDelivery>;
    Variant value;

    // The variant name, which is also the context's kind for filters
    // ("LifecycleEvent", "HttpRequest", ...).
    std::string_view kind() const noexcept;

    friend bool operator==(const LogContext&, const LogContext&) = default;
};

// ---------------------------------------------------------------------------
// The entry

struct LogEntry {
    Uuid id;
    UtcTime timestamp;
    std::optional<Uuid> project_id;
    std::optional<std::string> project_name;
    LogStream stream = LogStream::Stdout;
    LogOrigin origin = LogOrigin::Process;
    LogLevel level = LogLevel::Info;
    std::optional<LogContext> context;
    std::string message;
    std::optional<std::uint32_t> repeat_count;
    std::optional<Framework> framework;

    // A unit's line: a fresh v7 id, the current UTC time, the unit's id and
    // name; no context, repeat count or framework. The message is kept as
    // given (escape stripping and redaction are the producer's steps).
    static LogEntry make(LogLevel level, Uuid unit_id, std::string unit_name, LogStream stream,
                         LogOrigin origin, std::string message);

    // A line that belongs to no unit: as make(), without project id and name.
    static LogEntry infra(LogLevel level, LogStream stream, LogOrigin origin,
                          std::string message);

    // One compact JSON object, keys in declaration order, no trailing newline.
    std::string to_json_line() const;
    // Appends to_json_line() to `out` (the log writer's buffer), no newline.
    void append_json_line(std::string& out) const;
    // The same object in two-space layout.
    std::string to_json_pretty() const;
    // The generic (sorted-key) value.
    json::Value to_json_value() const;

    // Reads one JSON text (a line of a log or snapshot file). A syntax error
    // gives the parser's message; a repeated known key "duplicate field `x`".
    static Result<LogEntry, json::DecodeError> from_json_line(std::string_view line);
    // Reads an already parsed value (an element of a response or notification).
    static Result<LogEntry, json::DecodeError> from_json_value(const json::Value& value);

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// JSON hooks found by argument-dependent lookup (json::read<T>, json::write<J>).
// to_json is instantiated for json::Value and json::OrderedValue only.
Result<LogEntry, json::DecodeError> decode_json(const json::Value& value, json::Tag<LogEntry>);
Result<LogContext, json::DecodeError> decode_json(const json::Value& value, json::Tag<LogContext>);
Result<BindingRow, json::DecodeError> decode_json(const json::Value& value, json::Tag<BindingRow>);
Result<BindingMode, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<BindingMode>);
Result<BindingTypeTag, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<BindingTypeTag>);
Result<LogLevel, json::DecodeError> decode_json(const json::Value& value, json::Tag<LogLevel>);
Result<LogStream, json::DecodeError> decode_json(const json::Value& value, json::Tag<LogStream>);
Result<LogOrigin, json::DecodeError> decode_json(const json::Value& value, json::Tag<LogOrigin>);
Result<Framework, json::DecodeError> decode_json(const json::Value& value, json::Tag<Framework>);
Result<HttpMethod, json::DecodeError> decode_json(const json::Value& value, json::Tag<HttpMethod>);

template <class J>
J to_json(const LogEntry& entry);
template <class J>
J to_json(const LogContext& context);
template <class J>
J to_json(const BindingRow& row);
template <class J>
J to_json(const BindingMode& mode);
template <class J>
J to_json(const BindingTypeTag& tag);
template <class J>
J to_json(const LogLevel& v);
template <class J>
J to_json(const LogStream& v);
template <class J>
J to_json(const LogOrigin& v);
template <class J>
J to_json(const Framework& v);
template <class J>
J to_json(const HttpMethod& v);

#define TOLVEX_LOGS_EXTERN_TO_JSON(T)                                                  \
    extern template json::Value to_json<json::Value>(const T&);                       \
    extern template json::OrderedValue to_json<json::OrderedValue>(const T&);
TOLVEX_LOGS_EXTERN_TO_JSON(LogEntry)
TOLVEX_LOGS_EXTERN_TO_JSON(LogContext)
TOLVEX_LOGS_EXTERN_TO_JSON(BindingRow)
TOLVEX_LOGS_EXTERN_TO_JSON(BindingMode)
TOLVEX_LOGS_EXTERN_TO_JSON(BindingTypeTag)
TOLVEX_LOGS_EXTERN_TO_JSON(LogLevel)
TOLVEX_LOGS_EXTERN_TO_JSON(LogStream)
TOLVEX_LOGS_EXTERN_TO_JSON(LogOrigin)
TOLVEX_LOGS_EXTERN_TO_JSON(Framework)
TOLVEX_LOGS_EXTERN_TO_JSON(HttpMethod)
#undef TOLVEX_LOGS_EXTERN_TO_JSON

// ---------------------------------------------------------------------------
// The error of storing and reading logs. Displays "log I/O error: {}" or
// "log serialization error: {}" with the wrapped error's text; the wrapped
// error is also its cause.
class LogError {
public:
    enum class Kind : std::uint8_t { IoError, SerializationError };

    static LogError io(IoError source) { return LogError(Kind::IoError, AnyError(std::move(source))); }
    static LogError serialization(AnyError source) {
        return LogError(Kind::SerializationError, std::move(source));
    }

    Kind kind() const { return kind_; }
    std::string display() const {
        return (kind_ == Kind::IoError ? "log I/O error: " : "log serialization error: ") +
               source_.display();
    }
    const AnyError* cause() const { return &source_; }

private:
    LogError(Kind kind, AnyError source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    AnyError source_;
};

// ---------------------------------------------------------------------------
// Borrowed-or-owned text: the result of the no-copy fast paths (strip_ansi,
// redact_secrets). A borrowed one refers to the caller's text, which must
// outlive it.
class CowText {
public:
    static CowText borrowed(std::string_view text) { return CowText(text); }
    static CowText owned(std::string text) { return CowText(std::move(text)); }

    bool is_borrowed() const noexcept { return !is_owned_; }
    std::string_view view() const noexcept {
        return is_owned_ ? std::string_view(owned_) : borrowed_;
    }
    // The text as an owned string (a copy when borrowed).
    std::string into_owned() && {
        return is_owned_ ? std::move(owned_) : std::string(borrowed_);
    }

private:
    explicit CowText(std::string_view text) : borrowed_(text) {}
    explicit CowText(std::string text) : owned_(std::move(text)), is_owned_(true) {}

    std::string_view borrowed_;
    std::string owned_;
    bool is_owned_ = false;
};

// Removes terminal escape sequences with a VT500-series parser: keeps
// printable characters and the line feeds outside DCS/OSC/SOS/PM/APC strings,
// drops escape sequences, control sequences and strings (an unterminated one
// at the end included) and every other C0 control and DEL (tab and carriage
// return too). Bytes that are not valid UTF-8 afterwards become U+FFFD.
// A text without ESC (0x1B) comes back borrowed, tabs and carriage returns
// untouched: one scan, no allocation.
CowText strip_ansi(std::string_view text);
// The same for an owned text: without ESC the very string given is returned.
std::string strip_ansi_owned(std::string text);

} // namespace tolvex::logs
