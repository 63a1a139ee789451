#pragma once

// The one error of every reverse-proxy operation, and the transport error of
// the proxy's admin-API client that it wraps. Plain values that move freely
// between tasks.

#include "core/base/error.hpp"
#include "core/base/json_error.hpp"
#include "core/process/types.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::proxy {

class HttpClientError {
public:
    enum class Kind : std::uint8_t {
        // The request was not delivered, or no response head came back.
        Connect,
        // The request could not be built.
        Request,
        // The response body could not be read to its end.
        Body,
    };

    static HttpClientError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    static HttpClientError request(std::string text) { return {Kind::Request, std::move(text)}; }
    static HttpClientError body(std::string text) { return {Kind::Body, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    // "admin-api connect failed: {}", "admin-api request failed: {}",
    // "admin-api response body read failed: {}".
    std::string display() const;
    // `Connect("...")`.
    std::string debug() const;

private:
    HttpClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

class ProxyError {
public:
    enum class Kind : std::uint8_t {
        CaddyNotFound,
        AdminApiError,
        LoopbackBindConflict,
        ProcessError,
        HttpError,
        JsonError,
        IoError,
        Unavailable,
    };

    static ProxyError caddy_not_found() { return ProxyError(Kind::CaddyNotFound); }
    static ProxyError admin_api_error(std::string message);
    static ProxyError loopback_bind_conflict(std::uint16_t port);
    static ProxyError process_error(process::ProcessError source);
    static ProxyError http_error(HttpClientError source);
    static ProxyError json_error(json::ParseError source);
    static ProxyError io_error(IoError source);
    static ProxyError unavailable(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The text of AdminApiError and Unavailable; empty for the others.
    const std::string& message() const noexcept { return message_; }
    // The port of LoopbackBindConflict; 0 for the others.
    std::uint16_t port() const noexcept { return port_; }
    // The wrapped errors, nullptr for every other variant.
    const process::ProcessError* process_source() const;
    const HttpClientError* http_source() const;
    const IoError* io_source() const;

    // "caddy binary not found on PATH", "caddy admin API request failed: {}",
    // "port {} is already in use, so Tolvex couldn't bind 127.0.0.1:{} for a
    // project's localhost address", "process error: {}", "HTTP error: {}",
    // "JSON error: {}", "IO error: {}", "proxy actor unavailable: {}".
    std::string display() const;
    // The wrapped error of ProcessError, HttpError, JsonError and IoError;
    // nullptr for the other variants.
    const AnyError* cause() const { return source_ ? &*source_ : nullptr; }
    // The variant name with its named field: `AdminApiError { message: "…" }`.
    std::string debug() const;

private:
    explicit ProxyError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string message_;
    std::uint16_t port_ = 0;
    std::optional<AnyError> source_;
};

} // namespace tolvex::proxy
