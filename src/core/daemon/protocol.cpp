/*
 * Builds, reads, writes and checks the JSON-RPC messages that travel as lines between client and
 * daemon. Received bytes go into LineFramer::feed and come out of next one line at a time.
 * check_request then turns a line into a request or a ready-made refusal, while
 * ProgressMethod::classify sorts a line into response, progress or something else. Outgoing
 * messages go from a constructor through to_json to to_line. The framer keeps state between calls,
 * and its failure is final: after an overlong or badly encoded line it yields no more lines.
 */
#include "core/platform/instructions.hpp"
#include "core/daemon/protocol.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

#include <array>

namespace tolvex::daemon {

// ---------------------------------------------------------------------------
// Constructors

RpcRequest RpcRequest::make(std::uint64_t id, std::string method, json::Value params) {
    // Stamps both versions, so the request passes the version checks of a daemon with the same
    // PROTOCOL_VERSION. params are not looked at here: an array, say, is refused only by
    // check_request.
    RpcRequest r;
    r.jsonrpc = std::string(kJsonRpcVersion);
    r.method = std::move(method);
    r.params = std::move(params);
    r.id = id;
    r.protocol_version = PROTOCOL_VERSION;
    return r;
}

bool RpcRequest::has_supported_jsonrpc_version() const noexcept {
    return jsonrpc == kJsonRpcVersion;
}

RpcResponse RpcResponse::ok(std::uint64_t id) {
    // The result is a JSON null, not an unset optional, so to_json still writes the `result` key
    // and the response shows success without data.
    return success(id, json::Value(nullptr));
}

RpcResponse RpcResponse::success(std::uint64_t id, json::Value result) {
    RpcResponse r;
    r.jsonrpc = std::string(kJsonRpcVersion);
    r.id = id;
    r.result = std::move(result);
    return r;
}

RpcResponse RpcResponse::error_response(std::uint64_t id, std::int32_t code, std::string message) {
    RpcResponse r;
    r.jsonrpc = std::string(kJsonRpcVersion);
    r.id = id;
    r.error = RpcError{code, std::move(message), std::nullopt};
    return r;
}

RpcResponse RpcResponse::parse_error(std::int32_t code, std::string message) {
    // For lines from which no request could be decoded. id stays unset, yet to_json writes its
    // key, and so ProgressMethod::classify still takes the message as a response.
    RpcResponse r;
    r.jsonrpc = std::string(kJsonRpcVersion);
    r.error = RpcError{code, std::move(message), std::nullopt};
    return r;
}

RpcNotification RpcNotification::make(std::string method, json::Value params) {
    return RpcNotification{std::string(kJsonRpcVersion), std::move(method), std::move(params)};
}

// ---------------------------------------------------------------------------
// Readers

Result<RpcRequest, json::DecodeError> decode_json(const json::Value& value, json::Tag<RpcRequest>) {
    // params and protocol_version may be missing, so that such a request still decodes and
    // check_request can answer it under its own id.
    static const auto record = json::Record<RpcRequest>("RpcRequest")
                                   .required("jsonrpc", &RpcRequest::jsonrpc)
                                   .required("method", &RpcRequest::method)
                                   .defaulted("params", &RpcRequest::params)
                                   .required("id", &RpcRequest::id)
                                   .defaulted("protocol_version", &RpcRequest::protocol_version);
    return record.read(value);
}

Result<RpcError, json::DecodeError> decode_json(const json::Value& value, json::Tag<RpcError>) {
    static const auto record = json::Record<RpcError>("RpcError")
                                   .required("code", &RpcError::code)
                                   .required("message", &RpcError::message)
                                   .optional("data", &RpcError::data);
    return record.read(value);
}

Result<RpcResponse, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<RpcResponse>) {
    // Doesn't insist on exactly one of result and error, so callers must cope with a response that
    // has both or neither.
    static const auto record = json::Record<RpcResponse>("RpcResponse")
                                   .required("jsonrpc", &RpcResponse::jsonrpc)
                                   .optional("id", &RpcResponse::id)
                                   .optional("result", &RpcResponse::result)
                                   .optional("error", &RpcResponse::error);
    return record.read(value);
}

Result<RpcNotification, json::DecodeError> decode_json(const json::Value& value,
                                                       json::Tag<RpcNotification>) {
    static const auto record = json::Record<RpcNotification>("RpcNotification")
                                   .defaulted("jsonrpc", &RpcNotification::jsonrpc)
                                   .required("method", &RpcNotification::method)
                                   .defaulted("params", &RpcNotification::params);
    return record.read(value);
}

Result<ServerInfo, json::DecodeError> decode_json(const json::Value& value, json::Tag<ServerInfo>) {
    static const auto record = json::Record<ServerInfo>("ServerInfo")
                                   .required("protocol_version", &ServerInfo::protocol_version)
                                   .required("daemon_version", &ServerInfo::daemon_version)
                                   .required("pid", &ServerInfo::pid);
    return record.read(value);
}

// ---------------------------------------------------------------------------
// Writers

template <json::JsonType J>
J to_json(const RpcRequest& request) {
    J out = J::object();
    out["jsonrpc"] = request.jsonrpc;
    out["method"] = request.method;
    out["params"] = json::write<J>(request.params);
    out["id"] = request.id;
    out["protocol_version"] = request.protocol_version;
    return out;
}

template <json::JsonType J>
J to_json(const RpcError& error) {
    J out = J::object();
    out["code"] = error.code;
    out["message"] = error.message;
    if (error.data) {
        out["data"] = json::write<J>(*error.data);
    }
    return out;
}

template <json::JsonType J>
J to_json(const RpcResponse& response) {
    J out = J::object();
    out["jsonrpc"] = response.jsonrpc;
    // Written even without an id, since classify tells a response from a notification by this key.
    out["id"] = json::write<J>(response.id);
    if (response.result) {
        out["result"] = json::write<J>(*response.result);
    }
    if (response.error) {
        out["error"] = to_json<J>(*response.error);
    }
    return out;
}

template <json::JsonType J>
J to_json(const RpcNotification& notification) {
    J out = J::object();
    out["jsonrpc"] = notification.jsonrpc;
    out["method"] = notification.method;
    out["params"] = json::write<J>(notification.params);
    return out;
}

template <json::JsonType J>
J to_json(const ServerInfo& info) {
    J out = J::object();
    out["protocol_version"] = info.protocol_version;
    out["daemon_version"] = info.daemon_version;
    out["pid"] = info.pid;
    return out;
}

// The template bodies are visible in this file alone, so each record needs a line here for each
// JSON type it is written to.
template json::Value to_json<json::Value>(const RpcRequest&);
template json::OrderedValue to_json<json::OrderedValue>(const RpcRequest&);
template json::Value to_json<json::Value>(const RpcError&);
template json::OrderedValue to_json<json::OrderedValue>(const RpcError&);
template json::Value to_json<json::Value>(const RpcResponse&);
template json::OrderedValue to_json<json::OrderedValue>(const RpcResponse&);
template json::Value to_json<json::Value>(const RpcNotification&);
template json::OrderedValue to_json<json::OrderedValue>(const RpcNotification&);
template json::Value to_json<json::Value>(const ServerInfo&);
template json::OrderedValue to_json<json::OrderedValue>(const ServerInfo&);

// OrderedValue keeps insertion order, so the order of the assignments in to_json is the order of
// the keys on the line.
std::string to_line(const RpcRequest& request) {
    return json::to_compact(to_json<json::OrderedValue>(request));
}

std::string to_line(const RpcResponse& response) {
    return json::to_compact(to_json<json::OrderedValue>(response));
}

std::string to_line(const RpcNotification& notification) {
    return json::to_compact(to_json<json::OrderedValue>(notification));
}

// Words the refusal of bad params in check_request, which lets null and objects through before it
// asks. The three number kinds share one name because JSON itself has a single number type.
std::string_view params_type_name(const json::Value& value) noexcept {
    switch (value.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return "a number";
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::array: return "an array";
    case json::Value::value_t::object: return "an object";
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded: break;
    }
    // Never produced by the parser; named like the nearest JSON kind.
    return "an array";
}

// ---------------------------------------------------------------------------
// Progress

ProgressMethod ProgressMethod::for_rpc(std::string_view method) {
    // For example, `up` gives `up.progress`. classify compares against this full name, so the
    // sender of the notifications has to use the same suffix.
    std::string name(method);
    name += ".progress";
    return ProgressMethod(std::move(name));
}

ClassifiedLine ProgressMethod::classify(std::string_view line) const {
    // Broken JSON is Invalid, and so is an object with an id that doesn't decode as a response.
    // Without an id the rule is milder: a notification for another method, or JSON that is no
    // notification at all, is Other.
    auto value = json::parse(trim(line), kLineParseOptions);
    if (!value) {
        return {ClassifiedLine::Invalid{json::DecodeError::from_parse_error(value.error())}};
    }
    // The id key decides first, so a message with both an id and the progress method's name is
    // never taken as progress.
    if (value->is_object() && value->contains("id")) {
        auto response = json::read<RpcResponse>(*value);
        if (!response) {
            return {ClassifiedLine::Invalid{std::move(response).error()}};
        }
        return {ClassifiedLine::Response{std::move(*response)}};
    }
    auto notification = json::read<RpcNotification>(*value);
    if (notification && notification->method == name_) {
        return {ClassifiedLine::Progress{std::move(*notification)}};
    }
    return {ClassifiedLine::Other{}};
}

// ---------------------------------------------------------------------------
// Framing

void LineFramer::feed(std::string_view bytes) {
    if (failed_ || finished_) {
        return;
    }
    // Consumed lines are cut off here, once per feed, so draining many lines from one chunk
    // doesn't shift the buffer for each. scanned_ counts from start_ and stays right when start_
    // returns to 0.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

LineFramer::Next LineFramer::next() {
    // A failure is reported once, by the call that meets it. Later calls give End even if whole
    // lines are still buffered.
    if (failed_) {
        return End{};
    }
    const std::size_t available = buffer_.size() - start_;
    // Resumes after the bytes already searched. With 5 bytes buffered and no line feed, scanned_
    // is 5; when 3 more arrive, only those 3 are searched.
    const auto newline = buffer_.find('\n', start_ + scanned_);
    std::string text;
    if (newline != std::string::npos) {
        // With a limit of 10, a line of 9 bytes and its line feed fits, while one of 10 bytes and
        // a line feed is refused.
        const std::size_t content = newline - start_;
        // The bound counts the line feed.
        if (content >= max_line_bytes_) {
            failed_ = true;
            return TooLong{};
        }
        text.assign(buffer_, start_, content);
        start_ = newline + 1;
        scanned_ = 0;
    } else {
        // Remembered for the next call. With a limit of 10, 10 unterminated bytes still wait for
        // more, and are accepted if the stream ends there; 11 fail at once, without waiting for
        // the line feed.
        scanned_ = available;
        // Without a line feed in sight the line is at least this long, plus
        // its line feed when the stream goes on.
        if (available > max_line_bytes_) {
            failed_ = true;
            return TooLong{};
        }
        if (!finished_) {
            return NeedMore{};
        }
        // A stream that ends right after a line feed has no further line. Leftover bytes without
        // one are handed out as the last line.
        if (available == 0) {
            return End{};
        }
        text.assign(buffer_, start_, available);
        start_ = buffer_.size();
        scanned_ = 0;
    }
    // Checked on the whole line, because a multi-byte character may be split across two feeds and
    // look invalid in either half.
    if (check_utf8_ && !is_valid_utf8(text)) {
        failed_ = true;
        return InvalidUtf8{};
    }
    return Line{std::move(text)};
}

// ---------------------------------------------------------------------------
// Request checks

Refusal line_too_long_refusal() {
    // No request has been decoded at this point, so the response has no id. The refusals from
    // check_request pass false where this one passes true.
    return Refusal{RpcResponse::parse_error(kCodeLineTooLong, std::string(kLineTooLongMessage)), true};
}

bool is_version_exempt_method(std::string_view method) noexcept {
    static constexpr std::array<std::string_view, 4> kExempt = {
        "ping", "shutdown", "server_info", "release_global_resources"};
    // The match is exact and case-sensitive. It lifts the protocol version test alone;
    // check_request applies its other tests to these methods too.
    for (auto m : kExempt) {
        if (m == method) {
            return true;
        }
    }
    return false;
}

std::variant<RpcRequest, Refusal> check_request(std::string_view line, const RequestContext& context) {
    // Covers broken JSON as well as valid JSON that is no request. The answer has no id even if
    // the line had one: {"jsonrpc":"2.0","id":7} lacks its method, and the 7 is not sent back.
    auto invalid = [](const json::DecodeError& e) {
        return Refusal{RpcResponse::parse_error(kCodeInvalidParams, "invalid JSON: " + e.display()), false};
    };
    auto value = json::parse(line, kLineParseOptions);
    if (!value) {
        return invalid(json::DecodeError::from_parse_error(value.error()));
    }
    auto request = json::read<RpcRequest>(*value);
    if (!request) {
        return invalid(request.error());
    }
    // From here on the id is known and goes into each refusal. The order of the tests decides
    // which error a client sees when several apply.
    const auto id = request->id;
    auto refuse = [id](std::int32_t code, std::string message) {
        return Refusal{RpcResponse::error_response(id, code, std::move(message)), false};
    };
    // Comes before the other tests, so such a peer gets this one answer whatever version, params
    // or method it sent.
    if (!context.peer_trusted) {
        return refuse(kCodeUntrustedPeer, std::string(platform::instructions().untrusted_peer));
    }
    if (!request->has_supported_jsonrpc_version()) {
        return refuse(kCodeInvalidParams,
                      "unsupported jsonrpc version: " + debug_quote(request->jsonrpc));
    }
    // Null counts as omitted. Arrays are refused, although JSON-RPC 2.0 itself allows them as
    // params.
    if (!request->params.is_object() && !request->params.is_null()) {
        return refuse(kCodeInvalidParams, "params must be an object or omitted, got " +
                                              std::string(params_type_name(request->params)));
    }
    if (request->protocol_version != PROTOCOL_VERSION && !is_version_exempt_method(request->method)) {
        return refuse(kCodeProtocolMismatch, "client protocol version " +
                                                 std::to_string(request->protocol_version) +
                                                 " != daemon " + std::to_string(PROTOCOL_VERSION));
    }
    // An empty method_known skips this test, which leaves unknown methods to whoever handles the
    // returned request.
    if (context.method_known && !context.method_known(request->method)) {
        return refuse(kCodeMethodNotFound, "unknown method: " + request->method);
    }
    return std::move(*request);
}

std::string serialization_error_line(std::optional<std::uint64_t> id, std::string_view error_text) {
    // Built by hand from the id and the error text, so the value that could not be written plays
    // no part. The keys are those to_json gives an error response without data.
    json::OrderedValue error = json::OrderedValue::object();
    error["code"] = kCodeGeneric;
    error["message"] = "serialization error: " + std::string(error_text);
    json::OrderedValue out = json::OrderedValue::object();
    out["jsonrpc"] = std::string(kJsonRpcVersion);
    out["id"] = json::write<json::OrderedValue>(id);
    out["error"] = std::move(error);
    return json::to_compact(out);
}

} // namespace tolvex::daemon
