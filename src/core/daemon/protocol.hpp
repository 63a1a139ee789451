#pragma once

// The wire between clients and the daemon: JSON-RPC 2.0, one compact JSON
// object per line ("\n" after each), over the Unix stream socket
// `tolvex.sock` in the data directory.
//
//   RpcRequest       {"jsonrpc","method","params","id","protocol_version"}
//   RpcResponse      {"jsonrpc","id","result"|"error"}
//   RpcError         {"code","message","data"?}
//   RpcNotification  {"jsonrpc","method","params"}   (daemon to client only)
//   ServerInfo       {"protocol_version","daemon_version","pid"}
//
// Records are written in exactly that field order (to_line), read through the
// strict JSON layer (keys a record does not define are skipped). A long
// running method sends progress notifications named "{method}.progress" with
// params {"message": text} before its one response; ProgressMethod::classify
// tells a caller what a received line is.
//
// LineFramer cuts a byte stream into lines (the client's reading of
// replies; the daemon reads its request lines within their 8 MiB bound
// through server/stream.hpp); check_request applies the daemon's request
// checks in their fixed order and builds the refusal of the first one that
// fails.
//
// Everything here is plain values and pure functions: no I/O, no state,
// safe on any thread.

#include "core/base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::daemon {

// The protocol this build speaks. Requests carry it, the daemon compares it,
// ServerInfo reports it.
inline constexpr std::uint32_t PROTOCOL_VERSION = 39;

// The only "jsonrpc" value this system writes or accepts.
inline constexpr std::string_view kJsonRpcVersion = "2.0";

// The longest request line the daemon reads, its line feed included.
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024 * 1024;

// Protocol-level error codes. Unit-failure and application-error codes travel
// in the same `code` field.
inline constexpr std::int32_t kCodeGeneric = -32000;
inline constexpr std::int32_t kCodeInvalidParams = -32602;
inline constexpr std::int32_t kCodeMethodNotFound = -32601;
inline constexpr std::int32_t kCodeUntrustedPeer = -32056;
inline constexpr std::int32_t kCodeProtocolMismatch = -32057;
inline constexpr std::int32_t kCodeLineTooLong = -32058;

// ---------------------------------------------------------------------------
// Records

// One request line.
struct RpcRequest {
    std::string jsonrpc;
    std::string method;
    // Always written; null when the caller has none. Read as null when absent.
    json::Value params;
    std::uint64_t id = 0;
    // Read as 0 when absent.
    std::uint32_t protocol_version = 0;

    // jsonrpc "2.0", protocol_version PROTOCOL_VERSION.
    static RpcRequest make(std::uint64_t id, std::string method, json::Value params);

    // True exactly when `jsonrpc` is the three bytes "2.0".
    bool has_supported_jsonrpc_version() const noexcept;

    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// The error object of a response: {"code", "message", "data"}, where "data"
// is written only when present (absent or null when read: none).
struct RpcError {
    std::int32_t code = 0;
    std::string message;
    // Structured detail; for a unit failure the failure record and the
    // daemon's log path.
    std::optional<json::Value> data;

    friend bool operator==(const RpcError&, const RpcError&) = default;
};

// One reply line. Built by the constructors below it carries a result or an
// error, never both; a line read from a peer may carry either, both or none.
struct RpcResponse {
    std::string jsonrpc;
    // Written as null when none (the request's id was unreadable).
    std::optional<std::uint64_t> id;
    // Written only when present; a present null is written as null. Reading
    // null gives none.
    std::optional<json::Value> result;
    std::optional<RpcError> error;

    // A success whose result is null.
    static RpcResponse ok(std::uint64_t id);
    static RpcResponse success(std::uint64_t id, json::Value result);
    // An error without data. (The wire field is `error`, so the constructor
    // has a longer name.)
    static RpcResponse error_response(std::uint64_t id, std::int32_t code, std::string message);
    // An error answering a line whose id could not be read: the id is null.
    static RpcResponse parse_error(std::int32_t code, std::string message);

    friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

// A line without an id, sent only by the daemon.
struct RpcNotification {
    // Read as "" when absent.
    std::string jsonrpc;
    std::string method;
    // Always written; null when absent on read.
    json::Value params;

    static RpcNotification make(std::string method, json::Value params);

    friend bool operator==(const RpcNotification&, const RpcNotification&) = default;
};

// The answer to `server_info`, by which clients detect a daemon of another
// protocol version. All three fields are required when read.
struct ServerInfo {
    std::uint32_t protocol_version = 0;
    std::string daemon_version;
    std::uint32_t pid = 0;

    friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// Readers: "struct RpcRequest", "struct RpcResponse", "struct RpcError",
// "struct RpcNotification", "struct ServerInfo" in their messages.
Result<RpcRequest, json::DecodeError> decode_json(const json::Value& value, json::Tag<RpcRequest>);
Result<RpcResponse, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<RpcResponse>);
Result<RpcError, json::DecodeError> decode_json(const json::Value& value, json::Tag<RpcError>);
Result<RpcNotification, json::DecodeError> decode_json(const json::Value& value,
                                                       json::Tag<RpcNotification>);
Result<ServerInfo, json::DecodeError> decode_json(const json::Value& value, json::Tag<ServerInfo>);

// Writers, fields in declaration order for OrderedValue.
template <json::JsonType J>
J to_json(const RpcRequest& request);
template <json::JsonType J>
J to_json(const RpcResponse& response);
template <json::JsonType J>
J to_json(const RpcError& error);
template <json::JsonType J>
J to_json(const RpcNotification& notification);
template <json::JsonType J>
J to_json(const ServerInfo& info);

// The record as one compact line of JSON in declaration order, without the
// line feed that framing appends. Never fails (invalid UTF-8 in texts is
// replaced).
std::string to_line(const RpcRequest& request);
std::string to_line(const RpcResponse& response);
std::string to_line(const RpcNotification& notification);

// Protocol lines are records all the way down: a key named twice in any
// object of a line makes the line unreadable ("duplicate field `{key}`")
// rather than letting the last one win.
inline constexpr json::ParseOptions kLineParseOptions{json::Duplicates::Reject};

// Reads a record from the text of one line (already trimmed or not): the
// parser's message for text that is not JSON or repeats a key, the reader's
// message otherwise.
template <class T>
Result<T, json::DecodeError> parse_line(std::string_view line) {
    auto value = json::parse(line, kLineParseOptions);
    if (!value) {
        return Err(json::DecodeError::from_parse_error(value.error()));
    }
    return json::read<T>(*value);
}

// The name of a JSON value's kind as used in error texts: "null",
// "a boolean", "a number", "a string", "an array", "an object".
std::string_view params_type_name(const json::Value& value) noexcept;

// ---------------------------------------------------------------------------
// Progress notifications

// What ProgressMethod::classify made of one received line.
struct ClassifiedLine {
    // A reply (carried whole): the line had an "id" key.
    struct Response {
        RpcResponse response;
    };
    // A notification of the expected progress method (carried whole).
    struct Progress {
        RpcNotification notification;
    };
    // Another notification, or a line without "id" that is no notification:
    // the caller skips it.
    struct Other {};
    // Not JSON, or an "id" line that does not read as a response.
    struct Invalid {
        json::DecodeError error;
    };

    std::variant<Response, Progress, Other, Invalid> value;
};

// The method of the progress notifications of one request method.
class ProgressMethod {
public:
    // "{method}.progress".
    static ProgressMethod for_rpc(std::string_view method);

    const std::string& name() const noexcept { return name_; }

    // Classifies one received line (trimmed here):
    //   not JSON, or a key repeated      -> Invalid (the parser's message)
    //   an object with an "id" key       -> Response, or Invalid when it does
    //                                       not read as RpcResponse
    //   otherwise read as a notification -> Progress when its method is this
    //                                       one, else Other (also when it does
    //                                       not read as a notification)
    ClassifiedLine classify(std::string_view line) const;

private:
    explicit ProgressMethod(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// ---------------------------------------------------------------------------
// Tolerant decoding of collections

template <class T>
struct TolerantDecode {
    // The elements that decoded, in input order.
    std::vector<T> items;
    // How many did not.
    std::size_t dropped = 0;
};

// Decodes each element of `elements` on its own with `reader` (a record
// reader takes an object by its keys and an array as its fields in
// declaration order, and fails on anything else). An element that fails is
// dropped and counted; its error is discarded. For lists whose records may
// come from a newer daemon.
template <class T, class R = json::Reader<T>>
TolerantDecode<T> decode_collection_tolerant(const std::vector<json::Value>& elements, R reader = {}) {
    TolerantDecode<T> out;
    out.items.reserve(elements.size());
    for (const auto& element : elements) {
        auto r = reader(element);
        if (r) {
            out.items.push_back(std::move(*r));
        }
    }
    out.dropped = elements.size() - out.items.size();
    return out;
}

// The same over the elements of a JSON array (anything else holds none).
template <class T, class R = json::Reader<T>>
TolerantDecode<T> decode_collection_tolerant(const json::Value& array, R reader = {}) {
    if (!array.is_array()) {
        return {};
    }
    return decode_collection_tolerant<T>(array.get_ref<const json::Value::array_t&>(), std::move(reader));
}

// ---------------------------------------------------------------------------
// Framing

// Cuts a byte stream into lines. Bytes go in with feed() as they arrive;
// next() hands out complete lines (without their line feed) in order. After
// finish() (end of stream) the bytes after the last line feed come out as a
// final line. A line whose length with its line feed exceeds `max_line_bytes`
// comes out as TooLong as soon as that is certain (the line's remaining bytes
// are not awaited); the framer is then finished: the connection must close.
// A line that is not valid UTF-8 comes out as InvalidUtf8, also final,
// unless the reader checks the text itself (`check_utf8` false).
// Not thread-safe: one reader owns it.
class LineFramer {
public:
    struct Line {
        std::string text;
    };
    struct NeedMore {};
    struct TooLong {};
    struct InvalidUtf8 {};
    // No line is left and the stream has ended (or the framer gave up).
    struct End {};
    using Next = std::variant<Line, NeedMore, TooLong, InvalidUtf8, End>;

    // No bound by default (the client reads whole reply lines).
    explicit LineFramer(std::size_t max_line_bytes = static_cast<std::size_t>(-1), bool check_utf8 = true)
        : max_line_bytes_(max_line_bytes), check_utf8_(check_utf8) {}

    void feed(std::string_view bytes);
    // The stream has ended: no more bytes will come.
    void finish() noexcept { finished_ = true; }
    Next next();

    // Bytes received but not yet handed out.
    std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    std::size_t max_line_bytes_;
    bool check_utf8_;
    std::string buffer_;
    std::size_t start_ = 0;
    // Where the search for the next line feed resumes (relative to start_).
    std::size_t scanned_ = 0;
    bool finished_ = false;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------
// The daemon's request checks

// A refused request line: the error response to write, and whether the
// connection is closed afterwards (only for an over-long line).
struct Refusal {
    RpcResponse response;
    bool close_connection = false;
};

// What check_request needs to know about the connection and the daemon.
struct RequestContext {
    // The peer passed the daemon's check of the connecting program.
    bool peer_trusted = true;
    // Whether a handler or a built-in method has this name.
    std::function<bool(std::string_view)> method_known;
};

// The refusal of a line longer than kMaxRequestLineBytes: -32058 "request
// line exceeds the maximum size" with a null id; the connection closes.
Refusal line_too_long_refusal();

// Whether a request of this method is served whatever its protocol version
// (ping, shutdown, server_info, release_global_resources).
bool is_version_exempt_method(std::string_view method) noexcept;

// Applies the daemon's checks, in order, to one trimmed, non-empty request
// line and returns the request or the refusal of the first check that fails:
//   2 not a readable RpcRequest    -32602 "invalid JSON: {reader's error}", id null
//   3 peer not trusted             -32056 (the trust text)
//   4 jsonrpc not "2.0"            -32602 "unsupported jsonrpc version: \"{}\""
//   5 params neither object nor null -32602 "params must be an object or omitted, got {}"
//   6 protocol_version != 39 (method not exempt)
//                                  -32057 "client protocol version {} != daemon 39"
//   7 no such method               -32601 "unknown method: {}"
// (Check 1, the line length, belongs to the framer: line_too_long_refusal.)
std::variant<RpcRequest, Refusal> check_request(std::string_view line, const RequestContext& context);

// The texts of the checks, for the daemon's own use and for tests. The
// untrusted peer's text is the platform's (platform::instructions()).
inline constexpr std::string_view kLineTooLongMessage = "request line exceeds the maximum size";

// The line written in place of a response that could not be serialised:
// {"jsonrpc":"2.0","id":<id>,"error":{"code":-32000,"message":"serialization error: {}"}}.
std::string serialization_error_line(std::optional<std::uint64_t> id, std::string_view error_text);

// The line written when not even the refusal of an unreadable request could
// be serialised.
inline constexpr std::string_view kInvalidRequestFallbackLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid request"}})";

} // namespace tolvex::daemon
